// TNEF containers (application/ms-tnef, winmail.dat): the attachments inside, the compressed RTF
// body and the container itself become attachments of the message.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/packed_parts.h"
#include "mimein_log.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

// All numbers in the container are little-endian, so a part that passes the signature test begins
// with the bytes 78 9F 3E 22.
constexpr uint32_t kTnefSignature = 0x223E9F78;
constexpr uint32_t kLZFu = 0x75465A4C;
constexpr uint32_t kMELA = 0x414C454D;
// MakeAttachmentFromData hands its data on in pieces of at most this many bytes and yields after
// each.
constexpr size_t kTnefPiece = 10000;

// Attribute ids and types.
constexpr uint16_t kAttTnefVersion = 0x9006, kAttMAPIProps = 0x9003, kAttAttachData = 0x800F,
                   kAttAttachTitle = 0x8010, kAttAttachMetaFile = 0x8011, kAttAttachCreateDate = 0x8012,
                   kAttAttachModifyDate = 0x8013, kAttAttachRenddata = 0x9002, kAttAttachment = 0x9005;

// The initial dictionary of compressed RTF.
constexpr char kRTFPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// The minus 1 drops the literal's terminating NUL. The length is also the first write position in
// the dictionary, so a changed prefix length would shift the positions that compressed references
// rely on.
constexpr size_t kRTFPrefixLength = sizeof kRTFPrefix - 1;
static_assert(kRTFPrefixLength == 207, "the compressed RTF dictionary starts with 207 bytes");

// Builds the value byte by byte, so neither alignment nor the host's byte order matters. The casts
// come before the shifts because a promoted int could overflow at << 24. The caller must have
// checked that 4 bytes are there.
uint32_t TnefGet32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t TnefGet16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t TnefNow() {
    ZPSeconds now = 0;
    ZPGetDateTime(&now);
    return uint32_t(now);
}

// The MIME Types entry of a file name's extension: Mac type, creator and icon.
bool TnefEntryByName(CIMMIMEIn* d, const char* name, tMIMEInTypeEntry* entry) {
    // The callback is told of one byte less than the buffer holds, so the zero in the last byte
    // stays as a terminator.
    char type[128] = {0};
    bool found = false;
    if (MIMEInConfig().mimeTypeFor && name && *name &&
        MIMEInConfig().mimeTypeFor(name, 0, 0, type, sizeof type - 1) && type[0])
        found = MIMEInEntryByType(type, entry);
    // With no match only iconId carries information and the other fields are zeroed. The false
    // result tells callers not to use the type and creator.
    if (!found) {
        *entry = tMIMEInTypeEntry{};
        entry->iconId = d ? d->IconForFileName(name) : 0;
    }
    return found;
}

// Bytes a value of a counted kind takes: a 4-byte length, then that many padded to 4.
uint64_t TnefPadded(uint64_t n) { return (n + 3) & ~uint64_t(3); }

}  // namespace

// Expands a compressed RTF value: a 16-byte header, then the data. It returns false, leaving *text
// alone, only for a short header or an unknown kind. Data that ends early still gives true with
// the text decoded so far.
bool DecompressRTF(const uint8_t* value, uint64_t length, uint64_t maxRaw, std::string* text) {
    if (length < 16) return false;
    uint32_t compressedSize = TnefGet32(value);
    uint64_t rawSize = TnefGet32(value + 4);
    uint32_t kind = TnefGet32(value + 8);
    if (kind != kLZFu && kind != kMELA) return false;
    // The raw size comes from the data itself. Capping it here bounds both the reserve below and
    // the output of either branch.
    if (rawSize > maxRaw) rawSize = maxRaw;
    const uint8_t* in = value + 16;
    // The compressed size counts the 12 header bytes after its own field.
    uint64_t inLength = length - 16;
    // A compressedSize of 112 leaves 112 - 12 = 100 bytes of data. A size below 12, or one
    // reaching past the value, is ignored and everything after the header is used.
    if (compressedSize >= 12 && uint64_t(compressedSize) - 12 < inLength) inLength = compressedSize - 12;
    std::string out;
    out.reserve(size_t(rawSize));
    if (kind == kMELA) {
        // This kind is stored uncompressed, so the bytes are copied as they are, up to the smaller
        // of the two sizes.
        out.assign(reinterpret_cast<const char*>(in), size_t(std::min<uint64_t>(inLength, rawSize)));
    } else {
        uint8_t dict[4096];
        // A reference may point at a place not yet written. Zeroing makes such a read give NUL
        // bytes instead of stale stack contents.
        memset(dict, 0, sizeof dict);
        memcpy(dict, kRTFPrefix, kRTFPrefixLength);
        uint32_t write = kRTFPrefixLength;
        uint64_t at = 0, work = 0;
        bool done = false;
        while (!done && at < inLength && out.size() < rawSize) {
            uint8_t control = in[at++];
            // Control bits are taken from the lowest up: 0 means one literal byte, 1 a two-byte
            // reference. A control byte of 0x04 thus describes two literals, a reference and five
            // more literals.
            for (int bit = 0; bit < 8 && !done; bit++) {
                // Either limit can be reached in the middle of a control byte, so it is tested
                // before each item as well as in the outer loop.
                if (at >= inLength || out.size() >= rawSize) {
                    done = true;
                    break;
                }
                if (!(control & (1 << bit))) {
                    uint8_t c = in[at++];
                    out += char(c);
                    dict[write] = c;
                    // The dictionary is a ring of 4096 bytes: after position 4095 the write
                    // position returns to 0 and old bytes are overwritten.
                    write = (write + 1) & 4095;
                    work++;
                } else {
                    // A reference needs two bytes; a single byte left at the end is dropped.
                    if (at + 1 >= inLength) {
                        done = true;
                        break;
                    }
                    uint32_t ref = uint32_t(in[at]) << 8 | in[at + 1];
                    at += 2;
                    // The upper 12 bits are an absolute dictionary position, not a distance back,
                    // and the lower 4 give a length of 2 to 17. The bytes 0C F3 make 0x0CF3:
                    // position 207, length 5. As the very first item that would equal the write
                    // position and end the data.
                    uint32_t offset = ref >> 4;
                    uint32_t count = (ref & 15) + 2;
                    // A reference to the write position marks the end of the data.
                    if (offset == write) {
                        done = true;
                        break;
                    }
                    // Copying one byte at a time matters, because a reference may run into bytes
                    // it is itself writing. With offset one behind the write position and a count
                    // of 5, the last byte is repeated five times.
                    for (uint32_t i = 0; i < count && out.size() < rawSize; i++) {
                        uint8_t c = dict[(offset + i) & 4095];
                        out += char(c);
                        dict[write] = c;
                        write = (write + 1) & 4095;
                    }
                    work += count;
                }
                // Work counts the bytes produced, so a long body gives other tasks a turn about
                // every 100000 bytes.
                if (work >= 100000) {
                    work = 0;
                    ZPTaskYield();
                }
            }
        }
    }
    // The text ends at the first NUL, whichever kind it came from; padding after it is not passed
    // on.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    *text = std::move(out);
    return true;
}

CMPDMsTNEF::CMPDMsTNEF(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDMsTNEF"); }

CMPDMsTNEF::~CMPDMsTNEF() { Log(5, "~CMPDMsTNEF"); }

// Called with data for each piece and with null at the end. Pieces are only collected, since
// attributes can straddle them and deferred attachment data is found again by its offset in raw.
// It returns 0 even on failure, which is recorded in failed.
int32_t CMPDMsTNEF::Decoder(const void* data, uint64_t length) {
    if (data) {
        if (!rawLost && length) {
            try {
                // Growing with a tenth to spare avoids a reallocation for each small piece: 1000
                // bytes held plus 100 new ones reserve 1200.
                if (raw.size() + length > raw.capacity()) raw.reserve(raw.size() + length + raw.size() / 10);
                raw.append(static_cast<const char*>(data), size_t(length));
            } catch (const std::bad_alloc&) {
                Log(0, "CMPDMsTNEF::Decoder: out of memory storing attachment (%d)", 1002);
                // Swapping with an empty string gives the memory back, which clear() need not do.
                // From then on rawLost makes later pieces be ignored and the final call do
                // nothing.
                std::string().swap(raw);
                rawLost = 1;
                failed = 1;
            }
        }
        return 0;
    }
    // Unpacking comes first because it reads from raw, which is freed only after the container has
    // been attached. The container is attached even when Unpack sets failed.
    if (!rawLost) Unpack();
    if (!rawLost) {
        const char* name = headers && headers->GetFileName() && *headers->GetFileName() ? headers->GetFileName()
                                                                                          : "winmail.dat";
        MakeAttachmentFromData(name, raw.data(), raw.size());
        std::string().swap(raw);
    }
    return 0;
}

// Makes a complete attachment from memory, from opening to EndAttachment. It serves both the
// container and the RTF body; without a decoder it does nothing.
void CMPDMsTNEF::MakeAttachmentFromData(const char* name, const void* data, uint64_t length) {
    if (!decoder) return;
    memset(&fileInfo, 0, sizeof fileInfo);
    tMIMEInTypeEntry entry;
    bool known = TnefEntryByName(decoder, name, &entry);
    if (known) {
        fileInfo.fileType = entry.macType;
        fileInfo.creator = entry.creator;
    }
    fileInfo.created = fileInfo.modified = TnefNow();
    if (Attachment(name, &fileInfo, entry.iconId, 0) != 0) {
        memset(&fileInfo, 0, sizeof fileInfo);
        return;
    }
    (void)BufferData(kResourceFork, nullptr, 0);
    ZPTaskYield();
    const auto* p = static_cast<const uint8_t*>(data);
    // 25000 bytes go out as 10000, 10000 and 5000. A refused piece stops the loop, but the fork
    // and the attachment are still ended below.
    while (length) {
        size_t n = size_t(std::min<uint64_t>(length, kTnefPiece));
        if (BufferData(kDataFork, p, n) != 0) break;
        p += n;
        length -= n;
        ZPTaskYield();
    }
    (void)BufferData(kDataFork, nullptr, 0);
    (void)decoder->EndAttachment();
    ZPTaskYield();
    // CreateCurrentAttachment fills in only dates that are zero, so dates left here would pass to
    // the next attachment.
    memset(&fileInfo, 0, sizeof fileInfo);
}

// Opens an attachment from the title, MIME tag and dates gathered so far. If its data has already
// been seen it is written and ended at once; otherwise the attachment stays open until Unpack
// meets the data.
void CMPDMsTNEF::CreateCurrentAttachment() {
    if (!decoder) return;
    tMIMEInTypeEntry entry;
    int16_t icon = 0;
    if (mimeTag[0] && MIMEInEntryByType(mimeTag, &entry)) {
        fileInfo.fileType = entry.macType;
        fileInfo.creator = entry.creator;
        icon = entry.iconId;
    }
    // An icon of 0 counts as none, so the file name is tried next. Only the icon is taken from
    // that entry; file type and creator come from the MIME tag alone.
    if (!icon) {
        tMIMEInTypeEntry byName;
        (void)TnefEntryByName(decoder, title, &byName);
        icon = byName.iconId;
    }
    // A date that was absent or could not be converted is 0. Creation falls back to the current
    // time, modification to the creation date.
    if (!fileInfo.created) fileInfo.created = TnefNow();
    if (!fileInfo.modified) fileInfo.modified = fileInfo.created;
    // The name is copied so that the shared title state can be reset before Attachment is called.
    // A refused attachment then leaves no name or tag behind for the next one.
    char name[256];
    snprintf(name, sizeof name, "%s", title);
    title[0] = 0;
    mimeTag[0] = 0;
    titleSet = 0;
    if (Attachment(name, &fileInfo, icon, 0) != 0) {
        deferredOffset = deferredLength = 0;
        memset(&fileInfo, 0, sizeof fileInfo);
        return;
    }
    (void)BufferData(kResourceFork, nullptr, 0);
    // Offset 0 can mean "no data seen" because the first attribute's value starts at 15 at the
    // earliest, after the 6-byte file header and a 9-byte attribute header.
    if (deferredOffset) {
        uint64_t start = std::min<uint64_t>(deferredOffset, raw.size());
        uint64_t n = std::min<uint64_t>(deferredLength, raw.size() - start);
        (void)BufferData(kDataFork, raw.data() + start, n);
        deferredOffset = deferredLength = 0;
        (void)BufferData(kDataFork, nullptr, 0);
        (void)decoder->EndAttachment();
    } else {
        attachmentOpen = 1;
    }
    memset(&fileInfo, 0, sizeof fileInfo);
}

// Walks the attributes of the collected part in order. Level 2 attributes build up the current
// attachment in member state; level 1 attributes belong to the message.
void CMPDMsTNEF::Unpack() {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
    const uint64_t size = raw.size();
    if (size < 6) {
        Log(1, "CMPDMsTNEF::Decoder: bogus nData value(%lu) expecting signature", static_cast<unsigned long>(size));
        failed = 1;
        return;
    }
    if (TnefGet32(p) != kTnefSignature) {
        Log(1, "CMPDMsTNEF::Decoder: invalid signature, not TNEF");
        failed = 1;
        return;
    }
    // Skips the 4-byte signature and 2 more bytes that are not used.
    uint64_t at = 6;
    // An attribute header takes 9 bytes: level 1, id 2, type 2, length 4. A shorter remainder ends
    // the walk.
    while (at + 9 <= size) {
        uint8_t level = p[at];
        uint16_t id = TnefGet16(p + at + 1), type = TnefGet16(p + at + 3);
        uint64_t n = TnefGet32(p + at + 5);
        at += 9;
        // A length past the end of the part is held to what is left.
        if (n > size - at) n = size - at;
        const uint8_t* v = p + at;
        Log(6, "CMPDMsTNEF::Decoder: lvl=%d, id=%04x, type=%04x, size=%lu", int(level), unsigned(id), unsigned(type),
            static_cast<unsigned long>(n));
        if (level == 2) {
            if (id == kAttAttachData && type == 0x0006) {
                Log(6, "CMPDMsTNEF::Decoder: attAttachData");
                // Data may come on either side of attAttachment. If the attachment is already
                // open, the data completes it; if not, only its place in raw is noted, and the
                // first such place is kept.
                if (attachmentOpen) {
                    (void)BufferData(kDataFork, v, n);
                    (void)BufferData(kDataFork, nullptr, 0);
                    if (decoder) (void)decoder->EndAttachment();
                    attachmentOpen = 0;
                } else if (!deferredOffset) {
                    deferredOffset = at;
                    deferredLength = n;
                }
            } else if (id == kAttAttachTitle && type == 0x0001) {
                Log(6, "CMPDMsTNEF::Decoder: attAttachTitle");
                // A later title replaces the stored one only if its byte count exceeds the stored
                // length.
                if (!titleSet || strlen(title) < n) {
                    uint64_t take = n;
                    if (take >= 256) {
                        Log(1, "CMPDMsTNEF::Decoder: filename too long (%lu)", static_cast<unsigned long>(n));
                        take = 255;
                    }
                    // At most 255 bytes are copied, so the terminator lands at index 255 at the
                    // furthest.
                    memcpy(title, v, size_t(take));
                    title[take] = 0;
                    titleSet = 1;
                    Log(6, "CMPDMsTNEF::Decoder: attAttachTitle='%s'", LogEscapeText(title, 255).c_str());
                }
            } else if ((id == kAttAttachCreateDate || id == kAttAttachModifyDate) && type == 0x0003) {
                bool create = id == kAttAttachCreateDate;
                Log(6, "CMPDMsTNEF::Decoder: %s", create ? "attAttachCreateDate" : "attAttachModifyDate");
                // A date is seven 16-bit numbers, hence exactly 14 bytes; any other size leaves
                // the date as it was.
                if (n != 14) {
                    Log(1, "CMPDMsTNEF::Decoder: bogus attach %s date size (%lu)", create ? "create" : "modify",
                        static_cast<unsigned long>(n));
                } else {
                    ZPDateTimeRec rec{int16_t(TnefGet16(v)),     int16_t(TnefGet16(v + 2)),  int16_t(TnefGet16(v + 4)),
                                      int16_t(TnefGet16(v + 6)), int16_t(TnefGet16(v + 8)), int16_t(TnefGet16(v + 10)),
                                      int16_t(TnefGet16(v + 12))};
                    ZPSeconds s = 0;
                    // Zero marks the date as unknown, and CreateCurrentAttachment then substitutes
                    // one.
                    if (!ZPDateToSeconds(&rec, &s)) s = 0;
                    (create ? fileInfo.created : fileInfo.modified) = uint32_t(s);
                }
            } else if (id == kAttAttachMetaFile && type == 0x0006) {
                Log(6, "CMPDMsTNEF::Decoder: attAttachMetaFile");
            } else if (id == kAttAttachRenddata && type == 0x0006) {
                Log(6, "CMPDMsTNEF::Decoder: attAttachRenddata");
            } else if (id == kAttAttachment && type == 0x0006) {
                Log(6, "CMPDMsTNEF::Decoder: attAttachment");
                // The properties must be read first: they can supply the title and MIME tag that
                // CreateCurrentAttachment uses and then clears.
                ParseMAPIProps(v, n);
                if (!attachmentOpen) CreateCurrentAttachment();
            }
        } else if (level == 1) {
            Log(6, "CMPDMsTNEF::Decoder: LVL_MESSAGE, type=%d, id=%04x", int(type), unsigned(id));
            if (id == kAttTnefVersion && type == 0x0008 && n >= 4) {
                uint32_t ver = TnefGet32(v);
                Log(6, "CMPDMsTNEF::Decoder: ver=%d.%d", int(ver >> 16), int(ver & 0xFFFF));
            } else if (id == kAttMAPIProps && type == 0x0006) {
                Log(6, "CMPDMsTNEF::Decoder: attMAPIProps");
                ParseMAPIProps(v, n);
            }
        }
        // The length was held to what remains, so this cannot pass the end. The checksum may be
        // cut off, which is why the next step is limited to size.
        at += n;
        // The checksum (not verified).
        at = std::min<uint64_t>(at + 2, size);
    }
    if (attachmentOpen) {
        // The last attachment's data never came: it is ended empty.
        (void)BufferData(kDataFork, nullptr, 0);
        if (decoder) (void)decoder->EndAttachment();
        attachmentOpen = 0;
    }
}

// Reads a property block: a 4-byte count, then the properties one after another. It keeps a name
// and a MIME tag for the current attachment and turns compressed RTF into message.rtf. Whatever
// was taken before a malformed property is kept.
void CMPDMsTNEF::ParseMAPIProps(const uint8_t* block, uint64_t length) {
    if (length <= 3) return;
    uint64_t count = TnefGet32(block);
    uint64_t at = 4;
    // The subtraction is unsigned, so at must never pass length. Every advance is therefore
    // checked against left() first or limited to it.
    auto left = [&]() { return length - at; };
    // The count is only an upper limit; the loop also ends when fewer than 4 bytes remain for a
    // tag.
    for (uint64_t i = 0; i < count && left() > 3; i++) {
        uint32_t tag = TnefGet32(block + at);
        at += 4;
        Log(6, "CMPDMsTNEF::ParseMAPIProps: prop=%08lx", static_cast<unsigned long>(tag));
        uint16_t type = uint16_t(tag & 0xFFFF), id = uint16_t(tag >> 16);
        // Ids from 0x8000 up carry a name before the value: 16 bytes that are skipped, then a
        // 4-byte kind. It must be stepped over exactly, or the value would be read from the wrong
        // place.
        if (id >= 0x8000) {
            if (left() < 20) return;
            at += 16;
            uint32_t kind = TnefGet32(block + at);
            at += 4;
            if (kind == 0) {
                if (left() < 4) return;
                uint32_t named = TnefGet32(block + at);
                at += 4;
                Log(6, "CMPDMsTNEF::ParseMAPIProps: UD=%08lx", static_cast<unsigned long>(named));
                // The low 16 bits of the number take the place of the id for the comparisons
                // further down.
                id = uint16_t(named & 0xFFFF);
            } else {
                // A nonzero kind is used as the number of length-prefixed names to skip. The id
                // stays at 0x8000 or above, so it matches none of the ids handled below.
                for (uint32_t k = 0; k < kind; k++) {
                    if (left() < 4) return;
                    uint64_t n = TnefGet32(block + at);
                    at += 4;
                    if (TnefPadded(n) > left()) {
                        Log(6, "CMPDMsTNEF::ParseMAPIProps: len > size, bailing: len=%lu, size=%lu",
                            static_cast<unsigned long>(n), static_cast<unsigned long>(left()));
                        return;
                    }
                    at += TnefPadded(n);
                }
            }
        }
        // Zero stays for the counted types, which are read below. Fixed-size values are only
        // skipped, and the small ones still take 4 bytes.
        uint64_t fixed = 0;
        switch (type) {
            case 0x0002:
            case 0x0003:
            case 0x0004:
            case 0x000A:
            case 0x000B: fixed = 4; break;
            case 0x0005:
            case 0x0006:
            case 0x0007:
            case 0x0014:
            case 0x0040: fixed = 8; break;
            case 0x0048: fixed = 16; break;
            case 0x000D:
            case 0x001E:
            case 0x001F:
            case 0x0102: break;
            // Without a known type the value's length is unknown, so the next property cannot be
            // found and parsing stops.
            default: Log(6, "CMPDMsTNEF::ParseMAPIProps: unknown type: %u", unsigned(type)); return;
        }
        if (fixed) {
            if (fixed > left()) return;
            at += fixed;
            continue;
        }
        if (left() < 4) return;
        // Counted types hold a number of values, each with its own length. Only the first is used;
        // the others are stepped over to reach the next property.
        uint64_t values = TnefGet32(block + at);
        at += 4;
        for (uint64_t k = 0; k < values; k++) {
            if (left() < 4) return;
            uint64_t n = TnefGet32(block + at);
            at += 4;
            if (n > left()) {
                Log(6, "CMPDMsTNEF::ParseMAPIProps: len > size, bailing: len=%lu, size=%lu",
                    static_cast<unsigned long>(n), static_cast<unsigned long>(left()));
                return;
            }
            const uint8_t* v = block + at;
            if (k == 0) {
                if (id == 0x1009) {
                    // Eight references with their control byte take 17 bytes and give at most 8 *
                    // 17 = 136, an expansion of 8. The factor of 9 therefore leaves room for valid
                    // data.
                    std::string text;
                    // A raw size may claim at most what the rest of the part could expand to.
                    uint64_t maxRaw = 9 * (raw.size() > 0 ? uint64_t(raw.size()) : n) + 16;
                    if (n >= 16 && DecompressRTF(v, n, maxRaw, &text)) MakeAttachmentFromData("message.rtf", text.data(), text.size());
                } else if ((id == 0x3001 || id == 0x3707) && type == 0x001E) {
                    // A name already present is kept, so these properties only fill a gap. Only
                    // the 8-bit string type is accepted, as title is a char buffer.
                    if (!title[0]) {
                        size_t take = size_t(std::min<uint64_t>(n, 255));
                        memcpy(title, v, take);
                        title[take] = 0;
                        titleSet = 1;
                    }
                } else if (id == 0x370E) {
                    size_t take = size_t(std::min<uint64_t>(n, 127));
                    memcpy(mimeTag, v, take);
                    mimeTag[take] = 0;
                }
            }
            // The last value may lack its padding: with a length of 5 and 6 bytes left, the padded
            // size is 8 but the position moves by 6.
            at += std::min(TnefPadded(n), left());
        }
    }
}
