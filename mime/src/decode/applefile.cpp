// Macintosh files: AppleSingle streams and AppleDouble pairs (multipart/appledouble with an
// application/applefile header part and a data part) become one attachment with the Finder
// information, the resource fork and the data fork.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/packed_parts.h"
#include "mime/partdispatch.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

constexpr uint32_t kAppleSingle = 0x00051600, kAppleDouble = 0x00051607, kAppleVersion2 = 0x00020000;
constexpr uint32_t kAppleEpoch2000 = 3029529600u;  // seconds from 1904 to 2000
// Entries other than the forks are held whole before they are read; larger ones are skipped.
constexpr uint64_t kAppleMaxSmallEntry = 65536;

uint32_t AppleBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t AppleBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
bool AppleIs(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

// ---- CMPDAppAppleFile ----

CMPDAppAppleFile::CMPDAppAppleFile(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDAppAppleFile"); }

CMPDAppAppleFile::~CMPDAppAppleFile() {
    delete fallback;
    Log(5, "~CMPDAppAppleFile");
}

void CMPDAppAppleFile::SetAcceptableHTMLErrors(uint32_t mask) {
    htmlErrorMask = mask;
    if (fallback) fallback->SetAcceptableHTMLErrors(mask);
}

const char* CMPDAppAppleFile::WarningName() const {
    if (!storedName.empty()) return storedName.c_str();
    if (headers && headers->GetFileName()) return headers->GetFileName();
    return "";
}

bool CMPDAppAppleFile::EnsureAttachment() {
    if (created) return true;
    if (ignoreRest || !decoder) return false;
    CIMMIMEIn* d = decoder;
    const uint16_t cs = uint16_t(d->MsgInfo.CharSet);
    char name[256] = {0};
    const char* partName = headers ? headers->GetFileName() : nullptr;
    if (cs == 10000) {
        snprintf(name, sizeof name, "%s", storedName.c_str());
    } else if (partName && *partName && uint16_t(headers->GetNameCharset()) == cs) {
        snprintf(name, sizeof name, "%s", partName);
    } else if (!storedName.empty()) {
        CharsetConvertString(storedName.c_str(), 10000, name, sizeof name, cs ? cs : kCPUTF8, kLineEndNone);
    } else if (partName) {
        snprintf(name, sizeof name, "%s", partName);
    }
    name[63] = 0;
    int blocked = MIMEInConfig().attachmentBlocked ? MIMEInConfig().attachmentBlocked(name, fileInfo.fileType, fileInfo.creator) : 0;
    if (blocked) {
        ignoreRest = 1;
        std::string notice = MIMEInConfig().blockedNotice ? MIMEInConfig().blockedNotice(name) : std::string();
        const char* replacement = MIMEInConfig().blockedName ? MIMEInConfig().blockedName() : "BlockedAtt.txt";
        (void)MakeTextAttachment(this, replacement, 10000, notice.c_str(), notice.size());
        return false;
    }
    int16_t icon = d->IconForFileName(name);
    if (Attachment(name, &fileInfo, icon, cs == 10000 ? 10000 : cs) != 0) {
        failed = 1;
        ignoreRest = 1;
        return false;
    }
    created = 1;
    attachmentMade = 1;
    return true;
}

int32_t CMPDAppAppleFile::Decoder(const void* data, uint64_t length) {
    if (ignoreRest) return 0;
    if (fallback) return fallback->Decoder(data, length);
    const bool atEnd = data == nullptr;
    if (failed) {
        if (atEnd) Closing(false, nullptr, 0);
        return 0;
    }
    if (!atEnd && length) {
        try {
            hold.append(static_cast<const char*>(data), size_t(length));
        } catch (const std::bad_alloc&) {
            failed = 1;
            return 0;
        }
    }
    const uint8_t* h = reinterpret_cast<const uint8_t*>(hold.data());
    if (!headerRead) {
        if (hold.size() < 26) {
            if (!atEnd) return 0;
            // Too short to be AppleSingle or AppleDouble: an ordinary (small) file.
            Closing(true, hold.data(), hold.size());
            if (fallback) (void)fallback->Decoder(nullptr, 0);
            return 0;
        }
        magic = AppleBe32(h);
        version = AppleBe32(h + 4);
        entryCount = AppleBe16(h + 24);
        if (magic != kAppleSingle && magic != kAppleDouble) {
            Log(1, "CMPDAppAppleFile: invalid magic number: %08lx", static_cast<unsigned long>(magic));
            Closing(true, hold.data(), hold.size());
            if (fallback && atEnd) (void)fallback->Decoder(nullptr, 0);
            return 0;
        }
        if (version != kAppleVersion2) {
            Log(1, "CMPDAppAppleFile: unknown version number: %08lx", static_cast<unsigned long>(version));
            Closing(true, hold.data(), hold.size());
            if (fallback && atEnd) (void)fallback->Decoder(nullptr, 0);
            return 0;
        }
        Log(5, "CMPDAppAppleFile: number of entries: %u", unsigned(entryCount));
        headerRead = true;
    }
    if (!descriptorsRead) {
        const uint64_t end = 26 + 12 * uint64_t(entryCount);
        if (hold.size() < end) {
            if (atEnd) {
                Closing(false, nullptr, 0);
            }
            return 0;
        }
        try {
            entries.resize(entryCount);
        } catch (const std::bad_alloc&) {
            Log(0, "CMPDAppAppleFile: insufficient memory to process entries pointers");
            Closing(true, hold.data(), hold.size());
            return 0;
        }
        for (uint16_t i = 0; i < entryCount; i++) {
            const uint8_t* e = h + 26 + 12 * size_t(i);
            entries[i] = {AppleBe32(e), AppleBe32(e + 4), AppleBe32(e + 8)};
            if (entries[i].id == 1 && !appleDoubleHeader) fileInfo.dataLength = entries[i].length;
            if (entries[i].id == 2) fileInfo.resourceLength = entries[i].length;
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
        });
        // Entries lie behind the descriptors, one after the other, none overlapping another.
        uint64_t running = end;
        for (const Entry& e : entries) {
            if (e.offset < running) {
                Log(1, "CMPDAppAppleFile: failed sanity check, corrupted header");
                failed = 1;
                hold.clear();
                Closing(false, nullptr, 0);
                return 0;
            }
            running = uint64_t(e.offset) + e.length;
        }
        hold.erase(0, size_t(end));
        streamPos = end;
        descriptorsRead = true;
    }
    ParseEntries(atEnd);
    if (atEnd || failed) Closing(false, nullptr, 0);
    return 0;
}

int32_t CMPDAppAppleFile::ParseEntries(bool atEnd) {
    size_t next = 0;
    while (!failed && !ignoreRest) {
        // The first entry not yet passed.
        while (next < entries.size() && uint64_t(entries[next].offset) + entries[next].length <= streamPos &&
               !(entries[next].length == 0 && entries[next].offset > streamPos))
            next++;
        if (next >= entries.size()) {
            hold.clear();  // bytes past the last entry are never used
            return 0;
        }
        const Entry& e = entries[next];
        if (streamPos < e.offset) {
            uint64_t skip = std::min<uint64_t>(e.offset - streamPos, hold.size());
            hold.erase(0, size_t(skip));
            streamPos += skip;
            if (streamPos < e.offset) break;
        }
        const uint64_t done = streamPos - e.offset;
        const uint64_t remaining = e.length - done;
        if (e.id == 1 || e.id == 2) {
            const bool resource = e.id == 2;
            if (done == 0) Log(5, resource ? "CMPDAppAppleFile: AS_RESOURCE, %lu bytes" : "CMPDAppAppleFile: AS_DATA, %lu bytes",
                               static_cast<unsigned long>(e.length));
            const bool pass = resource || !appleDoubleHeader;
            uint64_t k = std::min<uint64_t>(remaining, hold.size());
            if (k && pass) {
                if (!EnsureAttachment()) return 0;
                if (BufferData(resource ? kResourceFork : kDataFork, hold.data(), k) != 0) failed = 1;
                (resource ? resourceOpen : dataOpen) = 1;
            }
            hold.erase(0, size_t(k));
            streamPos += k;
            if (k == remaining) {
                if (pass && created) {
                    if (BufferData(resource ? kResourceFork : kDataFork, nullptr, 0) != 0) failed = 1;
                    (resource ? resourceEnded : dataEnded) = 1;
                }
                (resource ? resourceOpen : dataOpen) = 0;
                next++;
                continue;
            }
            break;
        }
        // Small entries are read whole.
        if (e.length > kAppleMaxSmallEntry) {
            uint64_t k = std::min<uint64_t>(remaining, hold.size());
            hold.erase(0, size_t(k));
            streamPos += k;
            if (k < remaining) break;
            next++;
            continue;
        }
        if (hold.size() < remaining) break;
        const uint8_t* v = reinterpret_cast<const uint8_t*>(hold.data());
        switch (e.id) {
            case 3: {
                Log(5, "CMPDAppAppleFile: AS_REALNAME, %lu bytes", static_cast<unsigned long>(e.length));
                size_t n = size_t(std::min<uint64_t>(e.length, 23));
                storedName.assign(reinterpret_cast<const char*>(v), n);
                size_t nul = storedName.find('\0');
                if (nul != std::string::npos) storedName.resize(nul);
                fileInfo.name[0] = uint8_t(storedName.size());
                memcpy(fileInfo.name + 1, storedName.data(), storedName.size());
                break;
            }
            case 8:
                Log(5, "CMPDAppAppleFile: AS_FILEDATES, %lu bytes", static_cast<unsigned long>(e.length));
                if (e.length < 16) {
                    Log(1, "CMPDAppAppleFile: Bogus AS_FILEDATES entry, skipping...");
                } else {
                    fileInfo.created = AppleBe32(v) + kAppleEpoch2000;
                    fileInfo.modified = AppleBe32(v + 4) + kAppleEpoch2000;
                }
                break;
            case 9: {
                Log(5, "CMPDAppAppleFile: AS_FINDERINFO, %lu bytes", static_cast<unsigned long>(e.length));
                uint8_t info[32] = {0};
                memcpy(info, v, size_t(std::min<uint64_t>(e.length, 32)));
                if (!fileInfo.fileType && !fileInfo.creator) {
                    fileInfo.fileType = AppleBe32(info);
                    fileInfo.creator = AppleBe32(info + 4);
                }
                fileInfo.finderFlags = AppleBe16(info + 8);
                break;
            }
            default:
                Log(5, "CMPDAppAppleFile: unknown entry id: %lu, %lu bytes", static_cast<unsigned long>(e.id),
                    static_cast<unsigned long>(e.length));
                break;
        }
        hold.erase(0, size_t(remaining));
        streamPos += remaining;
        next++;
    }
    if (atEnd && !failed && !ignoreRest && next < entries.size()) {
        const Entry& e = entries[next];
        uint64_t missing = uint64_t(e.offset) + e.length - std::max<uint64_t>(streamPos, e.offset);
        if (decoder)
            decoder->AddWarning("Error decoding attachment '%s' - premature end of %s (%ld bytes)",
                                WarningName(), e.id == 1 ? "data" : e.id == 2 ? "resource" : "attachment",
                                static_cast<long>(missing));
        // The file is still stored with what came.
        if (fileInfo.dataLength || fileInfo.resourceLength) (void)EnsureAttachment();
    }
    return 0;
}

void CMPDAppAppleFile::Closing(bool withData, const void* data, uint64_t length) {
    if (closed) return;
    if (created) {
        closed = 1;
        // The fork cut off first: its bytes still wait in the block buffer.
        if (dataOpen && !dataEnded && !appleDoubleHeader) {
            (void)BufferData(kDataFork, nullptr, 0);
            dataEnded = 1;
        }
        if (!resourceEnded) {
            (void)BufferData(kResourceFork, nullptr, 0);
            resourceEnded = 1;
        }
        if (!dataEnded && !appleDoubleHeader) {
            (void)BufferData(kDataFork, nullptr, 0);
            dataEnded = 1;
        }
        // The pair's header leaves the attachment open for the data part.
        if (!appleDoubleHeader && decoder) (void)decoder->EndAttachment();
        ignoreRest = 1;
        return;
    }
    if (withData && !headerRead && !fallback && decoder) {
        // Not AppleSingle or AppleDouble: an ordinary attachment of the whole part.
        fallback = new (std::nothrow) CMPDAttachment(logId);
        if (!fallback) {
            ignoreRest = 1;
            return;
        }
        fallback->SetAcceptableHTMLErrors(htmlErrorMask);
        fallback->IMIMEPartDecoder(decoder, headers);
        if (length) (void)fallback->Decoder(data, length);
        hold.clear();
        failed = 0;
        return;
    }
    ignoreRest = 1;
}

// ---- CMPDMultipartApplDbl ----

CMPDMultipartApplDbl::CMPDMultipartApplDbl(uint64_t id) : CMPDMultipart(id) {
    tag = "appledouble";
    name = "CMPDMultipartApplDbl";
    Log(5, "CMPDMultipartApplDbl");
}

CMPDMultipartApplDbl::~CMPDMultipartApplDbl() {
    Log(5, "~CMPDMultipartApplDbl");
    EndChild(false);
    if (pairOpen && decoder) (void)decoder->EndAttachment();
    if (depthRaised && decoder) decoder->multipartDepth -= 3;
}

int32_t CMPDMultipartApplDbl::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    // The pair's Mac type and creator: eight hexadecimal digits each.
    auto code = [h](const char* name) -> uint32_t {
        const char* v = h ? FindContentParam(h->TypeParams(), name) : nullptr;
        unsigned int x = 0;
        if (!v || strlen(v) != 8 || sscanf(v, "%8x", &x) != 1) return 0;
        return uint32_t(x);
    };
    pairType = code("x-mac-type");
    pairCreator = code("x-mac-creator");
    return CMPDMultipart::IMIMEPartDecoder(d, h);
}

int32_t CMPDMultipartApplDbl::Decoder(const void* data, uint64_t length) {
    const char* line = static_cast<const char*>(data);
    if (!line) {
        EndOfData();
        return 0;
    }
    if (wholeAttachment) return CMPDMultipart::Decoder(data, length);
    switch (containerState) {
        case 0:
        case 1: {
            tHeadStep step = ReadPartHead(line, length, "CMPDMultipartApplDbl");
            if (step == kHeadFirstBoundary && decoder && !depthRaised) {
                decoder->multipartDepth += 3;
                depthRaised = true;
            }
            if (step != kHeadComplete) return 0;
            containerState = 2;
            heldLine = 0;
            const char* file = partHeaders->GetFileName();
            if (file && *file && MIMEInConfig().attachmentBlocked &&
                MIMEInConfig().attachmentBlocked(file, pairType, pairCreator)) {
                // The part is replaced by the notice; its lines are dropped.
                std::string notice = MIMEInConfig().blockedNotice ? MIMEInConfig().blockedNotice(file) : std::string();
                const char* replacement = MIMEInConfig().blockedName ? MIMEInConfig().blockedName() : "BlockedAtt.txt";
                (void)MakeTextAttachment(this, replacement, 10000, notice.c_str(), notice.size());
                return 0;
            }
            SetPartCharset();
            SelectChild();
            if (!childPart) return 0;
            if (!firstSeen) {
                firstSeen = 1;
                if (AppleIs(partHeaders->Type(), "application") && AppleIs(partHeaders->GetSubtype(), "applefile")) {
                    childPart->SetAppleDoubleHeader();
                    if (auto* apple = dynamic_cast<CMPDAppAppleFile*>(childPart)) {
                        apple->fileInfo.fileType = pairType;
                        apple->fileInfo.creator = pairCreator;
                        headerPart = apple;
                    }
                }
            } else if (!secondSeen) {
                secondSeen = 1;
                // The data goes into the header's attachment only when there is one; otherwise the
                // part is an attachment of its own.
                if (pairOpen) {
                    childPart->SetAppleDoubleData();
                    dataPart = true;
                }
            }
            return 0;
        }
        case 2: {
            bool end = IsEndBoundaryLine(line, length);
            if (end || IsBoundaryLine(line, length)) {
                LogLine(line, length);
                Log(5, end ? "CMPDMultipartApplDbl: found end boundary" : "CMPDMultipartApplDbl: found start boundary");
                EndPart();
                if (end) {
                    containerState = 3;
                } else {
                    NewPartHeaders();
                    containerState = 1;
                }
                heldLine = 0;
                return 0;
            }
            PassBodyLine(line, length);
            return 0;
        }
        default: return 0;
    }
}

void CMPDMultipartApplDbl::EndPart() {
    if (childXfer) childXfer->PutLine(nullptr);
    if (headerPart && childPart == headerPart) {
        // The header part made the pair's attachment (its forks are ended but the attachment
        // stays open for the data part).
        pairOpen = headerPart->attachmentMade ? 1 : 0;
        headerPart = nullptr;
    }
    EndChild(false);
    if (dataPart) {
        dataPart = false;
        if (pairOpen && decoder) (void)decoder->EndAttachment();
        pairOpen = 0;
    }
}
