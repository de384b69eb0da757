// Attachment parts: naming and typing through the MIME Types list, the blocked-attachments list,
// the scan of the bytes while they are stored, and the text notices that replace blocked and
// infected attachments.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "charset/cptext.h"
#include "mgp/mgp_conn.h"
#include "mime/content_headers.h"
#include "mime/immime.h"
#include "mime/mime_util.h"
#include "mime/partdecoders.h"
#include "mimein_log.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_types.h"

namespace {

// Turns a MIME part into a stored attachment while its bytes stream through. The first Decoder
// call runs SetUp, which settles type, creator and name, consults the block list, opens the scan
// stream and creates the attachment. Data chunks then go to the scan stream and on to the data
// fork, and a null chunk finishes both. The flags started, created, blocked and ended carry the
// state between calls, and the destructor reads them to close what is still open. A blocked or
// infected part is replaced by a text notice built in MakeTextAttachment.
constexpr char kDefaultVirusNotice[] =
    "The virus \"^2\" was detected in an attachment named \"^1\". The attachment has been removed from this "
    "message.\r\n ";

// An "x-mac-type" or "x-mac-creator" value: eight hexadecimal digits, no zero byte; else 0.
uint32_t MacCodeParam(const tContentHeaders* h, const char* name) {
    const char* v = h ? FindContentParam(h->TypeParams(), name) : nullptr;
    if (!v || strlen(v) != 8) return 0;
    uint32_t code = 0;
    for (int i = 0; i < 8; i++) {
        if (!isxdigit(uint8_t(v[i]))) return 0;
        char c = char(tolower(uint8_t(v[i])));
        // The first digit ends up in the highest bits, so "54455854" gives 0x54455854, the four
        // characters TEXT.
        code = code << 4 | uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // A value such as "54450000" is refused as a whole. The caller takes 0 to mean that the header
    // gave no code and keeps the one from the type entry.
    for (int i = 0; i < 4; i++)
        if (((code >> (8 * i)) & 0xFF) == 0) return 0;
    return code;
}

// Works in place. The cast to uint8_t matters because tolower is undefined for negative values,
// which bytes above 0x7F would be where char is signed.
void Lower(char* s) {
    for (; *s; s++) *s = char(tolower(uint8_t(*s)));
}

// A null result tells SetUp to log the bare number instead of a text.
const char* ScanStartError(int32_t r) {
    switch (r) {
        case 1: return "Invalid parameter";
        case 2: return "Socket communications error";
        case 3: return "Memory allocation failed";
        case 6: return "Attempt to connect to Symantec AV Scan Engine failed";
        default: return nullptr;
    }
}

// Null and all-blank input both give an empty string. For " abc\r\n" a is 1 and b is 3, so three
// characters are kept from offset 1.
std::string Trimmed(const char* s) {
    std::string t(s ? s : "");
    size_t a = t.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = t.find_last_not_of(" \t\r\n");
    return t.substr(a, b - a + 1);
}

}  // namespace

uint32_t NowSince1904() {
    ZPSeconds now = 0;
    ZPGetDateTime(&now);
    return uint32_t(now);
}

// The lookup hook is optional. Without it, or with a null or empty type, the result is false and
// callers must choose their own type, creator and icon.
bool MIMEInEntryByType(const char* type, tMIMEInTypeEntry* entry) {
    if (!type || !*type || !MIMEInConfig().mimeEntryByType) return false;
    return MIMEInConfig().mimeEntryByType(type, &entry->macType, &entry->creator, &entry->iconId, entry->extension,
                                          sizeof entry->extension);
}

// Stores a complete text attachment in one call and returns 1, or 0 when there is no decoder or
// the attachment cannot be created. It uses the part's BufferData directly, so the text does not
// pass through the part's own Decoder or its scan stream.
int32_t MakeTextAttachment(CMIMEPartDecoder* part, const char* name, uint16_t nameCharset, const char* text,
                           size_t length, std::initializer_list<const char*> types) {
    CIMMIMEIn* d = part ? part->decoder : nullptr;
    if (!d) return 0;
    tAttachFileInfo info;
    memset(&info, 0, sizeof info);
    tMIMEInTypeEntry entry;
    bool known = false;
    // The types are tried in the order given and the first one with an entry wins. The entry is
    // read below only when one was found.
    for (const char* type : types)
        if ((known = MIMEInEntryByType(type, &entry))) break;
    info.fileType = known ? entry.macType : ZPMakeFourCC("TEXT");
    info.creator = known ? entry.creator : ZPMakeFourCC("ttxt");
    MakeSafeFileNameP(name ? name : "", info.name, sizeof info.name, nameCharset);
    info.created = info.modified = NowSince1904();
    if (d->CreateAttachment(name, &info, known ? entry.iconId : 0, nameCharset) != 0) {
        MIMEInLog(part->logId, 0, "MakeTextAttachment failed");
        return 0;
    }
    // Counted only after creation succeeded, so a failed notice leaves the count as it was.
    d->attachmentCount++;
    (void)part->BufferData(kResourceFork, nullptr, 0);
    // Null or empty text still gives an attachment, with an empty data fork. The null call that
    // follows is what ends the fork, and it has to come before EndAttachment.
    if (text && length) (void)part->BufferData(kDataFork, text, length);
    (void)part->BufferData(kDataFork, nullptr, 0);
    (void)d->EndAttachment();
    return 1;
}

// ---- CMPDAttachment ----

CMPDAttachment::CMPDAttachment(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDAttachment"); }

// The scan stream is dropped without asking for a result. The ended flag keeps an attachment that
// Decoder or ReplaceInfected already finished from being ended a second time.
CMPDAttachment::~CMPDAttachment() {
    Log(5, "~CMPDAttachment");
    CloseScan();
    // A part cut off before its end still leaves a whole attachment behind.
    if (created && !ended && decoder) {
        (void)BufferData(kDataFork, nullptr, 0);
        (void)decoder->EndAttachment();
    }
}

// Can be called repeatedly. A null scanStream is the sign the other methods use for "no scan
// running", so after this call Decoder goes on storing bytes without sending them.
void CMPDAttachment::CloseScan() {
    if (!scanStream) return;
    ScanClientDestroy(scanStream);
    scanStream = nullptr;
}

// Runs once, before the first bytes are stored. It returns 1 only when the attachment could not be
// created. A blocked part also returns 0, and Decoder tells that case apart by the blocked flag.
int32_t CMPDAttachment::SetUp() {
    started = 1;
    CIMMIMEIn* d = decoder;
    uint32_t macType = MacCodeParam(headers, "x-mac-type");
    uint32_t creator = MacCodeParam(headers, "x-mac-creator");
    const char* given = nullptr;
    // The fileName field is preferred and GetFileName is asked only when the field is empty. The
    // result may still be null, which is handled below as a nameless part.
    if (headers) given = headers->fileName[0] ? headers->fileName : headers->GetFileName();
    const char* type = headers && headers->Type() ? headers->Type() : "text";
    const char* subtype = headers ? headers->GetSubtype() : "plain";
    if (!subtype) subtype = "";
    uint16_t nameCS = headers ? uint16_t(headers->GetNameCharset()) : 0;
    Log(5, "CMPDAttachment::Decoder: filename=%s, type=%s, subtype=%s, ftype=%08lx, fcreator=%08lx",
        given ? LogEscapeText(given, 255).c_str() : "NULL", type, subtype, static_cast<unsigned long>(macType),
        static_cast<unsigned long>(creator));

    // The MIME Types entry: by the part's type, by the name's extension, then the fallbacks.
    char typeText[132];
    // Each half is cut to 63 characters, so the longest text is 63 + 1 + 63 plus the NUL, 128
    // bytes, and fits the buffer.
    snprintf(typeText, sizeof typeText, "%.63s/%.63s", type, subtype);
    tMIMEInTypeEntry entry;
    bool found = MIMEInEntryByType(typeText, &entry);
    // The spelling from the header is tried first and the lower-case form second, so "Image/GIF"
    // can still match an entry stored as "image/gif".
    if (!found) {
        char lower[132];
        snprintf(lower, sizeof lower, "%s", typeText);
        Lower(lower);
        found = MIMEInEntryByType(lower, &entry);
    }
    std::string name = given ? given : "";
    if (!found && !name.empty()) {
        Log(5, "CMPDAttachment::Decoder: MIMETypeToFileInfo failed");
        char byName[256] = "";
        // The name is mapped to a type, and that type is looked up like one from the header. Here
        // too the name is tried as written and then in lower case.
        if (MIMEInConfig().mimeTypeFor) {
            bool have = MIMEInConfig().mimeTypeFor(name.c_str(), 0, 0, byName, sizeof byName);
            if (!have) {
                std::string lower = name;
                for (char& c : lower) c = char(tolower(uint8_t(c)));
                have = MIMEInConfig().mimeTypeFor(lower.c_str(), 0, 0, byName, sizeof byName);
            }
            if (have) found = MIMEInEntryByType(byName, &entry);
        }
    }
    if (!found && strcasecmp(type, "text") == 0) {
        char plain[132];
        snprintf(plain, sizeof plain, "%.63s/plain", type);
        found = MIMEInEntryByType(plain, &entry);
    }
    // A message part without an entry is shown as plain text. If it is nameless the subtype
    // becomes its name, so message/rfc822 is called "rfc822" and uses up no Attach number.
    if (!found && strcasecmp(type, "message") == 0) {
        found = MIMEInEntryByType("text/plain", &entry);
        if (name.empty()) name = subtype;
    }
    if (!found) {
        entry = tMIMEInTypeEntry();
        if (strcasecmp(type, "message") != 0) entry.macType = entry.creator = ZPMakeFourCC("????");
    }
    // Codes given in the header win over whatever the lookups found, which is why they are applied
    // after the fallbacks.
    if (macType) entry.macType = macType;
    if (creator) entry.creator = creator;

    if (name.empty() && d) {
        // The counter belongs to the decoder, so numbers run on across the nameless parts of one
        // message. The first gets 0: with an extension of ".gif" it becomes "Attach0.gif", the
        // next one "Attach1.gif".
        uint32_t number = d->unnamedCount++;
        char made[64];
        snprintf(made, sizeof made, "Attach%ld%s", long(number), found ? entry.extension : "");
        name = made;
        // Applies to the first nameless part only, and comes after the header codes, so it
        // replaces an x-mac-creator value as well.
        if (number == 0 && strcmp(typeText, "text/html") == 0 && MIMEInServerAtLeast(d, 10, 1))
            entry.creator = ZPMakeFourCC("MGIS");
    }
    if (name.find('.') == std::string::npos && name.size() == 32) name.resize(31);
    // Path separators, found character by character in the name's own character set.
    char safe[256];
    // Cuts the name to 255 bytes. From here on the block list, the scan and the attachment work
    // from this cleaned copy, not from name.
    snprintf(safe, sizeof safe, "%s", name.c_str());
    for (const char* sep : {"/", "\\"}) {
        char* at = safe;
        // A plain byte search would go wrong in character sets such as Shift-JIS, where 0x5C can
        // be the second byte of a character. Each search resumes just past the replaced separator,
        // which is a character boundary.
        while (const char* hit = StrChrCP(at, sep[0], nameCS)) {
            // The hit is a pointer to const, so its offset is used to get a writable pointer into
            // the same buffer.
            char* p = safe + (hit - safe);
            *p = '_';
            at = p + 1;
        }
    }

    // The blocked-attachments list.
    int why = MIMEInConfig().attachmentBlocked ? MIMEInConfig().attachmentBlocked(safe, entry.macType, entry.creator) : 0;
    // Any nonzero answer blocks the part. The value 2 only changes the log line, which then shows
    // the type and creator codes too.
    if (why) {
        if (why == 2) {
            char t[5], c[5];
            for (int i = 0; i < 4; i++) {
                t[i] = entry.macType ? char(entry.macType >> (24 - 8 * i)) : '?';
                c[i] = entry.creator ? char(entry.creator >> (24 - 8 * i)) : '?';
            }
            t[4] = c[4] = 0;
            Log(1, "Attachment %s (%.4s:%.4s) found in block list", LogEscapeText(safe, 255).c_str(), t, c);
        } else {
            Log(1, "Attachment %s found in block list", LogEscapeText(safe, 255).c_str());
        }
        std::string notice = MIMEInConfig().blockedNotice ? MIMEInConfig().blockedNotice(safe) : std::string();
        const char* replacement = MIMEInConfig().blockedName ? MIMEInConfig().blockedName() : "BlockedAtt.txt";
        (void)MakeTextAttachment(this, replacement, nameCS, notice.data(), notice.size());
        // The notice is already complete, so created stays unset and the destructor has nothing to
        // end. Decoder discards the part's own bytes from here on, including the chunk that
        // triggered this call.
        blocked = 1;
        return 0;
    }

    // The scan of incoming attachments.
    if (MIMEInConfig().scanIncoming && MIMEInConfig().scanIncoming() && ScanClientInstalled()) {
        sendCount = 0;
        int32_t r = ScanClientStreamStart(ScanClientInstalled()->client, safe, "ScanOnly:1;;;", &scanStream);
        if (r != 0) {
            // Null marks the scan as not running, so neither the sends nor the finish in Decoder
            // touch the stream.
            scanStream = nullptr;
            if (const char* what = ScanStartError(r))
                Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: %s, attachment %s", what,
                    LogEscapeText(safe, 255).c_str());
            else
                Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d, attachment %s", int(r),
                    LogEscapeText(safe, 255).c_str());
        }
    }

    tAttachFileInfo info;
    memset(&info, 0, sizeof info);
    info.fileType = entry.macType;
    info.creator = entry.creator;
    MakeSafeFileNameP(safe, info.name, sizeof info.name, nameCS);
    info.created = info.modified = NowSince1904();
    char longName[64];
    MakeSafeFileName(safe, longName, sizeof longName, nameCS);
    // Servers below this version get the short name taken from the record, later ones the longer
    // form.
    bool shortNames = d && d->Conn && d->Conn->GetServerVersion() < 10292;
    char shortName[24];
    // The record's name starts with a length byte and need not end in a NUL, so it is copied and
    // terminated before it can be used as a C string.
    memcpy(shortName, info.name + 1, info.name[0]);
    shortName[info.name[0]] = 0;
    if (!d || d->CreateAttachment(shortNames ? shortName : longName, &info, entry.iconId, nameCS) != 0) {
        Log(0, "Attachment creation failed");
        // Both flags are set on the decoder, so the failure concerns the whole message and not
        // just this part. A missing decoder takes the same exit without them.
        if (d) d->Refused = d->Fatal = 1;
        CloseScan();
        return 1;
    }
    // Set only once the attachment exists, since Decoder and the destructor take it as permission
    // to call EndAttachment. The resource fork is then ended empty, as the part's bytes all go to
    // the data fork.
    created = 1;
    d->attachmentCount++;
    (void)BufferData(kResourceFork, nullptr, 0);
    return 0;
}

// Returns false only when a send failed, and the stream is closed by then. No stream or an empty
// buffer counts as success.
bool CMPDAttachment::FlushScanBuffer() {
    if (!scanStream || sendCount == 0) return true;
    int32_t r = ScanClientStreamSendBytes(scanStream, sendBuffer, sendCount);
    // Cleared before the result is looked at, so the same bytes are not sent twice.
    sendCount = 0;
    if (r == 0) return true;
    if (r == 1) Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter sending bytes");
    else if (r == 2) Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Socket communications error sending bytes");
    else Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d sending bytes", int(r));
    CloseScan();
    return false;
}

// Gathers small chunks so that the engine gets fewer, larger sends. The caller must have checked
// that scanStream is set.
void CMPDAttachment::SendScanBytes(const void* data, uint64_t length) {
    // Flushing first keeps the bytes in order. Afterwards sendCount is 0, so a chunk of up to
    // kSendBuffer bytes fits. If the flush fails the stream is gone and the chunk is not sent.
    if (sendCount + length > kSendBuffer && !FlushScanBuffer()) return;
    if (length <= kSendBuffer) {
        memcpy(sendBuffer + sendCount, data, length);
        sendCount += length;
        return;
    }
    // A chunk larger than the buffer goes out directly. The test above has already flushed
    // everything that came before it.
    int32_t r = ScanClientStreamSendBytes(scanStream, data, length);
    if (r != 0) {
        Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d sending bytes", int(r));
        CloseScan();
    }
}

// Needs a decoder. That holds because a scan stream outlives SetUp only when CreateAttachment
// succeeded, which requires one.
void CMPDAttachment::ReplaceInfected(const char* fileText, const char* virusText) {
    std::string file = Trimmed(fileText), virus = Trimmed(virusText);
    CIMMIMEIn* d = decoder;
    char text[1024];
    // The limits on both names keep the text whole: 31 + 255 + 21 + 700 is 1007 characters, below
    // the buffer's 1024. The header further down has its own, slightly lower limit for the virus
    // name.
    snprintf(text, sizeof text, "AntiVirus.Symantec: Attachment %.255s infected with virus %.700s", file.c_str(),
             virus.c_str());
    Log(1, "%s", LogEscapeText(text, 1023).c_str());
    SendEventRecord(d->PeerName, d->PeerName, d->EnvelopeSender, "Virus", text);
    char header[1100];
    snprintf(header, sizeof header, "X-MG-VirusDetected: AntiVirus.Symantec: Attachment %.255s infected with virus %.690s",
             file.c_str(), virus.c_str());
    d->ProcessHeaderField(header);
    d->HeaderLine(header, strlen(header));
    std::string pattern = MIMEInConfig().virusNotice ? MIMEInConfig().virusNotice() : std::string();
    // An unset hook and an empty pattern both lead to the built-in text.
    if (pattern.empty()) pattern = kDefaultVirusNotice;
    char notice[1025];
    // In the pattern ^1 is the file and ^2 the virus, whatever order they appear in. The built-in
    // text uses ^2 first.
    CaretSPrintf(notice, sizeof notice, pattern.c_str(), file.c_str(), virus.c_str());
    // The stored bytes go: the data fork is ended and the attachment taken back out.
    (void)BufferData(kDataFork, nullptr, 0);
    (void)d->EndAttachment();
    // Stops Decoder and the destructor from ending the same attachment again.
    ended = 1;
    // Takes back the count from SetUp. MakeTextAttachment adds one for the notice, so the total
    // stays the same when the notice is created. The test keeps the count from dropping below
    // zero.
    if (d->attachmentCount) d->attachmentCount--;
    (void)d->RemoveLastAttachment();
    const char* replacement = MIMEInConfig().blockedName ? MIMEInConfig().blockedName() : "BlockedAtt.txt";
    (void)MakeTextAttachment(this, replacement, uint16_t(d->MsgInfo.CharSet), notice, strlen(notice));
    d->SetIconID(23065);
}

// Returns true only after ReplaceInfected has run, which has then ended the attachment itself. On
// false the attachment is still open and Decoder has to end it.
bool CMPDAttachment::FinishScan() {
    // The last buffered bytes must go out before the finish. If that fails the stream is already
    // closed, and 10 leads to the scanning-error case below without a finish call.
    int32_t r = FlushScanBuffer() ? 0 : 10;
    tScanResult* result = nullptr;
    if (r == 0 && scanStream) {
        r = ScanClientStreamFinish(scanStream, 0, &result);
        // The finish ends and frees the stream.
        scanStream = nullptr;
    }
    CloseScan();
    switch (r) {
        case 0: return false;
        case 4: Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter stream finish"); return false;
        case 5: Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Failed to receive repaired file"); return false;
        case 6: Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Memory allocation error stream finish"); return false;
        case 7: Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: FAIL_FILE_ACCESS stream finish"); return false;
        case 10: Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: ERROR_SCANNING_FILE stream finish"); return false;
        case -3: Log(1, "CMPDAttachment::Decoder: AntiVirus.Symantec: File is infected, no repair possible"); break;
        case -1: Log(1, "CMPDAttachment::Decoder: AntiVirus.Symantec: File is infected, repair successful"); break;
        default:
            Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Unknown error %d stream finish", int(r));
            return false;
    }
    // Infected (whether or not the engine could repair its own copy): the bytes already stored are
    // the infected ones, so the attachment is replaced by the notice.
    int32_t count = 0;
    // An infected answer without a result object is treated as zero violations, and the names are
    // filled in further down.
    int32_t e = result ? ScanClientGetViolationCount(result, &count) : 0;
    char file[256] = "", virus[256] = "";
    if (e != 0) {
        Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Error getting scan results: %d", int(e));
        ScanClientFreeResult(result);
        if (decoder) decoder->Refused = decoder->Fatal = 1;
        return false;
    }
    for (int32_t i = 0; i < count; i++) {
        // The size goes in as the room available, less one byte for the NUL, and comes back as the
        // length used to terminate the text. It therefore has to be set again before each call.
        uint32_t size = sizeof file - 1;
        int32_t v = ScanClientGetViolation(result, i, 0, file, &size);
        if (v == 0) {
            file[size < sizeof file ? size : sizeof file - 1] = 0;
            size = sizeof virus - 1;
            v = ScanClientGetViolation(result, i, 1, virus, &size);
            if (v == 0) virus[size < sizeof virus ? size : sizeof virus - 1] = 0;
        }
        if (v == 1) Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Invalid parameter get problem");
        else if (v == 5) Log(0, "CMPDAttachment::Decoder: AntiVirus.Symantec: Out of range parameter get problem");
    }
    ScanClientFreeResult(result);
    // An engine that names nothing still found the file infected: the notice names the part. One
    // that names no file (or "-", as an ICAP server that never saw the name does) gets the
    // part's own name, so the notice tells which attachment was removed.
    const char* own = headers && headers->GetFileName() ? headers->GetFileName() : "";
    if (!file[0] && !virus[0]) {
        snprintf(file, sizeof file, "%s", own);
        snprintf(virus, sizeof virus, "%s", "unknown");
    } else if ((!file[0] || strcmp(file, "-") == 0) && own[0]) {
        // With file "-", virus "X" and a part named "a.doc", the notice speaks of "a.doc". Without
        // a part name the "-" stays.
        snprintf(file, sizeof file, "%s", own);
    }
    ReplaceInfected(file, virus);
    return true;
}

// Takes the part's bytes in any number of chunks, and a null pointer marks the end. A chunk of
// length zero that is not null is ignored and does not end the part. With appleDoubleData set,
// SetUp is skipped and the bytes go straight to BufferData.
int32_t CMPDAttachment::Decoder(const void* data, uint64_t length) {
    if (ended) return 0;
    // This also runs when the very first call is the null one, so an empty part still gets its
    // attachment.
    if (!started && !appleDoubleData) {
        if (SetUp()) {
            ended = 1;
            return 0;
        }
    }
    if (blocked) {
        if (!data) ended = 1;
        return 0;
    }
    if (!created && !appleDoubleData) return 0;
    if (data) {
        if (!length) return 0;
        if (scanStream) SendScanBytes(data, length);
        return BufferData(kDataFork, data, length);
    }
    // The scan is finished before the data fork is ended, because an infected attachment has to be
    // ended and removed by ReplaceInfected. In that case nothing is left to do here.
    if (scanStream && FinishScan()) return 0;
    ended = 1;
    int32_t r = BufferData(kDataFork, nullptr, 0);
    if (decoder && created) (void)decoder->EndAttachment();
    return r;
}

// ---- CMPDBinHexAttachment ----

CMPDBinHexAttachment::CMPDBinHexAttachment(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDBinHexAttachment"); }

// The attachment is ended here and not when the data ends, and only if the base class reported
// that it was created.
CMPDBinHexAttachment::~CMPDBinHexAttachment() {
    Log(5, "~CMPDBinHexAttachment");
    if (created && decoder) decoder->EndAttachment();
}

// Passes the call on unchanged and remembers success, which is a result of 0, for the destructor.
int32_t CMPDBinHexAttachment::Attachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) {
    int32_t r = CMIMEPartDecoder::Attachment(fileName, info, iconId, nameCP);
    created = r == 0;
    return r;
}
