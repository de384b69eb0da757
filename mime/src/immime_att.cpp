// The MIME encoder's attachments: the part boundary, the choice of body-part encoder and the
// antivirus scan of each data fork.
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "doc/mimetype.h"
#include "mime/immime.h"
#include "mime/macparts.h"
#include "mime/mime_util.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

// Shared by every encoder in the process. Only the pointer is kept, so the table must stay valid
// while it is installed; installing null makes the wrappers below report code 6 or do nothing.
const tScanClientOps* gScanOps = nullptr;
bool gScanOn = false;
// Pattern for the infection text, in which ^1 becomes the file name and ^2 the virus. When it is
// empty, FinishScan leaves its own log wording in errorText.
std::string gScanNotice;

std::string Trim(const char* s) {
    // A null pointer becomes an empty string, so callers can test the result with empty() alone.
    // The casts to unsigned char matter because isspace is undefined for negative char values.
    std::string r = s ? s : "";
    while (!r.empty() && isspace(static_cast<unsigned char>(r.back()))) r.pop_back();
    size_t i = 0;
    while (i < r.size() && isspace(static_cast<unsigned char>(r[i]))) i++;
    return r.substr(i);
}

}  // namespace

// ---- scan client -----------------------------------------------------------------------------

void ScanClientInstall(const tScanClientOps* ops) { gScanOps = ops; }
const tScanClientOps* ScanClientInstalled() { return gScanOps; }

void SetOutboundScanning(bool on, const char* notice) {
    gScanOn = on;
    gScanNotice = notice ? notice : "";
}

// The wrappers clear their output first and return 6 when no client is installed or the table
// lacks that entry, so callers need not test each function pointer. Attachment logs a 6 from here
// as a failed connection to the engine.
int32_t ScanClientStreamStart(void* client, const char* fileName, const char* policy, tScanStream** out) {
    if (out) *out = nullptr;
    if (!gScanOps || !gScanOps->streamStart) return 6;
    return gScanOps->streamStart(client, fileName, policy, out);
}
int32_t ScanClientStreamSendBytes(tScanStream* s, const void* data, uint64_t length) {
    if (!gScanOps || !gScanOps->sendBytes) return 6;
    return gScanOps->sendBytes(s, data, length);
}
int32_t ScanClientStreamFinish(tScanStream* s, int32_t flags, tScanResult** result) {
    if (result) *result = nullptr;
    if (!gScanOps || !gScanOps->finish) return 6;
    return gScanOps->finish(s, flags, result);
}
int32_t ScanClientGetViolationCount(tScanResult* r, int32_t* count) {
    if (count) *count = 0;
    if (!gScanOps || !gScanOps->violationCount) return 6;
    return gScanOps->violationCount(r, count);
}
int32_t ScanClientGetViolation(tScanResult* r, int32_t n, int32_t field, char* text, uint32_t* size) {
    if (!gScanOps || !gScanOps->violation) return 6;
    return gScanOps->violation(r, n, field, text, size);
}
// Freeing and destroying accept null and a missing table entry, which lets FinishScan release its
// result without checking whether one was returned.
void ScanClientFreeResult(tScanResult* r) {
    if (gScanOps && gScanOps->freeResult && r) gScanOps->freeResult(r);
}
void ScanClientDestroy(tScanStream* s) {
    if (gScanOps && gScanOps->destroy && s) gScanOps->destroy(s);
}

// Expands ^1 to t1 and ^2 to t2, so "^1 has ^2" with "a.doc" and "X" gives "a.doc has X". Any
// other caret is copied as it stands, and a null text expands to nothing. Output is cut to fit: a
// size of 8 holds 7 characters and the terminator.
void CaretSPrintf(char* buffer, size_t size, const char* pattern, const char* t1, const char* t2) {
    if (!buffer || !size) return;
    size_t n = 0;
    auto put = [&](const char* s) {
        for (; s && *s && n + 1 < size; s++) buffer[n++] = *s;
    };
    for (const char* p = pattern ? pattern : ""; *p && n + 1 < size; p++) {
        if (p[0] == '^' && (p[1] == '1' || p[1] == '2')) {
            put(p[1] == '1' ? t1 : t2);
            // Skips the digit; the loop's own increment then passes the caret's place.
            p++;
        } else {
            buffer[n++] = *p;
        }
    }
    buffer[n] = 0;
}

// Drops the stream without asking for a verdict. Clearing pScan makes repeated calls harmless and
// makes DataFork stop sending bytes.
void CIMMIME::CloseScan() {
    if (!pScan) return;
    ScanClientDestroy(pScan);
    pScan = nullptr;
}

// ---- attachments -----------------------------------------------------------------------------

int32_t CIMMIME::EndTextBeforePart() {
    // The order here is the order of parts in the message: text, its HTML alternative, the rest of
    // an open attachment, the calendar part, then the signature's pictures. Each step writes to
    // the same output, so moving one would put its bytes inside another part.
    int32_t r = 0;
    // The text ends where the first attachment begins, whether or not its end call came.
    if (!bBodyStarted || !textEnded_)
        if ((r = Data(nullptr, 0))) return lastResult = r;
    // Data only marks the HTML alternative as pending, because the message may still bring its own
    // HTML. The start of the next part settles that, so the alternative is made now.
    if ((r = FlushPendingAlt())) return r;
    if ((r = FinishOpenPart())) return r;
    if ((r = WriteCalendarPart())) return lastResult = r;
    return WriteSignaturePictures();
}

// Writes only the delimiter for an attached message and leaves no attachment encoder behind, so
// the fork calls have nothing to write to until Attachment is called again.
int32_t CIMMIME::BeginAttachedMessagePart() {
    LogIMRFCe(5, "CIMMIME::BeginAttachedMessagePart");
    int32_t r = EndTextBeforePart();
    if (r) return r;
    pAttEncoder.reset();
    CloseScan();
    if (bMIME && outerBoundary[0] && (outParts & kOutBoundaries)) {
        // An attached message belongs to the outer multipart. An open related group is closed
        // first, and its boundary and count are cleared so that a later attachment neither reopens
        // nor closes it again.
        if (relatedBoundary[0]) {
            if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s--", relatedBoundary))) return lastResult = r;
            relatedBoundary[0] = 0;
            nEmbedded = 0;
        }
        if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s", outerBoundary))) return lastResult = r;
    }
    return 0;
}

// Picks the enclosing multipart, then the encoder, then starts the scan, and finally opens the
// encoder and writes the part headers. The fork bytes follow through ResFork and DataFork, and the
// null DataFork call ends the part.
int32_t CIMMIME::Attachment(const char* rawName, const uint8_t* descriptor) {
    tAttachmentInfo info = ReadAttachmentDescriptor(descriptor);
    char name[256];
    snprintf(name, sizeof name, "%s", rawName ? rawName : "");
    LogIMRFCe(5, "CIMMIME::Attachment: Name='%s', type=%08lx, res=%ld, data=%ld", name, (unsigned long)info.macType,
              long(info.resLength), long(info.dataLength));
    int32_t r = EndTextBeforePart();
    if (r) return r;
    const bool bounds = (outParts & kOutBoundaries) != 0;
    char cid[256] = {0};
    bool inlineRelated = false;
    if (bMIME && outerBoundary[0] && (outParts & (kOutBoundaries | kOutPartHeaders))) {
        // The id holds at most 253 characters; two angle brackets and the terminator bring that to
        // the 256 bytes of cid. A cid left empty means the part is not embedded.
        auto makeID = [&]() {
            char id[254];
            id[0] = 0;
            MakeContentID(name, domain, id, sizeof id - 2);
            snprintf(cid, sizeof cid, "<%s>", id);
        };
        if (relatedBoundary[0]) {
            // nEmbedded counts the embedded parts still expected. With a related group open and a
            // count of 2, the next two attachments go inside the group, and the third closes it
            // and goes under the outer boundary.
            if (nEmbedded > 0) {
                nEmbedded--;
                if (bounds)
                    if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s", relatedBoundary))) return lastResult = r;
                makeID();
                inlineRelated = true;
            } else {
                if (bounds)
                    if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s--", relatedBoundary))) return lastResult = r;
                relatedBoundary[0] = 0;
                nEmbedded = 0;
            }
        } else if (nEmbedded > 0) {
            // Embedded parts without a related group: WriteSkeleton has made the outer multipart
            // itself the related one, so the part still gets a content ID but uses the outer
            // boundary.
            nEmbedded--;
            makeID();
        }
        if (!inlineRelated && bounds)
            if ((r = WriteLine("%s", "")) || (r = WriteLine("--%s", outerBoundary))) return lastResult = r;
    }
    pAttEncoder.reset();
    // Closing the old stream before a new one starts matters because ScanClientStreamStart
    // overwrites pScan.
    CloseScan();
    const int noHdr = (outParts & kOutPartHeaders) ? 0 : 1;
    if (info.macType == kMacUnknownCode) info.macType = 0;
    if (info.macCreator == kMacUnknownCode) info.macCreator = 0;
    // The name rfc822 in any letter case stands for the stored message. Its headers are written
    // here, so the encoder is created with its no-headers argument set to 1.
    if (strcasecmp(name, "rfc822") == 0 && IsStoredHeaderMessage(&mhdr) && storedMessage) {
        pAttEncoder.reset(new (std::nothrow) CBPB64Encode(int(bMIME), 1));
        if (outParts & kOutPartHeaders) {
            if ((r = WriteLine("Content-Type: message/rfc822")) || (r = WriteLine("Content-Transfer-Encoding: base64")) ||
                (r = WriteLine("%s", "")))
                return lastResult = r;
        }
    } else {
        // A resource fork of 286 bytes or less is treated as absent; 287 is the first length that
        // counts.
        bool hasRes = info.resLength > 286;
        char lower[256];
        for (size_t i = 0; i < sizeof lower; i++) {
            lower[i] = char(tolower(static_cast<unsigned char>(name[i])));
            if (!name[i]) break;
        }
        char type[130] = {0};
        bool picture = false;
        bool typed = GetMIMETypeForFile(lower, info.macType, info.macCreator, type, sizeof type - 1) == 0 && type[0];
        // The caller's picture type is used only when neither the name nor the Mac codes gave a
        // type.
        if (!typed && pictureType_ && *pictureType_) {
            snprintf(type, sizeof type, "%s", pictureType_);
            typed = true;
        }
        if (typed) {
            // Splits "image/png" into "image" and "png". Without a slash the whole string is the
            // major type and the minor stays empty.
            const char* slash = strchr(type, '/');
            std::string major = slash ? std::string(type, size_t(slash - type)) : std::string(type);
            std::string minor = slash ? std::string(slash + 1) : std::string();
            picture = strcasecmp(major.c_str(), "image") == 0;
            if (hasRes) {
                // An embedded picture, or one with this creator, goes out as its data fork alone.
                // Type, creator and length are zeroed as well because info is later passed to
                // WriteHeaders, which would otherwise still receive the Mac details.
                if (strcasecmp(major.c_str(), "image") == 0 && (cid[0] || info.macCreator == 0x6F676C65)) {  // 'ogle'
                    hasRes = false;
                    info.macType = info.macCreator = 0;
                    info.resLength = 0;
                }
            } else if (!bNoTextAttEncoding) {
                bool binhex = strcasecmp(minor.c_str(), "mac-binhex40") == 0;
                if (strcasecmp(major.c_str(), "text") == 0 ||
                    (strcasecmp(major.c_str(), "application") == 0 && (info.macType == 0x54455854 || binhex)))
                    pAttEncoder.reset(new (std::nothrow) CBPTextEncode(int(bMIME), noHdr, binhex ? 0 : 1));
            }
        }
        // Reached when no text encoder was chosen. With a resource fork, 2 selects BinHex and 5
        // MacBinary; other values give the Mac MIME form under MIME and BinHex without it. Without
        // a resource fork, pcEncoding 3 selects uuencode and the rest base64.
        if (!pAttEncoder) {
            if (hasRes) {
                // A picture keeps its data readable as its own part under MIME.
                const uint32_t mac = (picture && bMIME) ? 1 : macEncoding;
                if (mac == 2)
                    pAttEncoder.reset(new (std::nothrow) CBPBinHexEncode(int(bMIME), noHdr));
                else if (mac == 5)
                    pAttEncoder.reset(new (std::nothrow) CBPMacBinaryEncode(int(bMIME), noHdr));
                else if (bMIME) {
                    auto* ad = new (std::nothrow) CBPMacMIMEEncode(int(bMIME), noHdr);
                    // A failed allocation passes through as null and is caught by the check after
                    // this chain.
                    if (ad) {
                        char b[80];
                        InnerBoundary(b);
                        ad->SetBoundary(b);
                    }
                    pAttEncoder.reset(ad);
                }
                else
                    pAttEncoder.reset(new (std::nothrow) CBPBinHexEncode(int(bMIME), noHdr));
                if (!pAttEncoder) return lastResult = kMIMEErrNoObject;
            } else if (pcEncoding == 3)
                pAttEncoder.reset(new (std::nothrow) CBPUUEncode(int(bMIME), noHdr));
            else
                pAttEncoder.reset(new (std::nothrow) CBPB64Encode(int(bMIME), noHdr));
        }
    }
    if (!pAttEncoder) return lastResult = kMIMEErrNoObject;

    // Needs both the switch and an installed client. The stream opened here receives its bytes in
    // DataFork and is finished at that fork's end call.
    if (gScanOn && gScanOps) {
        int32_t s = ScanClientStreamStart(gScanOps->client, name, "ScanOnly:1;;;", &pScan);
        const char* nm = name[0] ? name : "NULL";
        switch (s) {
            case 0: break;
            case 1: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter, attachment %s", nm); break;
            case 2:
                LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Socket communications error, attachment %s", nm);
                break;
            case 3:
                LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Memory allocation failed, attachment %s", nm);
                break;
            case 6:
                LogIMRFCe(0,
                          "CMPDAttachment::Decoder: AntiVirus.Symantec: Attempt to connect to Symantec AV Scan Engine "
                          "failed, attachment %s",
                          nm);
                break;
            default:
                LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d, attachment %s", int(s), nm);
        }
        if (s != 0) pScan = nullptr;
        // Kept for FinishScan, which uses it when the engine reports no file name.
        scanName_ = name;
    }
    // The fallback type has to be set before the headers are written. A zero character set in the
    // message header falls back to UTF-8 for them.
    if (pictureType_) pAttEncoder->SetFallbackType(pictureType_);
    r = pAttEncoder->Open(out, cid);
    if (!r) r = pAttEncoder->WriteHeaders(name, mhdr.CharSet ? mhdr.CharSet : uint16_t(kCPUTF8), &info);
    return lastResult = r;
}

// A part whose data fork never got its end call is finished before anything else is written, so
// its last bytes are not lost and the next boundary does not land inside an encoded line.
int32_t CIMMIME::FinishOpenPart() {
    // After a normal end call DataFork has already released the encoder, so there is nothing to
    // do. The encoder's "finished" code counts as success here.
    if (!pAttEncoder) return 0;
    int32_t r = (outParts & kOutAttContents) ? pAttEncoder->DataFork(nullptr, 0) : 0;
    pAttEncoder.reset();
    CloseScan();
    return r == kBPErrFinished ? 0 : r;
}

int32_t CIMMIME::ResFork(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::ResFork: pData=%08lx, nData=%lu", (unsigned long)(uintptr_t)data, (unsigned long)length);
    // Null with length 0 is the end call; null with any other length is refused. An end call with
    // no encoder succeeds, while data without one is an error. The result is returned without
    // being stored in lastResult.
    if (!data && length) return kMIMEErrBadCall;
    if (!(outParts & kOutAttContents)) return 0;
    if (!pAttEncoder) return data ? kMIMEErrNoObject : 0;
    return pAttEncoder->ResFork(data, length);
}

// Called from DataFork once the encoder has accepted the end of the fork. An infection is reported
// by replacing lastResult, so the caller learns of it from the end call.
int32_t CIMMIME::FinishScan() {
    tScanResult* res = nullptr;
    int32_t s = ScanClientStreamFinish(pScan, 0, &res);
    CloseScan();
    switch (s) {
        case 0: break;
        case -1: LogIMRFCe(1, "CMPDAttachment::Decoder: AntiVirus.Symantec: File is infected, repair successful"); break;
        case -3: LogIMRFCe(1, "CMPDAttachment::Decoder: AntiVirus.Symantec: File is infected, no repair possible"); break;
        case 4: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter stream finish"); break;
        case 5: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Failed to receive repaired file"); break;
        case 6: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Memory allocation error stream finish"); break;
        case 7: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: FAIL_FILE_ACCESS stream finish"); break;
        case 10: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: ERROR_SCANNING_FILE stream finish"); break;
        default: LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d stream finish", int(s));
    }
    // A repaired file was infected all the same: the message carries the original bytes.
    if (s == -1 || s == -3) {
        char first[256] = {0}, second[256] = {0};
        int32_t count = 0;
        int32_t c = res ? ScanClientGetViolationCount(res, &count) : 0;
        if (c) LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Error getting scan results: %d", int(c));
        for (int32_t i = 0; c == 0 && i < count; i++) {
            // The size is passed by pointer, so it is set again before each call. 255 leaves the
            // last byte of each buffer for the terminator written below.
            uint32_t size = 255;
            int32_t g = ScanClientGetViolation(res, i, 0, first, &size);
            if (g == 0) {
                size = 255;
                g = ScanClientGetViolation(res, i, 1, second, &size);
            }
            if (g == 1) LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter get problem");
            if (g == 5) LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Out of range parameter get problem");
            first[255] = second[255] = 0;
        }
        // Each violation overwrites the previous texts, so the last ones read are reported. If
        // none could be read, the result is the saved attachment name and "unknown".
        std::string file = Trim(first), virus = Trim(second);
        if (file.empty()) file = scanName_;
        if (virus.empty()) virus = "unknown";
        snprintf(errorText, sizeof errorText, "CMPDAttachment::Decoder: AntiVirus.Symantec: Attachment %s infected with virus %s",
                 file.c_str(), virus.c_str());
        // The log and the event record must take the fixed wording before the configured notice
        // overwrites errorText.
        LogIMRFCe(1, "%s", errorText);
        std::string sender = fromName.userName;
        if (fromName.siteName[0]) sender += std::string(",") + fromName.siteName;
        SendEventRecord("localhost", "127.0.0.1", sender.c_str(), "Virus", errorText);
        if (!gScanNotice.empty())
            CaretSPrintf(errorText, sizeof errorText, gScanNotice.c_str(), file.c_str(), virus.c_str());
        errorCode = kMIMEErrInfected;
        lastResult = kMIMEErrInfected;
    }
    ScanClientFreeResult(res);
    return lastResult;
}

int32_t CIMMIME::DataFork(const void* data, uint64_t length) {
    LogIMRFCe(5, "CIMMIME::DataFork: pData=%08lx, nData=%lu", (unsigned long)(uintptr_t)data, (unsigned long)length);
    if (!data && length) return kMIMEErrBadCall;
    if (!(outParts & kOutAttContents)) return 0;
    if (!pAttEncoder) return data ? kMIMEErrNoObject : 0;
    // The encoder gets the bytes first, and the scanner then gets the same unencoded bytes.
    lastResult = pAttEncoder->DataFork(data, length);
    // Released even when the end call failed, so a second end call finds no encoder and returns 0.
    if (!data) pAttEncoder.reset();
    if (gScanOn && pScan) {
        if (data) {
            int32_t s = ScanClientStreamSendBytes(pScan, data, length);
            if (s == 1) LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter sending bytes");
            else if (s == 2)
                LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Socket communications error sending bytes");
            else if (s)
                LogIMRFCe(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d sending bytes", int(s));
            if (s) CloseScan();
        } else if (lastResult == 0) {
            FinishScan();
        } else {
            CloseScan();
        }
    }
    // Read again rather than saved earlier, since FinishScan may have changed it to the infected
    // code.
    return lastResult;
}
