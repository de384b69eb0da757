// Calendar form data (field 1160): made from the encoder's parsed calendar after an invitation
// was written, read for the Internet attendees it keeps, and edited to drop one attendee.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "mime/calform.h"
#include "mime/immime.h"
#include "mime/vparsers.h"
#include "vparse_internal.h"
#include "zp/gzip.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"

using vparse::Printable;

namespace {

// Stores calendar text as a big-endian length word followed by a gzip member, and turns it back
// into a parsed calendar. AddCalFormData dumps pVCard and has MakeCalFormData pack the text;
// ReadCalFormDataText undoes the packing and bounds the sizes before it inflates. Both recipient
// queries end in WalkCalFormRecipients, one over a calendar unpacked from a locked handle, the
// other over pVCard. RemoveRecipientFromCalFormData edits pVCard, filling it first from calOwnText
// or calStoredText when it is empty, so later calls see the change.
constexpr size_t kMailtoLength = 7;  // "mailto:"

// Parses stored calendar text in lenient mode; the result code goes to *result.
std::unique_ptr<CVCalendarParser> ParseStoredText(const char* text, size_t length, int32_t* result) {
    // A null return means the allocation failed. Text that does not parse still returns the
    // parser, so callers have to look at *result as well.
    std::unique_ptr<CVCalendarParser> parser(new (std::nothrow) CVCalendarParser(0));
    if (!parser) {
        *result = kVParseNoMemory;
        return nullptr;
    }
    parser->SetLenient(true);
    int32_t rc = parser->vCardParse(text, length);
    // The null call ends the input and can report an error of its own. It is made even after a
    // failed first call, whose code then takes precedence.
    int32_t end = parser->vCardParse(nullptr, 0);
    *result = rc != 0 ? rc : end;
    return parser;
}

}  // namespace

// Picks one of three layouts by the leading bytes and the size, then inflates. *text is filled in
// the last step, so a false return leaves it empty.
bool ReadCalFormDataText(const uint8_t* value, size_t length, std::string* text) {
    if (text) text->clear();
    if (value == nullptr || text == nullptr || length < 4) return false;
    size_t offset = 4;
    uint32_t n = ZPGetBE32(value);
    // A bare gzip member without length word (its magic read as a length would be ~530 MB), and
    // older records with one more leading word before the length.
    if (value[0] == 0x1F && value[1] == 0x8B && value[2] == 8) {
        offset = 0;
        n = uint32_t(std::min<size_t>(length, UINT32_MAX));
    } else if (length >= 8 && ((n == 0 && length > 16) || (length == 4100 && n != 4096))) {
        // The length is the second word here. At 4100 bytes the plain layout would state 4100 - 4
        // = 4096, so any other first word is taken as the extra one.
        offset = 8;
        n = ZPGetBE32(value + 4);
    }
    size_t avail = length - offset;
    // A length word larger than the value is cut to the bytes present, which keeps the trailer
    // read below inside the value: a stated 500 in a 104-byte value gives 100.
    size_t dataLength = std::min<size_t>(n, avail);
    if (dataLength < 18) return false;  // shorter than any gzip member
    const uint8_t* data = value + offset;
    // The member's trailer states the text's length; the room is sized from it, bounded, and
    // the inflater checks the claim, so a value that lies about it fails instead of being cut.
    uint32_t claimed = ZPGetLE32(data + dataLength - 4);
    // Deflate expands at most about 1032 times, so a larger claim is a lie not worth the memory.
    if (claimed > kMaxCalFormText || claimed > uint64_t(dataLength) * 1032 + 64) return false;
    std::string room(size_t(claimed) + 2, '\0');
    if (GunzipBuffer(data, dataLength, room.data(), room.size()) == nullptr) return false;
    // The text ends at its NUL (the stored NUL is inside the compressed data).
    text->assign(room.c_str());
    return true;
}

// lengthWithNul counts the closing NUL, which is compressed with the text and is where
// ReadCalFormDataText stops. *value changes only on success.
bool MakeCalFormData(const char* text, size_t lengthWithNul, std::string* value, GzipCompressor* compressor) {
    if (text == nullptr || value == nullptr || lengthWithNul == 0 || lengthWithNul > kMaxCalFormText) return false;
    // Room for incompressible text: deflate's stored blocks add 5 bytes per 16 KB, gzip 18.
    size_t room = lengthWithNul + lengthWithNul / 1000 + 64;
    // Four bytes in front stay free for the length word, since the packed size is known only after
    // compressing. For 10000 bytes of text the room is 10000 + 10 + 64 = 10074.
    std::string out(room + 4, '\0');
    size_t size = room;
    void* packed = compressor ? compressor->Compress(text, lengthWithNul, out.data() + 4, &size)
                              : GzipCompressBuffer(text, lengthWithNul, out.data() + 4, &size);
    if (packed == nullptr || size == 0) return false;
    ZPPutBE32(reinterpret_cast<uint8_t*>(out.data()), uint32_t(size));
    out.resize(size + 4);
    *value = std::move(out);
    return true;
}

// Returns how many records the sink accepted, not how many attendees were seen. The record is a
// local of one loop pass, so a sink has to copy what it wants to keep.
int32_t WalkCalFormRecipients(CVCalendarParser* calendar, const CalRecipientSink& sink) {
    if (calendar == nullptr || !sink) return 0;
    int32_t count = 0;
    for (const tVCardItem* item : calendar->Items()) {
        if (item->name == nullptr || strcasecmp(item->name, "ATTENDEE") != 0 || item->value == nullptr) continue;
        LogIMRFCe(6, "GetCalFormDataRecipients: '%s'", Printable(item->value).c_str());
        // The search ignores case and accepts the prefix at any position; a value without it is
        // skipped.
        const char* mailto = strcasestr(item->value, "mailto:");
        if (mailto == nullptr) continue;
        const char* address = mailto + kMailtoLength;
        const char* cn = nullptr;
        const char* cutype = nullptr;
        bool owner = false;
        for (const tVCardParam* p = item->params; p; p = p->next) {
            if (p->name == nullptr) continue;
            if (strcasecmp(p->name, "CN") == 0) cn = p->value;
            else if (strcasecmp(p->name, "CUTYPE") == 0) cutype = p->value;
            else if (strcasecmp(p->name, "ROLE") == 0 && p->value && strcasecmp(p->value, "OWNER") == 0) owner = true;
        }
        // An attendee without CUTYPE counts as an individual, while CUTYPE=ROOM or ROLE=OWNER
        // rules it out.
        if (owner || (cutype && strcasecmp(cutype, "INDIVIDUAL") != 0)) continue;
        tResolvedName r;
        // Zeroing the record terminates the strncpy copies, which stop one byte short of each
        // field, and leaves userName empty when there is no CN.
        std::memset(&r, 0, sizeof r);
        r.nameType = 1;
        r.flags = 0x0022;
        std::strncpy(r.fullAddress, address, sizeof r.fullAddress - 1);
        if (cn) std::strncpy(r.userName, cn, sizeof r.userName - 1);
        if (sink(r)) ++count;
    }
    return count;
}

// A failure returns 0, the same as a calendar without matching attendees, so the count alone
// cannot tell the two apart.
int32_t GetCalFormDataRecipients(ZPHandle data, const CalRecipientSink& sink) {
    if (!sink || data == 0) return 0;
    uint64_t size = ZPGetHandleSize64(data);
    uint8_t state = 0;
    auto* bytes = static_cast<const uint8_t*>(ZPLockHandle(data, &state));
    if (bytes == nullptr) {
        LogIMRFCe(0, "GetCalFormDataRecipients: error locking event data");
        return 0;
    }
    std::string text;
    bool ok = ReadCalFormDataText(bytes, size_t(size), &text);
    // The text is a copy by now, so the handle can be released before the parse and before the
    // early returns that follow.
    ZPUnlockHandle(data, state);
    if (!ok) {
        LogIMRFCe(0, "GetCalFormDataRecipients: error unzipping event data");
        return 0;
    }
    int32_t rc = 0;
    std::unique_ptr<CVCalendarParser> parser = ParseStoredText(text.c_str(), text.size(), &rc);
    if (!parser) {
        LogIMRFCe(0, "GetCalFormDataRecipients: out of memory creating parser");
        return 0;
    }
    if (rc != 0) {
        LogIMRFCe(0, rc == kVParseError ? "GetCalFormDataRecipients: parse error"
                                        : "GetCalFormDataRecipients: out of memory parsing data");
        return 0;
    }
    return WalkCalFormRecipients(parser.get(), sink);
}

// On success *block is a ZPNewPtr allocation that passes to the caller; on failure neither output
// is written.
bool CIMMIME::AddCalFormData(uint8_t** block, uint32_t* length) {
    if (!pVCard || block == nullptr || length == nullptr) return false;
    ZPHandle h = pVCard->Dump("\x01");
    if (h == 0) {
        LogIMRFCe(6, "AddCalFormData: parser returned NULL");
        return false;
    }
    bool ok = false;
    uint8_t state = 0;
    if (auto* text = static_cast<const char*>(ZPLockHandle(h, &state))) {
        uint64_t size = ZPGetHandleSize64(h);  // the NUL included
        LogIMRFCe(6, "AddCalFormData: '%s'", Printable(text).c_str());
        std::string value;
        if (!MakeCalFormData(text, size_t(size), &value)) {
            LogIMRFCe(6, "AddCalFormData: failed to zip data");
        } else if (auto* out = static_cast<uint8_t*>(ZPNewPtr(value.size()))) {
            std::memcpy(out, value.data(), value.size());
            *block = out;
            *length = uint32_t(value.size());
            ok = true;
        } else {
            LogIMRFCe(6, "AddCalFormData: out of memory");
        }
        // The text pointer refers to the locked handle, so the unlock and the dispose wait until
        // packing is over, whether it worked or not.
        ZPUnlockHandle(h, state);
    } else {
        LogIMRFCe(6, "AddCalFormData: couldn't lock handle");
    }
    ZPDisposeHandle(h);
    return ok;
}

int32_t CIMMIME::GetCalFormDataRecipients(const CalRecipientSink& sink) {
    if (!pVCard || !sink) return 0;
    int32_t count = WalkCalFormRecipients(pVCard.get(), sink);
    LogIMRFCe(6, "GetCalFormDataRecipients: %d", count);
    return count;
}

// Returns 1 when an attendee was removed, else 0. The address is compared exactly, case included,
// with what follows the first seven characters of the value.
int32_t CIMMIME::RemoveRecipientFromCalFormData(const char* address) {
    if (address == nullptr) return 0;
    if (!pVCard) {
        const std::string& text = !calOwnText.empty() ? calOwnText : calStoredText;
        if (text.empty()) return 0;
        int32_t rc = 0;
        std::unique_ptr<CVCalendarParser> parser = ParseStoredText(text.c_str(), text.size(), &rc);
        if (!parser) return 0;
        lastResult = rc;
        // The parser becomes pVCard only if it parsed and holds items; otherwise pVCard stays
        // empty and the next call parses again.
        if (rc != 0 || parser->Count() == 0) return 0;
        pVCard = std::move(parser);
    }
    LogIMRFCe(6, "RemoveRecipientFromCalFormData: looking for %s", Printable(address).c_str());
    for (const tVCardItem* item : pVCard->Items()) {
        if (item->name == nullptr || strcasecmp(item->name, "ATTENDEE") != 0 || item->value == nullptr) continue;
        // The length test has to come first: it keeps the pointer past the prefix inside the
        // string when the value is shorter than seven characters.
        if (std::strlen(item->value) < kMailtoLength || std::strcmp(item->value + kMailtoLength, address) != 0)
            continue;
        // Copies, so that the arguments of RemoveProperty do not point into the very item being
        // removed.
        std::string group = item->group ? item->group : "";
        std::string value = item->value;
        if (pVCard->RemoveProperty("ATTENDEE", item->group ? group.c_str() : nullptr, value.c_str())) {
            LogIMRFCe(6, "Removed %s from form data", Printable(address).c_str());
            // The first match settles the call, so the loop does not step on through a list that
            // has just changed.
            return 1;
        }
        return 0;
    }
    return 0;
}
