// The inbound decoder's header processing: each complete header line turned into the message's
// sender, recipients, subject, date, priority, thread and message ids, receipts and form data.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/crc.h"
#include "mime/content_headers.h"
#include "mime/imrfcd.h"
#include "mime/inet_date.h"
#include "mime/mime_util.h"
#include "mime/name_trans.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

// The stored length lets ClassifyHeader compare sizes before it compares text.
struct HdrNameEntry {
    const char* name;
    size_t length;
    int32_t kind;
};

// Ordered by name length.
const HdrNameEntry kHdrNameTable[] = {
    {"To", 2, kHdrTo},
    {"Cc", 2, kHdrCc},
    {"Date", 4, kHdrDate},
    {"From", 4, kHdrFrom},
    {"Subject", 7, kHdrSubject},
    {"Reply-To", 8, kHdrReplyTo},
    {"Received", 8, kHdrReceived},
    {"Priority", 8, kHdrPriority},
    {"Resent-To", 9, kHdrResentTo},
    {"Resent-Cc", 9, kHdrResentCc},
    {"Message-ID", 10, kHdrMessageID},
    {"References", 10, kHdrReferences},
    {"Newsgroups", 10, kHdrNewsgroups},
    {"Precedence", 10, kHdrPrecedence},
    {"X-Priority", 10, kHdrXPriority},
    {"Resent-From", 11, kHdrResentFrom},
    {"In-Reply-To", 11, kHdrInReplyTo},
    {"Sensitivity", 11, kHdrSensitivity},
    {"X-MG-SiteID", 11, kHdrMGSiteID},
    {"X-MG-Receipt", 12, kHdrMGReceipt},
    {"X-MG-Icon-ID", 12, kHdrMGIconID},
    {"X-MG-Form-ID", 12, kHdrMGFormID},
    {"X-MG-Options", 12, kHdrMGOptions},
    {"X-MG-Server-TZ", 14, kHdrMGServerTZ},
    {"X-MG-Form-Data", 14, kHdrMGFormData},
    {"X-MG-Thread-ID", 14, kHdrMGThreadID},
    {"Resent-Reply-To", 15, kHdrResentReplyTo},
    {"X-MG-Sensitivity", 16, kHdrSensitivity},
    {"X-MSMail-Priority", 17, kHdrMSMailPriority},
    {"X-MG-AutoForward-By", 19, kHdrForward},
    {"X-MG-Forwarded-From", 19, kHdrForward},
    {"X-MG-MachineGenerated", 21, kHdrMGMachineGenerated},
    {"Disposition-Notification-To", 27, kHdrDispositionTo},
};

// Indexed by the priority number SetPriority receives, so the order must follow the values 0 to 3.
const char* const kHdrPriorityNames[] = {"Normal", "Urgent", "Bulk", "Junk"};

// Copies at most size - 1 bytes and terminates.
void HdrCopy(char* dst, size_t size, const char* src) {
    // Works like a bounded strcpy that accepts a null source, which gives an empty string. The cut
    // is by bytes and may fall inside a multibyte character.
    if (!size) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memmove(dst, src, n);
    dst[n] = 0;
}

// Client text for a log line.
std::string HdrEsc(const char* text) { return LogEscapeText(text ? text : "", 300); }

// The next entry of an address list: entries end at ',' or ';' outside quotes, comments and angle
// brackets; trimmed, tabs made blanks; empty entries skipped. False at the end.
bool HdrNextEntry(const char** cursor, std::string* entry) {
    const char* p = *cursor;
    for (;;) {
        if (!*p) {
            *cursor = p;
            return false;
        }
        const char* start = p;
        bool quoted = false;
        int depth = 0, angle = 0;
        for (; *p; p++) {
            char c = *p;
            // The p[1] test keeps a backslash at the very end from stepping over the terminator.
            if ((quoted || depth) && c == '\\' && p[1]) {
                p++;
                continue;
            }
            if (quoted) {
                if (c == '"') quoted = false;
            } else if (c == '"' && !depth) {
                quoted = true;
            } else if (c == '(') {
                depth++;
            } else if (c == ')' && depth) {
                depth--;
            } else if (c == '<' && !depth) {
                angle++;
            } else if (c == '>' && !depth && angle) {
                angle--;
            } else if ((c == ',' || c == ';') && !depth && !angle) {
                break;
            }
        }
        entry->assign(start, size_t(p - start));
        // Steps over the separator, but stays on the terminating NUL so that the next round ends.
        if (*p) p++;
        for (char& c : *entry)
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        size_t b = entry->find_first_not_of(' ');
        // p already stands behind the empty entry, so the loop goes on with the next one. This is
        // why doubled or trailing commas, such as those the comma rule adds, do no harm.
        if (b == std::string::npos) continue;
        size_t e = entry->find_last_not_of(' ');
        *entry = entry->substr(b, e - b + 1);
        *cursor = p;
        return true;
    }
}

bool HdrValidUTF8(const char* s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        if (*p < 0x80) {
            p++;
            continue;
        }
        // The lead byte tells how many continuation bytes follow: 1, 2 or 3. A stray continuation
        // byte or any other value gives -1.
        int n = (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        // C0 and C1 could only begin overlong forms of ASCII characters, so they are turned down.
        if (n < 0 || (n == 1 && *p < 0xC2)) return false;
        // The terminating NUL is no continuation byte, so a sequence cut off at the end fails here
        // and nothing behind the string is read. A lone E9, an accented e in code page 1252, fails
        // when an ASCII letter follows.
        for (int i = 1; i <= n; i++)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// The first token of a value (split at blanks, commas and line ends) as a decimal number.
bool HdrFirstNumber(const char* value, long* out) {
    while (*value == ' ' || *value == '\t' || *value == ',' || *value == '\r' || *value == '\n') value++;
    // False means that the value is empty. Text that does not begin with a number still returns
    // true, with 0 from strtol.
    if (!*value) return false;
    *out = strtol(value, nullptr, 10);
    return true;
}

// n hexadecimal digits; false when one is missing.
bool HdrReadHex(const char* p, int n, uint32_t* out) {
    // The terminator is not a hexadecimal digit, so a short string ends the loop without reading
    // past it. The result is written only when all digits were found. Eight digits fill the 32
    // bits exactly.
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        char c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return true;
}

// An id of this product's own long form: "mg." and the '@' at least 34 characters after its start.
bool HdrOwnFormID(const char* id) {
    // Tells the product's own ids from foreign ones, whose thread number is made from a checksum.
    if (strncmp(id, "mg.", 3) != 0) return false;
    const char* at = strchr(id, '@');
    return at && at - id >= 34;
}

// The thread site and number of an own-form id ("mg." and 16 characters skipped).
bool HdrReadOwnThread(const char* id, uint32_t* site, uint32_t* number) {
    // The site takes offsets 19 to 26 and the number 27 to 34. The caller must have checked the id
    // with HdrOwnFormID, which makes the skip stay within the string. With the '@' at exactly 34
    // the last digit is missing and the read fails.
    const char* p = id + 3 + 16;
    return HdrReadHex(p, 8, site) && HdrReadHex(p + 8, 8, number);
}

std::string HdrLower(std::string s) {
    // The cast matters for 8-bit text: tolower is undefined for negative char values other than
    // EOF.
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value's first word, trimmed, for the priority and flag headers.
std::string HdrFirstWord(const char* value) {
    // A comment or list mark also ends the word, so "urgent (today)" gives "urgent". A blank value
    // gives an empty string, which the callers treat as an unknown word.
    std::string v = value;
    size_t b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = v.find_first_of(" \t\r\n(;,", b);
    return v.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The value's blank-separated words, in lower case, for the headers that list flags.
std::vector<std::string> HdrLowerWords(const char* value) {
    std::vector<std::string> words;
    const std::string v = value;
    size_t pos = 0;
    while ((pos = v.find_first_not_of(" \t\r\n", pos)) != std::string::npos) {
        size_t end = v.find_first_of(" \t\r\n", pos);
        words.push_back(HdrLower(v.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
        // At the last word pos becomes npos, and the search in the loop condition then finds
        // nothing and ends the loop.
        pos = end;
    }
    return words;
}

}  // namespace

// Returns the kind of a header from its name, ignoring case and blanks before the colon: "Subject
// :" has a name length of 7 and matches. A line without a colon, or with a name not in the table,
// gives kHdrNone.
int32_t ClassifyHeader(const char* text) {
    if (!text) return kHdrNone;
    const char* colon = strchr(text, ':');
    if (!colon) return kHdrNone;
    size_t n = size_t(colon - text);
    while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) n--;
    for (const HdrNameEntry& h : kHdrNameTable) {
        // Relies on the table's order by length: once an entry is longer than the name, no later
        // one can match. A new entry must be inserted at its length, or it may not be reached.
        if (h.length > n) break;
        if (h.length == n && strncasecmp(text, h.name, n) == 0) return h.kind;
    }
    return kHdrNone;
}

// Checks the characters of a group name and the place of its first dot. "comp.lang" passes,
// ".lang" and "comp." fail, and a name without a dot is accepted.
bool IsNewsgroupName(const char* text) {
    if (!text || !*text) return false;
    static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_+&";
    for (const char* p = text; *p; p++)
        if (!strchr(kAllowed, *p)) return false;
    const char* dot = strchr(text, '.');
    if (!dot) return true;
    return dot != text && dot[1] != 0;
}

// Which "X-MG-" headers set stored fields: honoured only from senders who may set them.
bool CIMRFCd::TrustedSender() const { return Authenticated || AuthCanRelay || XMGPMode; }

// The way of a name found in a header depends on ReqID. With 0 it goes to Name at once. Otherwise
// it is kept in the recipient list, marked as matched, and EndHeaderSection hands it on after the
// header is closed.
void CIMRFCd::AddFoundName(tResolvedName* name) {
    if (ReqID != 0) {
        tIMRFCdRecipient e{};
        e.Matched = 1;
        e.name = *name;
        if (AddListRecipient(&e)) Log(1, "Out of memory keeping a recipient");
        return;
    }
    Name(name);
}

// Date: the message's date, when it reads as one the records can hold.
void CIMRFCd::ProcessDate(const char* value) {
    Log(4, "Processing Date header..");
    ZPSeconds t;
    // The date field has 32 bits, so times before zero or beyond UINT32_MAX are turned down rather
    // than wrapped. DateSeen then stays clear and EndHeaderSection supplies the current time.
    if (!ParseInetDate(value, kZPTZUTC, &t) || t < 0 || t > ZPSeconds(UINT32_MAX)) {
        Log(4, "Date header \"%s\" not understood", HdrEsc(value).c_str());
        return;
    }
    MsgInfo.Date = uint32_t(t);
    DateSeen = 1;
    MarkChanged();
}

// The importance headers (Priority, Precedence, X-Priority, X-MSMail-Priority, Sensitivity): the
// priority or sensitivity bits of the message's flags. False for any other kind.
bool CIMRFCd::ProcessImportanceHeader(int32_t kind, const char* value) {
    // Each header overwrites the bits set by an earlier one, so the last of several priority
    // headers decides. An unknown word counts as 0 and thus resets the field.
    switch (kind) {
        case kHdrPriority: {
            Log(4, "Processing Priority header..");
            std::string v = HdrLower(HdrFirstWord(value));
            // "Urgent" maps to 1 and "non-urgent" to 2; any other word, "normal" included, is 0.
            SetPriority(v == "urgent" ? 1 : v == "non-urgent" ? 2 : 0, value, false);
            return true;
        }
        case kHdrPrecedence: {
            Log(4, "Processing Precedence header..");
            std::string v = HdrLower(HdrFirstWord(value));
            int p = v == "special-delivery" ? 1 : v == "list" || v == "bulk" ? 2 : v == "junk" ? 3 : 0;
            SetPriority(p, value, true);
            return true;
        }
        case kHdrXPriority: {
            Log(4, "Processing X-Priority header..");
            // strtol stops at the first character that is no digit, so "1 (Highest)" reads as 1
            // and gives priority 1. A 3 or text without a number gives 0.
            long n = strtol(value, nullptr, 10);
            SetPriority(n == 1 || n == 2 ? 1 : n == 4 || n == 5 ? 2 : 0, value, false);
            return true;
        }
        case kHdrMSMailPriority: {
            Log(4, "Processing X-MSMail-Priority header..");
            std::string v = HdrLower(HdrFirstWord(value));
            SetPriority(v == "high" ? 1 : v == "low" ? 2 : 0, value, false);
            return true;
        }
        case kHdrSensitivity: {
            Log(4, "Processing Sensitivity header..");
            std::string v = HdrLower(HdrFirstWord(value));
            int s = v == "company" ? 3 : v == "private" ? 2 : v == "personal" ? 1 : 0;
            // The sensitivity occupies bits 2 to 4, which are cleared first: "private" is 2 and
            // stores 0x08. The other flags keep their values.
            MsgInfo.Flags = uint16_t((MsgInfo.Flags & ~0x001C) | (s << 2));
            MarkChanged();
            return true;
        }
        default: return false;
    }
}

// X-MG-Receipt: the receipts the sender asks for, as flags of the message.
void CIMRFCd::ProcessMGReceipt(const char* value) {
    Log(4, "Processing MG Receipt header..");
    // The words add up, so "on-delivery verbose" sets 0x0002 and 0x4000. Bits set earlier are not
    // cleared, and an unknown word is only logged.
    for (const std::string& t : HdrLowerWords(value)) {
        if (t == "on-delivery") MsgInfo.Flags |= 0x0002;
        else if (t == "on-read") MsgInfo.Flags |= 0x0001;
        else if (t == "on-route") MsgInfo.Flags |= 0x8000;
        else if (t == "verbose") MsgInfo.Flags |= 0x4000;
        else if (t == "remote-only") MsgInfo.Flags |= 0x2000;
        else Log(4, "Unprocessed X-MG-Receipt tag: %s", HdrEsc(t.c_str()).c_str());
    }
    MarkChanged();
}

// X-MG-Options: the delivery options, as flags of the message.
void CIMRFCd::ProcessMGOptions(const char* value) {
    Log(4, "Processing MG Options header..");
    // Adds to the flags like the receipt words. 0x1000 is also the bit ProcessNewsgroups sets for
    // news articles.
    for (const std::string& t : HdrLowerWords(value)) {
        if (t == "suppress-ndn") MsgInfo.Flags |= 0x1000;
        else if (t == "return-content") MsgInfo.Flags |= 0x0800;
        else Log(4, "Unprocessed X-MG-Options tag: %s", HdrEsc(t.c_str()).c_str());
    }
    MarkChanged();
}

// The product's own "X-MG-" headers, which set stored fields of the item (the caller has checked
// that the sender may set them). False for any other kind.
bool CIMRFCd::ProcessMGHeader(int32_t kind, const char* value) {
    // True means that the kind belongs here, even if its value was unusable and nothing was
    // stored. The caller would otherwise log the header as unprocessed.
    switch (kind) {
        case kHdrMGSiteID: {
            Log(4, "Processing MG SiteID header..");
            long n;
            if (!HdrFirstNumber(value, &n)) return true;
            MsgInfo.SiteID = uint32_t(n);
            // The ids of an item that already exists have to be updated separately; before that
            // the summary alone holds the value.
            if (ItemCreated) IdsChanged = 1;
            return true;
        }
        case kHdrMGReceipt:
            ProcessMGReceipt(value);
            return true;
        case kHdrMGIconID: {
            Log(4, "Processing MG Icon ID header..");
            long n;
            if (!HdrFirstNumber(value, &n)) return true;
            MsgInfo.IconID = int16_t(n);
            if (ItemCreated) IdsChanged = 1;
            return true;
        }
        case kHdrMGFormID: {
            Log(4, "Processing MG Form ID header..");
            long n;
            if (!HdrFirstNumber(value, &n)) return true;
            // These two forms are noted in CalendarForm and leave the FormID as it was.
            if (n == 161 || n == 163) {
                CalendarForm = 1;
            } else {
                MsgInfo.FormID = int16_t(n);
                if (ItemCreated) IdsChanged = 1;
            }
            return true;
        }
        case kHdrMGServerTZ: {
            Log(4, "Processing Sending Server Timzone..");
            long n;
            // For a calendar form the time zone is ignored. This takes effect only if the form id
            // header came before this one.
            if (CalendarForm || !HdrFirstNumber(value, &n)) return true;
            MsgInfo.SenderTZ = int32_t(n);
            MarkChanged();
            return true;
        }
        case kHdrMGOptions:
            ProcessMGOptions(value);
            return true;
        case kHdrMGFormData:
            Log(4, "Processing MG Form Data header..");
            ProcessFormData(value);
            return true;
        case kHdrMGMachineGenerated:
            Log(4, "Processing MG MachineGenerated header..");
            // The comparison is case-sensitive, unlike the flag words of the other headers: "True"
            // is logged and sets nothing.
            if (HdrFirstWord(value) == "true") {
                MsgInfo.Flags |= 0x0400;
                MarkChanged();
            } else {
                Log(4, "Unprocessed X-MG-MachineGenerated value: %s", HdrEsc(value).c_str());
            }
            return true;
        case kHdrMGThreadID:
            Log(4, "Processing X-MG-Thread-ID header..");
            ProcessThreadID(value);
            return true;
        default: return false;
    }
}

// Splits one unfolded header into kind and value and passes it to the method for that kind.
// FinishHeader calls it once per complete header. CurrentHeaderKind keeps the kind for those that
// were handled and is 0 for those left as text.
void CIMRFCd::ProcessHeaderField(const char* text) {
    if (!text) return;
    int32_t kind = ClassifyHeader(text);
    CurrentHeaderKind = kind;
    const char* colon = strchr(text, ':');
    const char* value = colon ? colon + 1 : "";
    while (*value == ' ' || *value == '\t') value++;

    // The kinds that set stored fields or forwarding names are taken only from a sender who is
    // authenticated, may relay, or uses XMGP mode. From others the header has no effect beyond the
    // message text.
    switch (kind) {
        case kHdrMGSiteID: case kHdrMGReceipt: case kHdrMGIconID: case kHdrMGFormID: case kHdrMGServerTZ:
        case kHdrMGOptions: case kHdrMGFormData: case kHdrMGThreadID: case kHdrForward:
            if (!TrustedSender()) {
                Log(4, "Header kept as text (the sender may not set stored fields): %.60s", HdrEsc(text).c_str());
                CurrentHeaderKind = 0;
                return;
            }
            break;
        default: break;
    }

    switch (kind) {
        case kHdrDate:
            ProcessDate(value);
            return;
        case kHdrSubject:
            Log(4, "Processing Subject header..");
            ProcessSubject(value);
            return;
        case kHdrFrom:
            Log(4, "Processing From header..");
            ProcessFrom(value, false);
            return;
        case kHdrReplyTo:
            Log(4, "Processing Reply-To header..");
            ProcessFrom(value, true);
            return;
        case kHdrTo: case kHdrCc: case kHdrForward:
            Log(4, "Processing %s header..", kind == kHdrTo ? "To:" : kind == kHdrCc ? "Cc:" : "fwd");
            ProcessAddressHeader(kind, value, text);
            return;
        case kHdrMessageID:
            Log(4, "Processing Message-ID header..");
            ProcessMessageID(value);
            return;
        case kHdrInReplyTo:
            Log(4, "Processing In-Reply-To header..");
            ProcessInReplyTo(value);
            return;
        case kHdrReferences:
            Log(4, "Processing References header..");
            ProcessReferences(value);
            return;
        case kHdrNewsgroups:
            Log(4, "Processing Newsgroups header..");
            ProcessNewsgroups(value);
            return;
        case kHdrReceived:
            Log(4, "Counting Received header..");
            // The counter moves only when ReqID is 0. With a limit of 30 the 31st Received header
            // discards the message, and Line then ignores the rest; this breaks mail loops.
            if (ReqID == 0 && ++ReceivedCount > MaxReceived) {
                Log(4, "Received header count exceeds limit, discarding message...");
                Discard = 1;
            }
            return;
        case kHdrDispositionTo:
            Log(4, "Processing Disposition-Notification-To header..");
            ProcessDispositionTo(value);
            return;
        default:
            // Both methods return false for a kind that is not theirs, so a header reaches the log
            // line below only if neither knows it.
            if (ProcessImportanceHeader(kind, value) || ProcessMGHeader(kind, value)) return;
            Log(4, "Unprocessed header: %s", HdrEsc(text).c_str());
            CurrentHeaderKind = 0;
            return;
    }
}

void CIMRFCd::SetPriority(int priority, const char* value, bool precedence) {
    // The priority sits in bits 5 to 7, cleared before the new value goes in: priority 2 stores
    // 0x40.
    MsgInfo.Flags = uint16_t((MsgInfo.Flags & ~0x00E0) | (priority << 5));
    Log(4, precedence ? "Assigned precedence \"%s\" to MG priority %s" : "Assigned priority \"%s\" to MG priority %s",
        HdrEsc(value).c_str(), kHdrPriorityNames[priority & 3]);
    MarkChanged();
}

// Decodes the subject, settles the character set it came in, and stores it in the message's own.
// Text that needs no conversion is copied and cut to the field; the rest goes through the charset
// converter.
void CIMRFCd::ProcessSubject(const char* value) {
    // The encoded words are decoded from the whole value, not from the part of it that fits the
    // subject field: a long subject sent as many encoded words still fills the field.
    std::string work(value ? value : "");
    // RFC2047Decode works in place on a buffer whose size counts the terminator. The decoded text
    // can be shorter than the string object, so its length is taken from the C string afterwards.
    work.push_back('\0');
    uint16_t cp = 0;
    RFC2047Decode(work.data(), work.size(), &cp);
    uint16_t target = MsgInfo.CharSet;
    // A cp of 0 means that no encoded word named a character set. Text that is valid UTF-8 already
    // fits the target and is not converted.
    if (cp == 0 && target == kCPUTF8 && !HdrValidUTF8(work.c_str())) {
        // 8-bit text without a charset: read in the default header character set.
        cp = DefaultHeaderCharset != 20005 && IsValidCodePage(DefaultHeaderCharset) ? DefaultHeaderCharset : 1252;
    }
    if (cp && cp != target) {
        CharsetConvertString(work.c_str(), cp, MsgInfo.Subject, sizeof MsgInfo.Subject, target, kLineEndNone);
        SubjectConverted = 1;
    } else {
        // Cut where a character begins.
        size_t n = strlen(work.c_str());
        // The field also needs its terminator, so a text of exactly the field's size is cut as
        // well.
        if (n >= sizeof MsgInfo.Subject) {
            n = sizeof MsgInfo.Subject - 1;
            // Steps back while the first byte left out is a continuation byte. If the cut falls
            // between C3 and A9, n moves down by one and the whole character is dropped, not half
            // of it.
            if (target == kCPUTF8)
                while (n > 0 && (uint8_t(work[n]) & 0xC0) == 0x80) n--;
        }
        memcpy(MsgInfo.Subject, work.data(), n);
        MsgInfo.Subject[n] = 0;
    }
    SubjectChanged = 1;
}

// Serves both From and Reply-To. The first From address becomes the sender and further ones become
// forward names. A Reply-To address takes over as the sender, and a differing From address is kept
// as a forward name. The outcome depends on FromSeen and HaveReplyTo, so the two headers may come
// in either order.
void CIMRFCd::ProcessFrom(const char* value, bool replyTo) {
    std::string copy = value;
    const char* cursor = copy.c_str();
    std::string entry;
    while (HdrNextEntry(&cursor, &entry)) {
        char address[1024], decoded[1024];
        // An entry that gives no address is passed over, and the rest of the list is still read.
        if (!NormalizeAddress(entry.c_str(), address, sizeof address, nullptr, 0) || !address[0]) continue;
        Log(4, replyTo ? "Found address \"%s\" in Reply-To header" : "Found address \"%s\" in From header",
            HdrEsc(address).c_str());
        // The longest address accepted has 128 characters; a longer one is skipped, not cut, since
        // a cut address would be a different one.
        if (strlen(address) >= 129) {
            Log(4, "Address %s could not be processed (length is invalid)", HdrEsc(address).c_str());
            continue;
        }
        ZPTaskYield();
        // The display form of the entry in the message's character set.
        HdrCopy(decoded, sizeof decoded, entry.c_str());
        uint16_t cp = 0;
        // The text is converted only if an encoded word named a character set other than the
        // message's.
        if (RFC2047Decode(decoded, sizeof decoded, &cp) && cp && cp != MsgInfo.CharSet) {
            char converted[1024];
            CharsetConvertString(decoded, cp, converted, sizeof converted, MsgInfo.CharSet, kLineEndNone);
            HdrCopy(decoded, sizeof decoded, converted);
        } else if (!cp && MsgInfo.CharSet == kCPUTF8 && !HdrValidUTF8(decoded)) {
            // Raw 8-bit text of unknown character set cannot be stored in a UTF-8 message, so the
            // bare address replaces the display form.
            HdrCopy(decoded, sizeof decoded, address);
        }
        // Worked out again for each entry, because the entry before may have changed the sender.
        char senderClean[256] = {0};
        NormalizeAddress(MsgInfo.Sender.fullAddress, senderClean, sizeof senderClean, nullptr, 0);
        auto forward = [&](const char* alias, const char* logFormat) {
            tResolvedName fwd{};
            // The same name type that the forward headers get in ProcessAddressHeader.
            fwd.nameType = 5;
            HdrCopy(fwd.fullAddress, sizeof fwd.fullAddress, alias);
            Log(4, logFormat, HdrEsc(alias).c_str());
            AddFoundName(&fwd);
        };
        if (!replyTo) {
            // The envelope sender put in by Open does not count here: while no From or Reply-To
            // has been seen, the first From address replaces it.
            if ((FromSeen || HaveReplyTo || HaveResentReplyTo) && MsgInfo.Sender.fullAddress[0]) {
                // An address equal to the current sender adds nothing, for example a From that
                // repeats an earlier Reply-To.
                if (strcasecmp(address, senderClean) == 0) continue;
                forward(decoded, "Setting address %s as fwd");
            } else {
                HdrCopy(MsgInfo.Sender.fullAddress, sizeof MsgInfo.Sender.fullAddress, decoded);
                FromSeen = 1;
            }
            continue;
        }
        // Only the first Reply-To address can become the sender; later ones are added as forward
        // names.
        if (HaveReplyTo) {
            forward(decoded, "Setting address %s as fwd");
            continue;
        }
        HaveReplyTo = 1;
        if (FromSeen && strcasecmp(senderClean, address) != 0) {
            char current[256];
            if (PendingFrom.fullAddress[0]) {
                HdrCopy(current, sizeof current, PendingFrom.fullAddress);
                PendingFrom.fullAddress[0] = 0;
            } else {
                HdrCopy(current, sizeof current, MsgInfo.Sender.fullAddress);
            }
            forward(current, "Setting current FromName %s as fwd");
        }
        // The display form waits here until EndHeaderSection, while the sender holds the bare
        // address for the rest of the header section.
        HdrCopy(PendingFrom.fullAddress, sizeof PendingFrom.fullAddress, decoded);
        HdrCopy(MsgInfo.Sender.fullAddress, sizeof MsgInfo.Sender.fullAddress, address);
    }
}

// Handles To, Cc and the forward headers. Each entry is reduced to an address, resolved, compared
// with the envelope recipients and passed to AddFoundName. A name that appears in a header is
// delivered to only if the envelope named it too; otherwise it is just shown.
void CIMRFCd::ProcessAddressHeader(int32_t kind, const char* value, const char* headerText) {
    std::string copy = value;
    const char* cursor = copy.c_str();
    std::string entry;
    std::string headerName(headerText, strcspn(headerText, ":"));
    // Both forward headers share one kind, so the header's own name has to tell them apart.
    bool autoForward = kind == kHdrForward && strncasecmp(headerText, "X-MG-AutoForward-By", 19) == 0;
    while (HdrNextEntry(&cursor, &entry)) {
        char address[1024];
        if (!NormalizeAddress(entry.c_str(), address, sizeof address, nullptr, 0) || !address[0]) continue;
        Log(4, "Found address \"%s\" in %s header", HdrEsc(address).c_str(), HdrEsc(headerName.c_str()).c_str());
        if (strlen(address) >= 129) {
            Log(4, "Address %s could not be processed (length is invalid)", HdrEsc(address).c_str());
            continue;
        }
        ZPTaskYield();
        tResolvedName name;
        if (ResolveRecipient(address, &name, 0) != 0) {
            Log(4, "Address %s did not successfully resolve", HdrEsc(address).c_str());
            continue;
        }
        // With a nonzero ReqID no name found in a header is marked for delivery.
        if (ReqID != 0) name.flags &= uint16_t(~kNameDeliverable);
        if (PreserveToAddress) HdrCopy(name.userName, sizeof name.userName, entry.c_str());
        if ((kind == kHdrTo || kind == kHdrCc) && (name.flags & kNameDeliverable)) {
            name.flags &= uint16_t(~kNameDeliverable);
            bool skip = false;
            for (tIMRFCdRecipient& e : Recipients) {
                // The resolved user and site names are compared, not the address text, so
                // different spellings that resolve alike still match.
                if (strcasecmp(e.name.userName, name.userName) != 0 || strcasecmp(e.name.siteName, name.siteName) != 0)
                    continue;
                if (e.Matched) {
                    // The recipient was already named, for example in To and again in Cc. Skipping
                    // the second mention keeps it from being added twice.
                    skip = true;
                } else {
                    // This also keeps EndHeaderSection from adding the recipient as a blind copy.
                    e.Matched = 1;
                    name.flags |= kNameDeliverable;
                    Log(4, "Matched address \"%s\" to RCPT TO address", HdrEsc(address).c_str());
                }
                break;
            }
            if (skip) continue;
        }
        // Names that are only shown carry the decoded text of the header. A deliverable name keeps
        // the address from its resolution.
        if (kind == kHdrForward || !(name.flags & kNameDeliverable)) {
            char decoded[1024];
            HdrCopy(decoded, sizeof decoded, entry.c_str());
            uint16_t cp = 0;
            if (RFC2047Decode(decoded, sizeof decoded, &cp) && cp && cp != MsgInfo.CharSet) {
                char converted[1024];
                CharsetConvertString(decoded, cp, converted, sizeof converted, MsgInfo.CharSet, kLineEndNone);
                HdrCopy(decoded, sizeof decoded, converted);
            } else if (!cp && MsgInfo.CharSet == kCPUTF8 && !HdrValidUTF8(decoded)) {
                HdrCopy(decoded, sizeof decoded, address);
            }
            HdrCopy(name.fullAddress, sizeof name.fullAddress, decoded);
        }
        name.flags &= uint16_t(~kNameBlind);
        // 1 is To, 2 is Cc and 5 is a forward name. The types 3 and 4 are given to blind copies
        // and newsgroups elsewhere.
        name.nameType = kind == kHdrTo ? 1 : kind == kHdrCc ? 2 : 5;
        if (autoForward) name.flags |= kNameAuto;
        AddFoundName(&name);
    }
}

namespace {
// One value for the whole process, shared by all decoder objects. While it is empty,
// ProcessMessageID makes no comparison.
char gRfcdCrashMessageID[256];
}

// Copies the id, so the caller need not keep its string. A null id clears the stored one.
void CIMRFCd::SetCrashMessageID(const char* id) { HdrCopy(gRfcdCrashMessageID, sizeof gRfcdCrashMessageID, id); }

// Keeps the id without its angle brackets and derives the message number from it. The thread
// number follows only as long as no other header has named a thread.
void CIMRFCd::ProcessMessageID(const char* value) {
    const char* open = strchr(value, '<');
    const char* start = open ? open + 1 : value;
    const char* close = strchr(start, '>');
    // Without a closing bracket the rest of the value is used, with trailing blanks removed.
    size_t n = close ? size_t(close - start) : strlen(start);
    while (!close && n && (start[n - 1] == ' ' || start[n - 1] == '\t')) n--;
    if (n >= sizeof MessageID) n = sizeof MessageID - 1;
    memcpy(MessageID, start, n);
    MessageID[n] = 0;
    if (gRfcdCrashMessageID[0] && strcmp(MessageID, gRfcdCrashMessageID) == 0) CrashMessageID = 1;
    // The checksum is taken over the stored id, after any cut, so the same id gives the same
    // number each time.
    MsgInfo.MessageNumber = CalcCRC32(MessageID, strlen(MessageID));
    Log(4, "Assigned MG Message ID %lu/%lu to Message-ID \"%s\"", (unsigned long)MsgInfo.SiteID,
        (unsigned long)MsgInfo.MessageNumber, HdrEsc(MessageID).c_str());
    // A thread named by X-MG-Thread-ID, In-Reply-To or References goes before the message's own
    // id. Those that come later overwrite what is set below, so the order of the headers does not
    // matter here.
    if (ThreadIdsFound) return;
    uint32_t site, number;
    if (HdrOwnFormID(MessageID) && HdrReadOwnThread(MessageID, &site, &number)) {
        MsgInfo.ThreadSite = site;
        MsgInfo.ThreadNumber = number;
        ThreadIdsFound++;
        Log(4, "Message-ID corresponds to MG Thread ID %lu/%lu..", (unsigned long)site, (unsigned long)number);
    } else {
        // A provisional choice: the message starts its own thread, and ThreadIdsFound stays
        // unchanged so that a later header can still put it into another.
        MsgInfo.ThreadNumber = MsgInfo.MessageNumber;
        Log(4, "Assigned MG Thread ID %lu/%lu to Message-ID \"%s\"", (unsigned long)MsgInfo.ThreadSite,
            (unsigned long)MsgInfo.ThreadNumber, HdrEsc(MessageID).c_str());
    }
}

// Takes the thread from an id of the product's own form at the very start of the value. Foreign
// ids are left to ProcessReferences.
void CIMRFCd::ProcessInReplyTo(const char* value) {
    // 36 characters are the '<', "mg." with the 16 skipped characters, and the 16 digits of site
    // and number. The test keeps both reads below inside the string.
    if (strncmp(value, "<mg.", 4) != 0 || strlen(value) < 4 + 16 + 16) return;
    const char* at = strchr(value, '@');
    // One more than the 34 in HdrOwnFormID, because the '<' is counted here.
    if (at && at - value < 35) return;
    uint32_t site, number;
    // Both numbers are read before either is stored, so an id with a bad digit leaves the thread
    // as it was.
    if (!HdrReadHex(value + 4 + 16, 8, &site) || !HdrReadHex(value + 4 + 24, 8, &number)) return;
    MsgInfo.ThreadSite = site;
    MsgInfo.ThreadNumber = number;
    ThreadIdsFound++;
    Log(4, "In-Reply-To corresponds to MG Thread ID %lu/%lu..", (unsigned long)site, (unsigned long)number);
}

// Walks through all ids, passes each to References, and chooses the thread. An own-form id
// overrides what was found before, so the last of them wins. Among foreign ids only the first one
// counts, and only if no thread was found yet.
void CIMRFCd::ProcessReferences(const char* value) {
    std::string v = value;
    size_t pos = 0;
    while ((pos = v.find_first_not_of(" <>\r\n\t", pos)) != std::string::npos) {
        size_t end = v.find_first_of(" <>\r\n\t", pos);
        std::string id = v.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
        // Some lists separate the ids with commas; a token that begins with one is not an id.
        if (id[0] == ',') continue;
        // Cut before use, so the log, References and the checksum all see the same text.
        if (id.size() > 255) id.resize(255);
        Log(4, "Found ID \"%s\" in References header", HdrEsc(id.c_str()).c_str());
        // The length includes the terminating NUL.
        References(id.c_str(), id.size() + 1);
        uint32_t site, number;
        if (HdrOwnFormID(id.c_str()) && HdrReadOwnThread(id.c_str(), &site, &number)) {
            MsgInfo.ThreadSite = site;
            MsgInfo.ThreadNumber = number;
            ThreadIdsFound++;
            Log(4, "Assigned MG Thread ID %lu/%lu to Reference \"%s\"", (unsigned long)site, (unsigned long)number,
                HdrEsc(id.c_str()).c_str());
        } else if (ThreadIdsFound++ == 0) {
            // ProcessMessageID forms its number by the same checksum over an id without brackets.
            // A reply whose first reference is the opening message therefore gets that message's
            // thread number, as long as neither id was cut.
            MsgInfo.ThreadNumber = CalcCRC32(id.data(), id.size());
            Log(4, "Assigned MG Thread ID %lu/%lu to (first) Reference \"%s\"", (unsigned long)MsgInfo.ThreadSite,
                (unsigned long)MsgInfo.ThreadNumber, HdrEsc(id.c_str()).c_str());
        }
    }
}

// Turns each group name into a deliverable name. Splitting and counting come before any name is
// resolved, so an article with too many groups adds none.
void CIMRFCd::ProcessNewsgroups(const char* value) {
    IsNewsArticle = 1;
    if (IsSpammer) {
        Refused = 1;
        return;
    }
    MsgInfo.Flags |= 0x1000;
    std::string v = value;
    std::vector<std::string> groups;
    size_t pos = 0;
    for (;;) {
        size_t comma = v.find(',', pos);
        std::string g = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t b = g.find_first_not_of(" \t\r\n");
        // Empty parts, as from "a,,b" or a trailing comma, are left out and do not count toward
        // the limit.
        if (b != std::string::npos) {
            size_t e = g.find_last_not_of(" \t\r\n");
            groups.push_back(g.substr(b, e - b + 1));
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    NewsgroupCount = int32_t(groups.size());
    // A limit of 0 switches the check off; with 10, the eleventh group refuses the article.
    if (MaxNewsgroups > 0 && groups.size() > MaxNewsgroups) {
        Log(4, "Newsgroups header names %zu groups, more than %u", groups.size(), unsigned(MaxNewsgroups));
        Refused = 1;
        return;
    }
    for (const std::string& g : groups) {
        Log(4, "Found address \"%s\" in Newsgroups header", HdrEsc(g.c_str()).c_str());
        if (g.size() >= 129) {
            Log(4, "Address %s could not be processed (length is invalid)", HdrEsc(g.c_str()).c_str());
            continue;
        }
        tResolvedName name;
        // The name's form is tested first, so text that cannot be a group name is not looked up.
        if (!IsNewsgroupName(g.c_str()) || ResolveRecipient(g.c_str(), &name, 0) != 0) {
            Log(4, "Address %s did not successfully resolve", HdrEsc(g.c_str()).c_str());
            continue;
        }
        // Set without looking at the envelope, unlike for To and Cc: naming a group in the header
        // is enough for delivery.
        name.flags |= kNameDeliverable;
        name.flags &= uint16_t(~kNameBlind);
        name.nameType = 4;
        AddFoundName(&name);
    }
}

// Reads a field id, a type and a value, and packs them for FormData. The value 5 0 "Hello" gives
// field 5, type 0 and the text Hello without its quotes.
void CIMRFCd::ProcessFormData(const char* value) {
    char* end = nullptr;
    long id = strtol(value, &end, 10);
    // strtol leaves end at the start when it finds no digits. A value without an id or a type is
    // ignored.
    if (end == value) return;
    const char* p = end;
    long type = strtol(p, &end, 10);
    if (end == p) return;
    p = end;
    while (*p == ' ' || *p == '\t') p++;
    std::string text(p, strcspn(p, "\r\n"));
    uint8_t packed[300];
    size_t n;
    if (type == 0) {
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        // The cut bounds the text that is packed into the 300-byte buffer.
        if (text.size() > 255) text.resize(255);
        n = PackFieldData(packed, 0, uint16_t(id), 0, text.c_str());
    } else if (type == 6 || type == 7) {
        // PackFieldData takes the value through a pointer, so the variable must have the width
        // that belongs to the type: 16 bits for 6 and 7, 32 bits for 14.
        int16_t v = int16_t(strtol(text.c_str(), nullptr, 10));
        n = PackFieldData(packed, 0, uint16_t(id), uint16_t(type), &v);
    } else if (type == 14) {
        int32_t v = int32_t(strtoul(text.c_str(), nullptr, 10));
        n = PackFieldData(packed, 0, uint16_t(id), 14, &v);
    } else {
        // Any other type is dropped without a field being written.
        return;
    }
    FormData(packed, n);
}

// Looks at the first entry of the header only; further addresses are not considered.
void CIMRFCd::ProcessDispositionTo(const char* value) {
    std::string copy = value;
    const char* cursor = copy.c_str();
    std::string entry;
    if (!HdrNextEntry(&cursor, &entry)) return;
    char address[1024];
    if (!NormalizeAddress(entry.c_str(), address, sizeof address, nullptr, 0)) return;
    Log(4, "Found address \"%s\" in Disposition-Notification-To header", HdrEsc(address).c_str());
    if (strlen(address) >= 129) {
        Log(4, "Address %s could not be processed (length is invalid)", HdrEsc(address).c_str());
        return;
    }
    // A read receipt is requested only when it would go to the envelope sender. Otherwise a
    // message could direct receipts to somebody else's address. The flag is the same as for
    // "on-read" in X-MG-Receipt.
    if (strcasecmp(address, EnvelopeSender) == 0) {
        MsgInfo.Flags |= 0x0001;
        Log(4, "Disposition-Notification-To requested for sender address %s", HdrEsc(address).c_str());
    } else {
        Log(4, "Disposition-Notification-To header ignored, address %s doesn't match sender", HdrEsc(address).c_str());
    }
}

// The value is eight hexadecimal digits for the site, optionally a '-' and eight more for the
// number: "0000000A-0000001F" gives site 10 and number 31.
void CIMRFCd::ProcessThreadID(const char* value) {
    // A thread found in an earlier header is kept. In-Reply-To or an own-form reference that comes
    // later can still replace this one.
    if (ThreadIdsFound) return;
    uint32_t site = 0, number = 0;
    if (!HdrReadHex(value, 8, &site)) return;
    // value[8] can be read because eight digits were found before it. A missing or broken second
    // part leaves the number 0, and the site is still used.
    if (value[8] == '-' && !HdrReadHex(value + 9, 8, &number)) number = 0;
    // Both zero names no thread, so the thread taken from the message's own id stays in force.
    if (!site && !number) return;
    ThreadIdsFound++;
    MsgInfo.ThreadSite = site;
    MsgInfo.ThreadNumber = number;
    Log(4, "Message-ID corresponds to MG Thread ID %lu/%lu..", (unsigned long)site, (unsigned long)number);
}
