// The RFC 822 header encoder and its DKIM signature.
#include "mime/imrfce.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <strings.h>

#include "doc/docbuf.h"
#include "header_lines.h"
#include "mime/content_headers.h"
#include "mime/inet_date.h"
#include "mime/line_cap.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_version.h"
#include "zp/cfg_fields.h"

namespace {

constexpr size_t kHeaderMax = 255;
constexpr size_t kAddrMax = 1023;

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

// The field name of a header line: the text before its colon (all of it without one), without
// trailing blanks, lower-cased.
std::string FieldName(std::string_view line) {
    std::string_view n = line.substr(0, line.find(':'));
    while (!n.empty() && IsWSP(n.back())) n.remove_suffix(1);
    std::string r(n);
    for (char& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// Relaxed header canonical form (RFC 6376, 3.4.2) of one unfolded header.
std::string RelaxedHeader(const std::string& h, std::string* name) {
    size_t colon = h.find(':');
    std::string n = FieldName(h);
    if (name) *name = n;
    std::string v;
    if (colon != std::string::npos) {
        bool ws = false;
        for (size_t i = colon + 1; i < h.size(); i++) {
            char c = h[i];
            if (c == '\r' || c == '\n') continue;  // unfolding
            if (IsWSP(c)) {
                ws = true;
                continue;
            }
            if (ws && !v.empty()) v.push_back(' ');
            ws = false;
            v.push_back(c);
        }
    }
    return n + ":" + v;
}

// Relaxed body canonical form of one line, without its line end.
std::string RelaxedBodyLine(const char* p, size_t n) {
    std::string r;
    bool ws = false;
    for (size_t i = 0; i < n; i++) {
        if (IsWSP(p[i])) {
            ws = true;
            continue;
        }
        if (ws) r.push_back(' ');
        ws = false;
        r.push_back(p[i]);
    }
    return r;
}

bool Has8Bit(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return true;
    return false;
}

// An address with a display part whose phrase holds 8-bit text gets the phrase as encoded words,
// unquoted, and the address as it is.
std::string FormatAddress(const std::string& addr, uint16_t cp) {
    size_t lt = addr.rfind('<');
    if (lt == std::string::npos || lt == 0 || !Has8Bit(addr.data(), lt)) return addr;
    std::string phrase = addr.substr(0, lt);
    while (!phrase.empty() && IsWSP(phrase.back())) phrase.pop_back();
    while (!phrase.empty() && IsWSP(phrase.front())) phrase.erase(0, 1);
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') {
        std::string u;
        for (size_t i = 1; i + 1 < phrase.size(); i++) {
            if (phrase[i] == '\\' && i + 2 < phrase.size()) i++;
            u.push_back(phrase[i]);
        }
        phrase = u;
    }
    char* enc = RFC2047EncodeWord(phrase.c_str(), cp);
    if (!enc) return addr;
    std::string r = std::string(enc) + " " + addr.substr(lt);
    delete[] enc;
    return r;
}

int PemNoPassword(char* buf, int size, int, void*) {
    if (size > 0) buf[0] = 0;
    return 0;
}

}  // namespace

CIMRFCe::CIMRFCe() {
    dkimHash = EVP_MD_CTX_new();
    if (dkimHash) EVP_DigestInit_ex(dkimHash, EVP_sha256(), nullptr);
}

CIMRFCe::~CIMRFCe() {
    if (!dkimKey.empty()) OPENSSL_cleanse(&dkimKey[0], dkimKey.size());
    EVP_MD_CTX_free(dkimHash);
    EVP_MD_CTX_free(bodyHash_);
}

int32_t CIMRFCe::IInetMsg(CDocBuf* output, int16_t cs) {
    out = output;
    if (!keptBody_.empty()) {
        gate_.target = output;
        gate_.closed = false;
        gate_.holding = true;
        out = &gate_;
    }
    charset = cs;
    headersDone = 0;
    senderReplaced = 0;
    forwardedFromSeen = 0;
    writeUID = 0;
    addrKind = 0;
    addrLen = 0;
    addrLine.clear();
    refsStartedLine = 0;
    lastRef[0] = 0;
    storedFilterOn_ = !storedNames_.empty();
    storedSkipping_ = false;
    GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgMailDomain, 0);
    memset(&fromName, 0, sizeof fromName);
    return 0;
}

void CIMRFCe::SetDKIMKey(const char* pem, size_t length, const char* selector) {
    if (!dkimKey.empty()) OPENSSL_cleanse(&dkimKey[0], dkimKey.size());
    dkimKey.assign(pem ? pem : "", pem ? length : 0);
    dkimSelector = selector ? selector : "";
}

void CIMRFCe::SetStoredMessageMode(std::string_view block) {
    storedMessage = 1;
    storedBlock_.assign(block);
    storedNames_.clear();
    // Field names of the block: each line that does not begin with a blank, up to its colon.
    mimehdr::HeaderLines lines(block);
    std::string_view line;
    while (lines.Next(&line)) {
        if (line.empty()) break;  // the end of the header block
        if (IsWSP(line[0]) || line.find(':') == std::string_view::npos) continue;
        std::string name = FieldName(line);
        if (!name.empty()) storedNames_.push_back(std::move(name));
    }
    storedFilterOn_ = !storedNames_.empty();
    storedSkipping_ = false;
    keptBody_.clear();
    if (!storedNames_.empty())
        if (size_t at = lines.Offset(); at < block.size()) keptBody_.assign(block.substr(at));
}

DocStatus CIMRFCe::CGate::Release(bool drop) {
    if (!holding) return 0;
    holding = false;
    std::vector<std::pair<bool, std::string>> lines = std::move(held);
    held.clear();
    DocStatus r = 0;
    if (drop || closed || !target) return 0;
    for (const auto& [line, bytes] : lines) {
        r = line ? target->WriteLine(bytes.data(), bytes.size()) : target->Write(bytes.data(), bytes.size());
        if (r) break;
    }
    return r;
}

int32_t CIMRFCe::ReleaseHeldHeader() { return int32_t(gate_.Release(false)); }

int32_t CIMRFCe::WriteKeptMessage() {
    EndStoredHeaderFilter();
    // The message stands as it came: the generated header is dropped, but the UID line the
    // caller asked for.
    (void)gate_.Release(true);
    int32_t r = writeUID ? Linef(false, "X-UID: %08x", hdr.ItemID) : 0;
    mimehdr::HeaderLines lines(storedBlock_);
    std::string_view line;
    while (r == 0 && lines.Next(&line) && !line.empty()) r = Line(line.data(), line.size(), false);
    if (r == 0) r = Line("", 0, false);
    // The body's lines end in CR LF (a bare LF too); a last line without one is a line.
    for (size_t at = 0; r == 0 && at < keptBody_.size();) {
        size_t lf = keptBody_.find('\n', at);
        size_t end = lf == std::string::npos ? keptBody_.size() : lf;
        size_t n = end - at;
        if (n && keptBody_[end - 1] == '\r' && lf != std::string::npos) n--;
        r = BodyLine(keptBody_.data() + at, n);
        at = lf == std::string::npos ? keptBody_.size() : lf + 1;
    }
    gate_.closed = true;
    return r;
}

bool CIMRFCe::LeftToStoredBlock(const char* text, size_t length) {
    if (!storedFilterOn_) return false;
    if (length == 0) return false;
    if (IsWSP(text[0])) return storedSkipping_;
    storedSkipping_ = false;
    const std::string_view line(text, length);
    if (line.find(':') == std::string_view::npos) return false;
    const std::string field = FieldName(line);
    for (const std::string& name : storedNames_)
        if (name == field) return storedSkipping_ = true;
    return false;
}

int32_t CIMRFCe::Line(const char* text, size_t length, bool sign) {
    if (!out) return 7151;
    if (LeftToStoredBlock(text, length)) return 0;
    if (capLines_ && length > CMailLineCap::kMaxOctets) {
        // Longer than a receiver takes: folded into lines that are each written (and hashed)
        // as they go out.
        CMailLineCap cap;
        std::string piece;
        int32_t r = 0;
        cap.Put(text, length, true, [&](const char* t, size_t n, bool end) {
            piece.append(t, n);
            if (!end) return true;
            r = Line(piece.data(), piece.size(), sign);
            piece.clear();
            return r == 0;
        });
        return r;
    }
    // With the signing stage every header line is hashed there, as it goes out.
    if (sign && !dkimKey.empty() && !stage_) DKIMHashHeader(std::string(text, length).c_str());
    // An empty text is passed with length 0; the stream writes the empty line.
    return out->WriteLine(text, length);
}

int32_t CIMRFCe::Linef(bool sign, const char* format, ...) {
    char buf[kHeaderMax + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (size_t(n) > kHeaderMax) n = int(kHeaderMax);
    return Line(buf, size_t(n), sign);
}

bool CIMRFCe::SkipStored() const {
    return storedMessage && IsMailObjType(hdr.ObjType) && (hdr.ObjFlags & 0x08) && !(hdr.ObjFlags & 0x20);
}

void CIMRFCe::FlushPendingHash(bool lineEnd) {
    if (pendingHash_.empty()) return;
    std::string name;
    std::string canon = RelaxedHeader(pendingHash_, &name);
    pendingHash_.clear();
    if (lineEnd) canon += "\r\n";
    if (dkimHash) EVP_DigestUpdate(dkimHash, canon.data(), canon.size());
    if (name == "dkim-signature") return;
    for (const std::string& s : signedHeaders)
        if (s == name) return;
    signedHeaders.push_back(name);
}

void CIMRFCe::DKIMHashHeader(const char* line, bool noLineEnd) {
    if (!line) return;
    if (IsWSP(line[0]) && !pendingHash_.empty()) {
        pendingHash_ += line;
    } else {
        FlushPendingHash(true);
        pendingHash_ = line;
        // A line that is only CR hashes CRLF.
        if (pendingHash_ == "\r") pendingHash_.clear();
    }
    if (noLineEnd) FlushPendingHash(false);
}

void CIMRFCe::DKIMHashSubject(const char* text) {
    DKIMHashHeader((std::string("subject:") + (text ? text : "")).c_str());
}

int32_t CIMRFCe::Header(tInetMsgHeader* h) {
    if (h != &hdr) hdr = *h;
    if (SkipStored()) return 0;
    int32_t r;
    if ((r = Linef(true, "Message-id: <mg.%08x%08x%08x%08x.%x@%s>", hdr.MessageIDHigh, hdr.MessageID,
                   hdr.ThreadIDHigh, hdr.ThreadID, hdr.ItemID, domain)))
        return r;
    if (hdr.ThreadIDHigh || hdr.ThreadID)
        if ((r = Linef(true, "X-MG-Thread-ID: %08x-%08x", hdr.ThreadIDHigh, hdr.ThreadID))) return r;
    if (writeUID && (r = Linef(false, "X-UID: %08x", hdr.ItemID))) return r;
    char date[64];
    FormatInetDate(ZPSeconds(hdr.Date), date, sizeof date, kZPTZUTC, hdr.ServerZone ? hdr.ServerZone : kZPTZUTC);
    if ((r = Linef(true, "Date: %s", date))) return r;

    // Subject: "Re(2): x" becomes "Re: x".
    std::string subject(hdr.Subject, strnlen(hdr.Subject, sizeof hdr.Subject));
    if (subject.size() > 3 && strncasecmp(subject.c_str(), "re(", 3) == 0) {
        size_t i = 3;
        while (i < subject.size() && isdigit(static_cast<unsigned char>(subject[i]))) i++;
        if (i > 3) {
            if (i < subject.size() && subject[i] == ')') i++;
            if (i < subject.size() && subject[i] == ':') subject = subject.substr(0, 2) + subject.substr(i);
        }
    }
    uint16_t cp = hdr.CharSet ? hdr.CharSet : (charset ? uint16_t(charset) : kCPUTF8);
    char* enc = RFC2047EncodeHeader(subject.c_str(), cp);
    std::string text = enc ? enc : subject;
    delete[] enc;
    if (enc && text.size() > 75) {
        const std::vector<std::string> pieces = RFC2047FoldPieces(text);
        for (size_t i = 0; i < pieces.size(); i++) {
            std::string l = (i == 0 ? "Subject: " : " ") + pieces[i];
            if (!dkimKey.empty() && !stage_) DKIMHashHeader(l.c_str());
            if ((r = Line(l.data(), l.size(), false))) return r;
        }
    } else {
        std::string l = "Subject: " + text;
        if (l.size() > 998) l.resize(998);
        if ((r = Line(l.data(), l.size(), true))) return r;
    }

    fromName = hdr.Sender;
    int prio = (hdr.Flags >> 5) & 7;
    if (prio == 1) {
        if ((r = Linef(false, "Precedence: special-delivery")) || (r = Linef(false, "Priority: urgent")) ||
            (r = Linef(false, "X-Priority: 2 (High)")) || (r = Linef(false, "X-MSMail-Priority: High")))
            return r;
    } else if (prio == 2) {
        if ((r = Linef(false, "Precedence: bulk")) || (r = Linef(false, "Priority: non-urgent")) ||
            (r = Linef(false, "X-Priority: 4 (Low)")) || (r = Linef(false, "X-MSMail-Priority: Low")))
            return r;
    }
    int sens = (hdr.Flags >> 2) & 7;
    if (sens) {
        const char* s = sens == 1 ? "personal" : sens == 2 ? "private" : sens == 3 ? "company" : "normal";
        if ((r = Linef(false, "X-MG-Sensitivity: %s", s))) return r;
    }
    if ((r = Linef(false, "X-Mailer: Rivorovovu %s (build %s)", ZR_VERSION_TEXT, __DATE__))) return r;
    if (hdr.Flags & (0x2 | 0x1 | 0x8000 | 0x4000 | 0x2000)) {
        std::string l = "X-MG-Receipt:";
        if (hdr.Flags & 0x2) l += " on-delivery";
        if (hdr.Flags & 0x1) l += " on-read";
        if (hdr.Flags & 0x8000) l += " on-route";
        if (hdr.Flags & 0x4000) l += " verbose";
        if (hdr.Flags & 0x2000) l += " remote-only";
        if ((r = Line(l.data(), l.size(), false))) return r;
        if ((hdr.Flags & 0x1) && (r = Linef(false, "Disposition-Notification-To: %s", hdr.Sender.fullAddress)))
            return r;
    }
    int f = hdr.FormID;
    if (f != 0 && f != 1024 && f != 145 && f != 161 && f != 163)
        if ((r = Linef(false, "X-MG-Form-ID: %d", f))) return r;
    if (hdr.IconID != 0 && hdr.IconID != 23032 && f != 145)
        if ((r = Linef(false, "X-MG-Icon-ID: %d", hdr.IconID))) return r;
    if (hdr.ServerZone != 0 && f != 161 && f != 163)
        if ((r = Linef(false, "X-MG-SERVER-TZ: %ld", long(hdr.ServerZone)))) return r;
    if (hdr.Flags & (0x1000 | 0x800)) {
        std::string l = "X-MG-Options:";
        if (hdr.Flags & 0x1000) l += " suppress-ndn";
        if (hdr.Flags & 0x800) l += " return-content";
        if ((r = Line(l.data(), l.size(), false))) return r;
    }
    if ((hdr.Flags & 0x400) && (r = Linef(false, "X-MG-MachineGenerated: true"))) return r;
    return 0;
}

int32_t CIMRFCe::FlushAddressLine() {
    if (addrLine.empty()) return 0;
    bool sign = addrKind == 1 || addrKind == 2;
    int32_t r = Line(addrLine.data(), addrLine.size(), sign);
    addrLine.clear();
    return r;
}

void CIMRFCe::Name(tResolvedName* name) {
    if (!name || SkipStored()) return;
    if (gLogModules[kLogIMRFCe].level >= 5)
        LogIMRFCe(5,
                  "CIMRFCe::Name: nameType=%d, lastName=%d, fullAddress=%s,\n\tisBlind=%d, isDeliverable=%d, "
                  "isAuto=%d\n\tuserName=%s, siteName=%s, CID=%d",
                  name->nameType, name->lastName, name->fullAddress, name->flags & kNameBlind ? 1 : 0,
                  name->flags & kNameDeliverable ? 1 : 0, name->flags & kNameAuto ? 1 : 0, name->userName,
                  name->siteName, int(name->CID));
    int32_t kind = name->nameType;
    if (kind == 4) return;
    // Blind names are written only for stored messages; otherwise they end the pending line and
    // leave nothing, and a later To or Cc name starts its own line again.
    bool dropped = kind == 3 && !storedMessage;
    if (kind != addrKind) {
        if (addrLen) FlushAddressLine();
        addrLen = 0;
        addrLine.clear();
        switch (kind) {
            case 0: break;
            case 1: addrLine = "To: "; break;
            case 2: addrLine = "Cc: "; break;
            case 3:
                if (!dropped) addrLine = "Bcc: ";
                break;
            case 5:
                addrLine = "X-MG-Forwarded-From: ";
                forwardedFromSeen = 1;
                break;
            default: break;
        }
        addrKind = kind;
    }
    bool justStarted = addrLen == 0;
    if (kind != 0 && !dropped) {
        std::string a = name->fullAddress;
        // An empty quoted display part goes, with the blanks before the address.
        size_t q = a.find('"');
        if (q != std::string::npos) {
            size_t k = q + 1;
            while (k < a.size() && IsWSP(a[k])) k++;
            if (k < a.size() && a[k] == '"') {
                k++;
                while (k < a.size() && IsWSP(a[k])) k++;
                a.erase(q, k - q);
            }
        }
        size_t at = a.rfind('@');
        if (at != std::string::npos) {
            size_t comma = a.find(',', at);
            if (comma != std::string::npos) a.resize(comma);
        }
        uint16_t cp = charset ? uint16_t(charset) : kCPUTF8;
        a = FormatAddress(a, cp);
        if (kind == 6) {
            if (!senderReplaced && serverVersion_ < 10059) {
                fromName = *name;
                senderReplaced = 1;
            } else {
                FlushAddressLine();
                addrLen = 0;
                if (name->userName[0] && strcmp(name->userName, name->fullAddress) != 0 && !strchr(name->fullAddress, '<'))
                    Linef(false, "X-MG-AutoForward-By: \"%s\" <%s>", name->userName, name->fullAddress);
                else
                    Linef(false, "X-MG-AutoForward-By: %s", name->fullAddress);
                addrLine.clear();
            }
        } else if (kind == 1 || kind == 2 || kind == 3 || kind == 5) {
            if (addrLen + int32_t(a.size()) > 74 && !justStarted) {
                addrLine += ",";
                FlushAddressLine();
                addrLine = " ";
                addrLen = 0;
            }
            if (addrLen) addrLine += ", ";
            addrLine += a;
            if (addrLine.size() > kAddrMax) addrLine.resize(kAddrMax);
            addrLen += int32_t(a.size()) + 2;
        }
    }
    if (name->lastName == 1) {
        FlushAddressLine();
        addrLen = 0;
        if (name->nameType == 0) WriteFromLine();
    }
}

int32_t CIMRFCe::WriteFromLine() {
    if (strcasecmp(fromName.userName, "Zarozova Rize Varovuv") == 0)
        return Linef(true, "From: Mailer-Daemon@%s", domain);
    std::string addr = fromName.fullAddress;
    std::string user = fromName.userName;
    bool plain = user.empty() || user == addr || addr.find('<') != std::string::npos;
    uint16_t cp = charset ? uint16_t(charset) : kCPUTF8;
    std::string display;
    if (!plain) {
        if (Has8Bit(user.data(), user.size())) {
            // An 8-bit name is an encoded phrase, never a quoted string.
            char* enc = RFC2047EncodeWord(user.c_str(), cp);
            if (enc) {
                display = enc;
                delete[] enc;
            }
        }
        if (display.empty()) {
            display = "\"";
            for (char c : user) {
                if (c == '\\' || c == '"' || c == '\r') display.push_back('\\');
                display.push_back(c);
            }
            display += "\"";
        }
    }
    std::string line;
    if (!addr.empty() && !plain) line = "From: " + display + " <" + addr + ">";
    else if (!addr.empty()) line = "From: " + FormatAddress(addr, cp);
    else if (!user.empty()) line = "From: " + (display.empty() ? "\"" + user + "\"" : display) + " <noreply@" + domain + ">";
    else line = std::string("From: Mailer-Daemon@") + domain;
    if (line.size() > 998) line.resize(998);
    return Line(line.data(), line.size(), true);
}

int32_t CIMRFCe::References(const void* data, uint64_t length) {
    if (!data) {
        if (lastRef[0]) return Linef(false, "In-Reply-To: <%s>", lastRef);
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    const char* end = p + length;
    int32_t r = 0;
    while (p < end && r == 0) {
        size_t n = strnlen(p, size_t(end - p));
        std::string id(p, n);
        p += n + 1;
        if (id.empty() || id == ",") continue;
        if (!refsStartedLine) {
            refsStartedLine = 1;
            r = Linef(false, "%s<%s>", "References: ", id.c_str());
        } else {
            r = Linef(false, " <%s>", id.c_str());
        }
        snprintf(lastRef, sizeof lastRef, "%s", id.c_str());
    }
    return r;
}

int32_t CIMRFCe::EndHeaderBlock() {
    EndStoredHeaderFilter();
    if (int32_t held = ReleaseHeldHeader()) return held;
    if (int32_t signature = WriteDKIMSignature()) return signature;
    return Line("", 0, false);
}

int32_t CIMRFCe::BodyLine(const char* text, size_t length) {
    const size_t stuffed = length && text[0] == '.' ? 1 : 0;
    if (capLines_ && length + stuffed > CMailLineCap::kMaxOctets) {
        // A line longer than a receiver takes goes as several, each hashed as it is sent.
        CMailLineCap cap;
        cap.Begin(stuffed);
        std::string piece;
        int32_t r = 0;
        cap.Put(text, length, true, [&](const char* t, size_t n, bool end) {
            piece.append(t, n);
            if (!end) return true;
            r = BodyLine(piece.data(), piece.size());
            piece.clear();
            return r == 0;
        });
        return r;
    }
    if (bodyHash_) {
        std::string c = RelaxedBodyLine(text, length);
        if (c.empty()) {
            blankRun_++;
        } else {
            for (; blankRun_; blankRun_--) EVP_DigestUpdate(bodyHash_, "\r\n", 2);
            c += "\r\n";
            EVP_DigestUpdate(bodyHash_, c.data(), c.size());
            bodyHashed_ = true;
        }
    }
    std::string l;
    if (length && text[0] == '.') l.push_back('.');
    l.append(text, length);
    if (holdBody_) {
        held_.push_back(std::move(l));
        return 0;
    }
    return Line(l.data(), l.size(), false);
}

int32_t CIMRFCe::Data(const void* data, uint64_t length) {
    int32_t r = 0;
    if (!headersDone) {
        headersDone = 1;
        if (!dkimKey.empty()) {
            // The signature covers the body: it is written once the body is complete.
            bodyHash_ = EVP_MD_CTX_new();
            if (!bodyHash_ || !EVP_DigestInit_ex(bodyHash_, EVP_sha256(), nullptr)) return kInetMsgErrMemory;
            holdBody_ = true;
        } else if ((r = EndHeaderBlock())) {
            return r;
        }
    }
    if (!data) {
        if (!carry_.empty()) {
            r = BodyLine(carry_.data(), carry_.size());
            carry_.clear();
        }
        return r;
    }
    const char* p = static_cast<const char*>(data);
    const char* end = p + length;
    if (skipLF_ && p < end && *p == '\n') p++;
    skipLF_ = false;
    const char* line = p;
    for (const char* q = p; q < end; q++) {
        if (*q != '\r' && *q != '\n') continue;
        if (!carry_.empty()) {
            carry_.append(line, size_t(q - line));
            r = BodyLine(carry_.data(), carry_.size());
            carry_.clear();
        } else {
            r = BodyLine(line, size_t(q - line));
        }
        if (r) return r;
        if (*q == '\r') {
            if (q + 1 < end && q[1] == '\n') q++;
            else if (q + 1 == end) skipLF_ = true;
        }
        line = q + 1;
    }
    // The text after the last line end continues in the next piece.
    carry_.append(line, size_t(end - line));
    return 0;
}

int32_t CIMRFCe::EndOfMessage() {
    int32_t r = 0;
    if (!headersDone) {
        r = Line("", 0, false);
    } else {
        if (!carry_.empty()) {
            r = BodyLine(carry_.data(), carry_.size());
            carry_.clear();
        }
        if (holdBody_) {
            // The signature, then the body held for it.
            holdBody_ = false;
            const int32_t signature = WriteDKIMSignature();
            if (r == 0) r = signature;
            if (r == 0) r = Line("", 0, false);
            for (const std::string& l : held_) {
                if (r) break;
                r = Line(l.data(), l.size(), false);
            }
            held_.clear();
        }
    }
    // A message that could not be written whole gets no end: it must not be taken for sent.
    if (r == 0) r = Line(".", 1, false);
    return r;
}

bool CIMRFCe::StartSigningStage() {
    if (dkimKey.empty() || !out || stage_) return false;
    std::unique_ptr<CSignStage> stage(new (std::nothrow) CSignStage(this));
    if (!stage) return false;
    EVP_MD_CTX_free(bodyHash_);
    bodyHash_ = EVP_MD_CTX_new();
    if (!bodyHash_ || !EVP_DigestInit_ex(bodyHash_, EVP_sha256(), nullptr)) return false;
    holdBody_ = true;
    blankRun_ = 0;
    held_.clear();
    stageTarget_ = out;
    stage_ = std::move(stage);
    out = stage_.get();
    return true;
}

DocStatus CIMRFCe::CSignStage::Write(const void* data, uint64_t len) {
    const char* p = static_cast<const char*>(data);
    if (!p || !len) return 0;
    partial.append(p, size_t(len));
    size_t eol;
    while ((eol = partial.find("\r\n")) != std::string::npos) {
        const std::string line = partial.substr(0, eol);
        partial.erase(0, eol + 2);
        if (DocStatus s = owner_->SignedLine(line.data(), line.size())) return s;
    }
    return 0;
}

DocStatus CIMRFCe::CSignStage::WriteLine(const void* text, uint64_t len) {
    const char* t = static_cast<const char*>(text);
    if (!t) t = "";
    if (len == 0) len = strlen(t);
    if (!partial.empty()) {
        std::string line = partial + std::string(t, size_t(len));
        partial.clear();
        return owner_->SignedLine(line.data(), line.size());
    }
    return owner_->SignedLine(t, size_t(len));
}

DocStatus CIMRFCe::SignedLine(const char* text, size_t length) {
    if (!stage_->inBody) {
        if (length == 0) {
            // The header's end: the signature goes before it, once the body is known.
            stage_->inBody = true;
            if (relayedSigning_) HashRelayedHeader();
            return 0;
        }
        if (relayedSigning_) {
            try {
                relayedHeader_.emplace_back(text, length);
            } catch (const std::bad_alloc&) {
                return 1002;
            }
        } else {
            DKIMHashHeader(std::string(text, length).c_str());
        }
        return stageTarget_->WriteLine(text, length);
    }
    // The line as the receiver reads it (the stuffed dot removed); BodyLine hashes, stuffs it
    // again and keeps it.
    if (length && text[0] == '.') {
        text++;
        length--;
    }
    return BodyLine(text, length);
}

CDocBuf* CIMRFCe::StartRelayedSigning(const char* senderAddress) {
    if (!senderAddress || !strchr(senderAddress, '@') || strlen(senderAddress) >= sizeof fromName.fullAddress)
        return nullptr;
    std::snprintf(fromName.fullAddress, sizeof fromName.fullAddress, "%s", senderAddress);
    if (!StartSigningStage()) return nullptr;
    relayedSigning_ = true;
    relayedHeader_.clear();
    return out;
}

int32_t CIMRFCe::FinishRelayedSigning() {
    // A text without an empty line is all header: its fields are chosen now.
    if (stage_ && !stage_->inBody && relayedSigning_) {
        if (!stage_->partial.empty()) {
            std::string last = std::move(stage_->partial);
            stage_->partial.clear();
            if (DocStatus r = SignedLine(last.data(), last.size())) return r;
        }
        stage_->inBody = true;
        HashRelayedHeader();
    }
    const int32_t r = FinishSigningStage();
    relayedSigning_ = false;
    return r;
}

// The fields of a relayed header that are signed: each whose name occurs once (a verifier takes
// the last of several, which a signer cannot know while the header streams), without the trace
// fields that later hops add to and the signatures of others; hashed in their order.
void CIMRFCe::HashRelayedHeader() {
    std::vector<std::pair<std::string, size_t>> fields;  // name, first line
    for (size_t i = 0; i < relayedHeader_.size(); i++)
        if (!relayedHeader_[i].empty() && !IsWSP(relayedHeader_[i][0])) fields.emplace_back(FieldName(relayedHeader_[i]), i);
    for (size_t f = 0; f < fields.size(); f++) {
        const std::string& name = fields[f].first;
        if (name == "received" || name == "return-path" || name == "dkim-signature" || name.empty()) continue;
        if (std::count_if(fields.begin(), fields.end(), [&](const auto& o) { return o.first == name; }) != 1) continue;
        const size_t end = f + 1 < fields.size() ? fields[f + 1].second : relayedHeader_.size();
        for (size_t i = fields[f].second; i < end; i++) DKIMHashHeader(relayedHeader_[i].c_str());
    }
    relayedHeader_.clear();
}

int32_t CIMRFCe::FinishSigningStage() {
    if (!stage_) return 0;
    std::unique_ptr<CSignStage> stage = std::move(stage_);
    out = stageTarget_;
    stageTarget_ = nullptr;
    int32_t r = 0;
    if (!stage->partial.empty()) {
        // Bytes without a line end at the very end: a line of their own on the wire.
        std::string rest = std::move(stage->partial);
        stage_ = std::move(stage);
        CDocBuf* keep = out;
        stageTarget_ = keep;
        r = SignedLine(rest.data(), rest.size());
        stage = std::move(stage_);
        stageTarget_ = nullptr;
        out = keep;
    }
    holdBody_ = false;
    const int32_t signature = WriteDKIMSignature();
    if (r == 0) r = signature;
    if (r == 0) r = Line("", 0, false);
    for (const std::string& l : held_) {
        if (r) break;
        r = Line(l.data(), l.size(), false);
    }
    held_.clear();
    return r;
}

int32_t CIMRFCe::WriteDKIMSignature() {
    if (dkimKey.empty()) return 0;
    const char* at = strchr(fromName.fullAddress, '@');
    if (!at) {
        OPENSSL_cleanse(&dkimKey[0], dkimKey.size());
        dkimKey.clear();
        return 0;
    }
    std::string d = at + 1;
    size_t gt = d.find_first_of("> \t,");
    if (gt != std::string::npos) d.resize(gt);

    // Body hash: relaxed body (trailing empty lines dropped, a non-empty body ends with CRLF).
    unsigned char bh[EVP_MAX_MD_SIZE];
    unsigned int bhLen = 0;
    EVP_MD_CTX* body = bodyHash_;
    EVP_MD_CTX* empty = nullptr;
    if (!body) {
        empty = EVP_MD_CTX_new();
        if (empty) EVP_DigestInit_ex(empty, EVP_sha256(), nullptr);
        body = empty;
    }
    if (body) EVP_DigestFinal_ex(body, bh, &bhLen);
    EVP_MD_CTX_free(empty);
    char bh64[64] = {0};
    Base64Encode(bh, bhLen, bh64, sizeof bh64 - 1);

    FlushPendingHash(true);
    std::vector<std::string> lines;
    lines.push_back("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + d + ";");
    lines.push_back(" i=@" + d + "; q=dns/txt; s=" + dkimSelector + ";");
    std::string h = " h=";
    for (size_t i = 0; i < signedHeaders.size(); i++) {
        if (h.size() >= 76) {
            lines.push_back(h);
            h = " ";
        }
        h += signedHeaders[i] + ":";
    }
    signedHeaders.clear();
    if (h.back() == ':') h.back() = ';';
    lines.push_back(h);
    lines.push_back(std::string(" bh=") + bh64 + ";");
    // The first refused line ends the header's writing: its failure is the message's.
    int32_t status = 0;
    auto write = [&](const std::string& l) {
        if (status == 0) status = out->WriteLine(l.data(), l.size());
    };
    for (const std::string& l : lines) {
        DKIMHashHeader(l.c_str());
        write(l);
    }
    DKIMHashHeader(" b=", true);

    BIO* bio = BIO_new_mem_buf(dkimKey.data(), int(dkimKey.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, PemNoPassword, nullptr) : nullptr;
    BIO_free(bio);
    if (key && EVP_PKEY_get_size(key) > 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dLen = 0;
        EVP_DigestFinal_ex(dkimHash, digest, &dLen);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::vector<unsigned char> sig(size_t(EVP_PKEY_get_size(key)));
        size_t sigLen = sig.size();
        bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_sign(ctx, sig.data(), &sigLen, digest, dLen) > 0;
        if (ok) {
            std::string b64(sigLen * 4 / 3 + 8, '\0');
            b64.resize(Base64Encode(sig.data(), sigLen, &b64[0], b64.size()));
            write(" b=" + b64.substr(0, 72));
            for (size_t i = 72; i < b64.size(); i += 74) write(" " + b64.substr(i, 74));
        } else {
            char err[256];
            ERR_error_string_n(ERR_get_error(), err, sizeof err);
            LogIMRFCe(0, "%s\n", err);
        }
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    OPENSSL_cleanse(&dkimKey[0], dkimKey.size());
    dkimKey.clear();
    return status;
}
