// The IMAP client dialogue of an account session (RFC 3501, RFC 2195 CRAM-MD5, RFC 2971 ID).
#include "clients/imap4_dialogue.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "doc/docbuf.h"
#include "smtp/smtp_deliver.h"
#include "zp/zp_numtext.h"
#include "zp/zp_version.h"

namespace {

bool IsOK(const char* status) { return status && strcasecmp(status, "OK") == 0; }

// Case-insensitive search of needle in the first length bytes of text.
const char* FindNoCase(const char* text, size_t length, const char* needle) {
    const size_t n = std::strlen(needle);
    for (size_t i = 0; i + n <= length; i++)
        if (strncasecmp(text + i, needle, n) == 0) return text + i;
    return nullptr;
}

// The size a line announces with "{n}" or "{n+}" at its end, or -1.
int64_t AnnouncedLiteral(const std::string& line) {
    size_t end = line.size();
    if (end < 3 || line[end - 1] != '}') return -1;
    end--;
    if (line[end - 1] == '+') end--;
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) start--;
    if (start == end || start == 0 || line[start - 1] != '{') return -1;
    uint64_t n = 0;
    for (size_t i = start; i < end; i++) {
        const uint64_t digit = uint64_t(line[i] - '0');
        // Past what any server could send: read on until the connection ends.
        if (n > (uint64_t(INT64_MAX) - digit) / 10) return INT64_MAX;
        n = n * 10 + digit;
    }
    return int64_t(n);
}

// The number after "UID " in a FETCH response's items, or -1.
int64_t ItemUID(const char* text, size_t length) {
    for (const char* p = text; (p = FindNoCase(p, length - size_t(p - text), "UID ")) != nullptr; p += 4) {
        if (p != text && p[-1] != ' ' && p[-1] != '(') continue;
        const char* d = p + 4;
        uint64_t n = 0;
        const char* start = d;
        while (d < text + length && std::isdigit(static_cast<unsigned char>(*d)) && n <= 0xFFFFFFFFull)
            n = n * 10 + uint64_t(*d++ - '0');
        if (d > start && n <= 0xFFFFFFFFull) return int64_t(n);
    }
    return -1;
}

// The ID list (RFC 2971) the session identifies itself with.
const char kIDList[] = "(\"name\" \"Rivorovovu\" \"version\" \"" ZR_VERSION_TEXT
                       "\" \"vendor\" \"Kestrove Corporation\" \"support\" NIL)";

}  // namespace

void ParseIMAPCapabilities(const char* text, size_t length, uint32_t* bits) {
    static const struct {
        const char* name;
        uint32_t bit;
    } kNames[] = {{"IMAP4REV1", kIMAPCapRev1},       {"LOGINDISABLED", kIMAPCapLoginDisabled},
                  {"AUTH=PLAIN", kIMAPCapAuthPlain}, {"AUTH=CRAM-MD5", kIMAPCapCramMD5},
                  {"STARTTLS", kIMAPCapStartTLS},    {"ID", kIMAPCapID}};
    size_t i = 0;
    while (i < length) {
        while (i < length && text[i] == ' ') i++;
        size_t start = i;
        while (i < length && text[i] != ' ') i++;
        const size_t n = i - start;
        for (const auto& k : kNames)
            if (std::strlen(k.name) == n && strncasecmp(text + start, k.name, n) == 0) *bits |= k.bit;
    }
}

bool SplitIMAPResponse(char* line, char** tag, char** status, char** rest) {
    char* blank = std::strchr(line, ' ');
    if (!blank) return false;
    *blank = 0;
    *tag = line;
    *status = blank + 1;
    char* second = std::strchr(*status, ' ');
    if (second) {
        *second = 0;
        *rest = second + 1;
    } else {
        *rest = nullptr;
    }
    return true;
}

void AppendIMAPString(std::vector<std::string>* segments, const std::string& text) {
    bool quotable = true;
    for (unsigned char c : text)
        if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) quotable = false;
    if (segments->empty()) segments->emplace_back();
    if (quotable) {
        std::string& s = segments->back();
        s += '"';
        for (char c : text) {
            if (c == '"' || c == '\\') s += '\\';
            s += c;
        }
        s += '"';
        return;
    }
    segments->back() += "{" + std::to_string(text.size()) + "}";
    segments->push_back(text);
}

// ---- response reader ---------------------------------------------------------------------------

void IMAPResponseReader::Reset() {
    line_.clear();
    tail_.clear();
    cut_ = false;
    inLiteral_ = false;
    continues_ = false;
    left_ = 0;
    discard_ = false;
}

void IMAPResponseReader::Append(const char* data, size_t length) {
    if (!cut_ && line_.size() + length <= kMaxLine) {
        line_.append(data, length);
        return;
    }
    if (!cut_) {
        const size_t room = kMaxLine - line_.size();
        line_.append(data, room);
        tail_.assign(line_, line_.size() > 64 ? line_.size() - 64 : 0, std::string::npos);
        cut_ = true;
        data += room;
        length -= room;
    }
    // Only the end of the line is kept, where a literal's announcement would stand.
    tail_.append(data, length);
    if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
}

void IMAPResponseReader::EndLine(Events* events) {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (cut_ && !tail_.empty() && tail_.back() == '\r') tail_.pop_back();
    const int64_t literal = AnnouncedLiteral(cut_ ? tail_ : line_);
    const bool continues = continues_;
    const bool cut = cut_;
    std::string line;
    line.swap(line_);
    tail_.clear();
    cut_ = false;
    continues_ = false;
    if (literal >= 0) {
        inLiteral_ = true;
        left_ = uint64_t(literal);
    }
    events->ResponseLine(line.c_str(), line.size(), continues, cut, literal);
    if (inLiteral_ && left_ == 0 && !discard_) {
        inLiteral_ = false;
        continues_ = true;
        events->LiteralEnd();
    }
}

void IMAPResponseReader::More(const char* data, size_t length, Events* events) {
    size_t i = 0;
    while (i < length) {
        if (discard_) break;
        if (inLiteral_) {
            const size_t n = size_t(std::min<uint64_t>(left_, length - i));
            left_ -= n;
            if (n) events->LiteralData(data + i, n);
            i += n;
            if (left_ == 0 && !discard_) {
                inLiteral_ = false;
                continues_ = true;
                events->LiteralEnd();
            }
            continue;
        }
        const void* lf = std::memchr(data + i, '\n', length - i);
        const size_t end = lf ? size_t(static_cast<const char*>(lf) - data) : length;
        Append(data + i, end - i);
        i = end;
        if (lf) {
            i++;
            EndLine(events);
        }
    }
    if (discard_) Reset();
}

// ---- dialogue ------------------------------------------------------------------------------------

IMAP4Dialogue::IMAP4Dialogue(CollectorDialogueHost* host, const CollectorDialogueSettings& settings)
    : host_(host), settings_(settings), port_(settings.port) {}

IMAP4Dialogue::~IMAP4Dialogue() { WipeSegments(); }

// The segments may hold the password: they are overwritten before they go.
void IMAP4Dialogue::WipeSegments() {
    for (std::string& s : segments_) OPENSSL_cleanse(s.data(), s.size());
    segments_.clear();
    nextSegment_ = 0;
}

void IMAP4Dialogue::Status(const char* format, ...) {
    char text[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host_->Status(text);
}

void IMAP4Dialogue::Log(int level, const char* format, ...) {
    if (!host_->Logs(level)) return;
    char text[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host_->Log(level, text);
}

bool IMAP4Dialogue::Tagged(const char* tag) const { return std::strcmp(tag, tag_) == 0; }
bool IMAP4Dialogue::Foreign(const char* tag) const { return std::strcmp(tag, "*") != 0 && !Tagged(tag); }

void IMAP4Dialogue::BeginCommand(const char* command) {
    WipeSegments();
    std::snprintf(tag_, sizeof tag_, "%.04u", ++tagCounter_);
    segments_.push_back(std::string(tag_) + " " + command);
}

int32_t IMAP4Dialogue::SendIMAPCommand(const char* command, const char* arguments) {
    BeginCommand(command);
    if (arguments) segments_.back() += std::string(" ") + arguments;
    return SendSegments(nullptr);
}

int32_t IMAP4Dialogue::SendSegments(const char* shown) {
    if (nextSegment_ >= segments_.size()) return 0;
    const size_t at = nextSegment_++;
    // A secret's later segments are literals of it: the log shows none of their bytes.
    return host_->SendCommand(segments_[at].c_str(), shown ? (at == 0 ? shown : "<literal>") : nullptr);
}

void IMAP4Dialogue::CodeCapabilities(const char* rest) {
    if (!rest) return;
    const char* code = FindNoCase(rest, std::strlen(rest), "[CAPABILITY ");
    if (!code) return;
    code += 12;
    const char* end = std::strchr(code, ']');
    ParseIMAPCapabilities(code, end ? size_t(end - code) : std::strlen(code), &caps_);
    capsKnown_ = true;
}

void IMAP4Dialogue::Connected() {
    reader_.Reset();
    lines_.Reset();
    substate_ = kIMAPGreeting;
    caps_ = 0;
    capsKnown_ = false;
    secure_ = ImplicitTLS();
    cramFailed_ = false;
    unseen_ = 0;
    uidValidity_ = 0;
    uids_.clear();
    index_ = 0;
    inLogin_ = 0;
    loginBytes_ = 0;
    expungeNeeded_ = false;
    relogin_ = false;
    fetching_ = responseIsMessage_ = messageLiteral_ = false;
    Status("Waiting for greeting");
}

void IMAP4Dialogue::Input(const char* data, size_t length) { reader_.More(data, length, this); }

// ---- lines ---------------------------------------------------------------------------------------

void IMAP4Dialogue::ResponseLine(const char* text, size_t length, bool continues, bool cut, int64_t literal) {
    Log(3, "Rcv: %.200s", text);
    if (fetching_ || responseIsMessage_) {
        FetchLine(text, length, continues, literal);
        return;
    }
    // The rest of a response whose literal was passed over.
    if (continues) return;
    std::string line(text, length);
    Handle(line.data(), cut);
}

void IMAP4Dialogue::Handle(char* line, bool cut) {
    if (substate_ == kIMAPChallenge && line[0] == '+') {
        Challenge(line);
        return;
    }
    char *tag = nullptr, *status = nullptr, *rest = nullptr;
    if (!SplitIMAPResponse(line, &tag, &status, &rest)) {
        if (std::strcmp(line, "+") == 0) {
            // A continuation without text: as "+ " with text.
            static char plus[] = "+";
            static char empty[] = "";
            tag = plus;
            status = empty;
        } else {
            if (substate_ == kIMAPLoginAnswer || substate_ == kIMAPSelectAnswer || substate_ == kIMAPSearchAnswer) {
                Log(1, "Connection to IMAP server failed with: %s", line);
                Leave();
            }
            return;
        }
    }
    switch (substate_) {
        case kIMAPGreeting: Greeting(status, rest); break;
        case kIMAPCapability:
        case kIMAPCapabilityTLS: CapabilityAnswer(tag, status, rest); break;
        case kIMAPStartTLS:
            if (!std::strcmp(tag, "*")) break;
            StartTLSAnswer(Tagged(tag) && IsOK(status), Tagged(tag) ? status : tag);
            break;
        case kIMAPLoginAnswer: LoginAnswer(tag, status, rest); break;
        case kIMAPChallenge:
            if (!std::strcmp(tag, "*")) break;
            // The server answered the AUTHENTICATE without a challenge.
            cramFailed_ = true;
            Status("AUTHENTICATE failed, attempting LOGIN");
            SendIMAPLogin();
            break;
        case kIMAPAuthAnswer: AuthAnswer(tag, status, rest); break;
        case kIMAPIDAnswer:
            if (!std::strcmp(tag, "*")) break;
            substate_ = kIMAPSelect;
            Advance();
            break;
        case kIMAPSelectAnswer: SelectAnswer(tag, status, rest); break;
        case kIMAPSearchAnswer: SearchAnswer(tag, status, rest, cut); break;
        case kIMAPStoreAnswer: StoreAnswer(tag, status, rest); break;
        case kIMAPExpungeAnswer:
            if (!std::strcmp(tag, "*")) break;
            if (!Tagged(tag) || !IsOK(status))
                Log(3, "Error received for EXPUNGE command for server %s for user %s account %s: %s %s %s",
                    settings_.host.c_str(), settings_.userName.c_str(), settings_.uid.c_str(), tag, status,
                    rest ? rest : "");
            Leave();
            break;
        case kIMAPLogoutAnswer: LogoutAnswer(tag, status, rest); break;
        default: break;  // nothing is expected: the line is passed over
    }
}

void IMAP4Dialogue::Greeting(char* status, char* rest) {
    if (strcasecmp(status, "BYE") == 0) {
        Log(1, "IMAP server rejected connection: %s %s", status, rest ? rest : "");
        Leave();
        return;
    }
    CodeCapabilities(rest);
    if (strcasecmp(status, "PREAUTH") == 0) {
        logins_++;
        host_->LoggedIn();
        substate_ = kIMAPSelect;
        Advance();
        return;
    }
    // With TLS off for the host, port 993 is connected with TLS this once; later connections of
    // the run go to port 143.
    const bool implicitTLS = ImplicitTLS();
    if (settings_.noTLS && port_ == 993) port_ = 143;
    if (implicitTLS || settings_.noTLS) {
        Login();
    } else if (!capsKnown_) {
        Status("Sending CAPABILITY command");
        substate_ = kIMAPCapability;
        if (int32_t r = SendIMAPCommand("CAPABILITY")) {
            Error(r);
            return;
        }
        Status("Waiting for CAPABILITY response");
    } else if (caps_ & kIMAPCapStartTLS) {
        substate_ = kIMAPStartTLS;
        if (int32_t r = SendIMAPCommand("STARTTLS")) Error(r);
    } else {
        Login();
    }
}

void IMAP4Dialogue::CapabilityAnswer(char* tag, char* status, char* rest) {
    if (!std::strcmp(tag, "*")) {
        if (strcasecmp(status, "CAPABILITY") == 0) {
            if (rest) ParseIMAPCapabilities(rest, std::strlen(rest), &caps_);
            capsKnown_ = true;
        }
        return;
    }
    const bool afterTLS = substate_ == kIMAPCapabilityTLS;
    if (Tagged(tag) && IsOK(status)) {
        if (!afterTLS && (caps_ & kIMAPCapStartTLS)) {
            substate_ = kIMAPStartTLS;
            if (int32_t r = SendIMAPCommand("STARTTLS")) Error(r);
            return;
        }
        Login();
        return;
    }
    if (Foreign(tag))
        Log(1, "Unexpected response to CAPABILITY command: %s %s %s", tag, status, rest ? rest : "");
    else
        Log(1, "CAPABILITY command failed with: %s %s", status, rest ? rest : "");
    Status("CAPABILITY command failed: %s", status);
    if (afterTLS || settings_.noTLS) {
        Login();
        return;
    }
    // Without the server's capabilities there is no telling whether the password may go in clear.
    Log(1, "No capabilities from the server; not logging in without TLS");
    Leave();
}

void IMAP4Dialogue::StartTLSAnswer(bool ok, const char* status) {
    if (!ok) {
        // A refused upgrade: the login would go in clear, which the offer of STARTTLS ruled out.
        Status("STARTTLS comnmand failed: %s", status);
        Log(1, "TLS negotiation failed; not logging in without it");
        Leave();
        return;
    }
    // What came in clear after the server's OK is not read on the secured connection.
    reader_.Discard();
    const bool secured = host_->StartTLS();
    Status("TLS negotiation %s", secured ? "succeeded" : "failed");
    if (!secured) {
        // The server may already speak TLS: nothing more is sent, the password least of all.
        Log(1, "TLS negotiation failed; not logging in without it");
        host_->CloseStream();
        substate_ = kIMAPClosing;
        return;
    }
    secure_ = true;
    // Capabilities told before TLS are not trusted after it (RFC 3501 6.2.1).
    caps_ = 0;
    capsKnown_ = false;
    substate_ = kIMAPCapabilityTLS;
    if (int32_t r = SendIMAPCommand("CAPABILITY")) Error(r);
}

void IMAP4Dialogue::Login() {
    substate_ = kIMAPLogin;
    if ((caps_ & kIMAPCapCramMD5) && !(caps_ & kIMAPCapAuthPlain) && !cramFailed_) {
        substate_ = kIMAPChallenge;
        if (int32_t r = SendIMAPCommand("AUTHENTICATE", "CRAM-MD5")) {
            Error(r);
            return;
        }
        Status("Waiting for AUTHENTICATE challenge");
        return;
    }
    SendIMAPLogin();
}

void IMAP4Dialogue::SendIMAPLogin() {
    if (caps_ & kIMAPCapLoginDisabled) {
        // RFC 3501 6.2.3: no LOGIN where the server disabled it.
        Log(1, "The server has disabled LOGIN on this connection; the password is not sent");
        Leave();
        return;
    }
    if (!(caps_ & kIMAPCapAuthPlain)) Status("Attempting LOGIN");
    BeginCommand("LOGIN ");
    AppendIMAPString(&segments_, settings_.uid);
    segments_.back() += ' ';
    AppendIMAPString(&segments_, settings_.password);
    char shown[200];
    std::snprintf(shown, sizeof shown, "%s LOGIN \"%.64s\" <password>", tag_, settings_.uid.c_str());
    substate_ = kIMAPLoginAnswer;
    Status("Waiting for LOGIN response");
    if (int32_t r = SendSegments(shown)) Error(r);
}

void IMAP4Dialogue::LoginAnswer(char* tag, char* status, char* rest) {
    if (!std::strcmp(tag, "+") && nextSegment_ < segments_.size()) {
        if (int32_t r = SendSegments("")) Error(r);
        return;
    }
    if (!std::strcmp(tag, "*")) {
        if (strcasecmp(status, "CAPABILITY") == 0 && rest) {
            ParseIMAPCapabilities(rest, std::strlen(rest), &caps_);
            capsKnown_ = true;
        }
        return;
    }
    WipeSegments();
    if (!Tagged(tag) || !IsOK(status)) {
        Failure(tag, status, rest);
        return;
    }
    CodeCapabilities(rest);
    logins_++;
    host_->LoggedIn();
    substate_ = kIMAPLoggedIn;
    Advance();
}

void IMAP4Dialogue::Challenge(char* line) {
    const char* text = line + 1;
    while (*text == ' ') text++;
    uint8_t challenge[512];
    size_t n = ZPBase64Decode(text, std::strlen(text), challenge, sizeof challenge);
    if (n > sizeof challenge) n = sizeof challenge;
    char hex[40] = {0};
    HMACMD5Hex(settings_.password.data(), settings_.password.size(), challenge, n, hex, sizeof hex);
    std::string answer = settings_.uid + " " + hex;
    std::string encoded((answer.size() + 2) / 3 * 4 + 8, '\0');
    encoded.resize(size_t(Base64Encode(answer.data(), answer.size(), encoded.data(), encoded.size())));
    OPENSSL_cleanse(challenge, sizeof challenge);
    OPENSSL_cleanse(hex, sizeof hex);
    OPENSSL_cleanse(answer.data(), answer.size());
    Status("Waiting for AUTHENTICATE response");
    substate_ = kIMAPAuthAnswer;
    if (int32_t r = host_->SendCommand(encoded.c_str(), "<CRAM-MD5 response>")) Error(r);
}

void IMAP4Dialogue::AuthAnswer(char* tag, char* status, char* rest) {
    if (!std::strcmp(tag, "*")) {
        if (strcasecmp(status, "CAPABILITY") == 0 && rest) {
            ParseIMAPCapabilities(rest, std::strlen(rest), &caps_);
            capsKnown_ = true;
        }
        return;
    }
    if (!std::strcmp(tag, "+")) {
        // A second challenge: the exchange is cancelled (RFC 3501 6.2.2) and LOGIN follows.
        if (int32_t r = host_->SendCommand("*", nullptr)) Error(r);
        return;
    }
    if (Tagged(tag) && IsOK(status)) {
        CodeCapabilities(rest);
        logins_++;
        host_->LoggedIn();
        substate_ = kIMAPLoggedIn;
        Advance();
        return;
    }
    cramFailed_ = true;
    Status("AUTHENTICATE failed, attempting LOGIN");
    SendIMAPLogin();
}

void IMAP4Dialogue::SelectAnswer(char* tag, char* status, char* rest) {
    if (!std::strcmp(tag, "+") && nextSegment_ < segments_.size()) {
        if (int32_t r = SendSegments(nullptr)) Error(r);
        return;
    }
    if (!std::strcmp(tag, "*")) {
        if (IsOK(status) && rest) {
            if (const char* code = FindNoCase(rest, std::strlen(rest), "[UNSEEN ")) {
                unseen_ = uint32_t(std::strtoul(code + 8, nullptr, 10));
                Log(5, "%u Unseen messages", unseen_);
            }
            if (const char* code = FindNoCase(rest, std::strlen(rest), "[UIDVALIDITY ")) {
                const unsigned long long v = std::strtoull(code + 13, nullptr, 10);
                uidValidity_ = v <= 0xFFFFFFFFull ? uint32_t(v) : 0;
            }
        } else if (rest && strcasecmp(rest, "RECENT") == 0) {
            Log(5, "%lu Recent messages", std::strtoul(status, nullptr, 10));
        }
        return;
    }
    if (!Tagged(tag) || !IsOK(status)) {
        Failure(tag, status, rest);
        return;
    }
    substate_ = kIMAPSearchAnswer;
    const bool all = unseen_ == 0 && settings_.deleteAfterImport;
    if (int32_t r = SendIMAPCommand("UID SEARCH", all ? "1:* NOT DELETED" : "1:* UNSEEN NOT DELETED")) Error(r);
}

void IMAP4Dialogue::SearchAnswer(char* tag, char* status, char* rest, bool cut) {
    if (!std::strcmp(tag, "*")) {
        if (strcasecmp(status, "SEARCH") != 0) return;
        uids_.clear();
        const char* p = rest ? rest : "";
        while (*p) {
            while (*p == ' ') p++;
            const char* start = p;
            uint64_t n = 0;
            while (std::isdigit(static_cast<unsigned char>(*p)) && n <= 0xFFFFFFFFull) n = n * 10 + uint64_t(*p++ - '0');
            const bool number = p > start && (*p == ' ' || *p == 0) && n > 0 && n <= 0xFFFFFFFFull;
            // The last number of a line cut short may be cut too: it is left for a later run.
            const bool last = *p == 0;
            if (number && !(cut && last)) uids_.push_back(uint32_t(n));
            while (*p && *p != ' ') p++;
        }
        return;
    }
    if (!Tagged(tag) || !IsOK(status)) {
        Failure(tag, status, rest);
        return;
    }
    // Ids of messages filed earlier that the folder no longer lists as ones to take are dropped.
    if (uidValidity_) {
        std::vector<std::string> listed;
        listed.reserve(uids_.size());
        for (uint32_t uid : uids_) listed.push_back(FiledID(uid));
        host_->KeepCollected(listed);
    }
    index_ = 1;
    substate_ = kIMAPNextMessage;
    Advance();
}

std::string IMAP4Dialogue::FiledID(uint32_t uid) const {
    return uidValidity_ ? std::to_string(uidValidity_) + "." + std::to_string(uid) : std::string();
}

// ---- messages ------------------------------------------------------------------------------------

void IMAP4Dialogue::NextMessage() {
    while (index_ >= 1 && index_ <= uids_.size() && keptUIDs_.count(uids_[index_ - 1])) index_++;
    if (index_ == 0 || index_ > uids_.size()) {
        Leave();
        return;
    }
    uid_ = uids_[index_ - 1];
    if (uidValidity_ && host_->Collected(FiledID(uid_))) {
        // Filed by an earlier run that ended before the message was marked: marked now.
        Log(2, "Message %u was filed already; marking it", uid_);
        substate_ = kIMAPDelivered;
        Advance();
        return;
    }
    Status("Asking for message %lu", static_cast<unsigned long>(index_));
    fetching_ = true;
    responseIsMessage_ = messageLiteral_ = gotMessage_ = false;
    responseUID_ = -1;
    after_ = After::kNothing;
    coreClosedEarly_ = coreConfirmedEarly_ = false;
    lines_.Reset();
    substate_ = kIMAPFetchAnswer;
    char arguments[48];
    std::snprintf(arguments, sizeof arguments, "%u (BODY.PEEK[])", uid_);
    if (int32_t r = SendIMAPCommand("UID FETCH", arguments)) {
        fetching_ = false;
        Error(r);
    }
}

void IMAP4Dialogue::FetchLine(const char* text, size_t length, bool continues, int64_t literal) {
    if (continues) {
        if (!responseIsMessage_) return;  // the rest of a response that is not the message's
        if (responseUID_ < 0) responseUID_ = ItemUID(text, length);
        // Another literal in the same response is not the message; the response goes on.
        if (literal < 0) EndOfResponse();
        return;
    }
    std::string line(text, length);
    char *tag = nullptr, *status = nullptr, *rest = nullptr;
    if (!SplitIMAPResponse(line.data(), &tag, &status, &rest)) return;
    if (Tagged(tag)) {
        FetchDone(status);
        return;
    }
    if (std::strcmp(tag, "*") != 0) {
        // A line no command of this dialogue asked for: the server is not followed further,
        // unless a message it brought waits for the core server.
        if (after_ == After::kNothing && !gotMessage_) {
            fetching_ = false;
            Failure(tag, status, rest);
        }
        return;
    }
    // Untagged: the message's FETCH response, or anything else (EXISTS, EXPUNGE, flags), passed over.
    if (!rest || strncasecmp(rest, "FETCH", 5) != 0 || literal < 0 || gotMessage_) return;
    const size_t at = size_t(rest - line.data());
    const std::string items(text + at, length - at);
    // The literal follows "BODY[]".
    size_t brace = items.rfind('{');
    size_t before = brace;
    while (before > 0 && items[before - 1] == ' ') before--;
    if (brace == std::string::npos || before < 6 || strncasecmp(items.c_str() + before - 6, "BODY[]", 6) != 0) return;
    responseUID_ = ItemUID(items.data(), brace);
    if (responseUID_ >= 0 && responseUID_ != int64_t(uid_)) {
        Log(1, "FETCH answered with message %lld in place of %u; passed over", static_cast<long long>(responseUID_),
            uid_);
        return;
    }
    gotMessage_ = true;
    responseIsMessage_ = true;
    messageLiteral_ = true;
    ended_ = false;
    if (literal == 0) {
        Log(1, "Message %u is empty on the server; it stays there", uid_);
        messageOpen_ = false;
        openError_ = 0;
        return;
    }
    Log(3, "FETCHing message %lu", static_cast<unsigned long>(index_));
    Status("Retrieving message %lu for server %s for user %s account %s", static_cast<unsigned long>(index_),
           settings_.host.c_str(), settings_.userName.c_str(), settings_.uid.c_str());
    openError_ = host_->OpenMessage(uint32_t(index_));
    messageOpen_ = openError_ == 0;
    Status("Receiving message data for server %s for user %s account %s", settings_.host.c_str(),
           settings_.userName.c_str(), settings_.uid.c_str());
    substate_ = kIMAPMessageLines;
}

void IMAP4Dialogue::MessageLineProc(void* dialogue, const char* text, size_t length, bool continued) {
    auto* d = static_cast<IMAP4Dialogue*>(dialogue);
    const uint64_t n = length + (continued ? 0 : 2);
    d->bytes_ += n;
    d->loginBytes_ += n;
    d->Log(3, "Rcv: %.200s", text);
    if (d->messageOpen_) d->host_->MessageLine(text, length);
}

void IMAP4Dialogue::LiteralData(const char* data, size_t length) {
    if (messageLiteral_) lines_.More(data, length, MessageLineProc, this);
}

void IMAP4Dialogue::LiteralEnd() {
    if (!messageLiteral_) return;
    // The literal's last line, with or without its line end.
    lines_.Finish(MessageLineProc, this);
    messageLiteral_ = false;
}

// The message's FETCH response is complete.
void IMAP4Dialogue::EndOfResponse() {
    responseIsMessage_ = false;
    substate_ = kIMAPAwaitCore;
    const unsigned long n = static_cast<unsigned long>(index_);
    if (!messageOpen_) {
        after_ = After::kKeep;
    } else if (responseUID_ >= 0 && responseUID_ != int64_t(uid_)) {
        Log(1, "FETCH answered with message %lld in place of %u; passed over", static_cast<long long>(responseUID_),
            uid_);
        messageOpen_ = false;
        host_->DropMessage();
        after_ = After::kKeep;
    } else {
        const CollectorVerdict verdict = host_->EndMessage();
        if (verdict == CollectorVerdict::kFiled) {
            ended_ = true;
            after_ = After::kAwaitCore;
            if (coreClosedEarly_) {
                CoreClosed(coreConfirmedEarly_);
                return;
            }
        } else {
            messageOpen_ = false;
            host_->DropMessage();
            Log(4, verdict == CollectorVerdict::kRejected ? "Aborting rejected inbound message %lu"
                                                           : "Aborting partial inbound message %lu", n);
            Status("Cleaning up after aborted message");
            // A refused message goes from the server; an aborted one stays there as it was.
            after_ = verdict == CollectorVerdict::kRejected ? After::kMark : After::kKeep;
        }
    }
    if (!fetching_) Settle();
}

void IMAP4Dialogue::FetchDone(char* status) {
    fetching_ = false;
    if (responseIsMessage_) {
        // The answer came before the message's response was complete: it is not filed.
        responseIsMessage_ = messageLiteral_ = false;
        if (messageOpen_) {
            messageOpen_ = false;
            host_->DropMessage();
        }
        after_ = After::kKeep;
    }
    if (!gotMessage_) {
        if (IsOK(status))
            Log(1, "Message %u was not returned by the server; advancing to next message", uid_);
        else
            Log(1, "FETCH of message %u failed: %s", uid_, status);
        Status("FETCH failed, advancing to next message");
        index_++;
        substate_ = kIMAPNextMessage;
        Advance();
        return;
    }
    Settle();
}

// Once the FETCH is answered: the message marked, kept or waiting for the core server.
void IMAP4Dialogue::Settle() {
    switch (after_) {
        case After::kAwaitCore: return;  // CoreClosed settles it
        case After::kMark:
            after_ = After::kNothing;
            substate_ = kIMAPDelivered;
            Advance();
            return;
        case After::kKeep:
            after_ = After::kNothing;
            KeepMessage();
            AfterMessage();
            return;
        case After::kNothing: return;
    }
}

void IMAP4Dialogue::CoreClosed(bool confirmed) {
    if (AwaitingCore()) {
        messageOpen_ = ended_ = false;
        host_->MessageDone();
        if (confirmed && uidValidity_) host_->NoteCollected(FiledID(uid_));
        if (substate_ != kIMAPAwaitCore) {
            // The connection ended while the core server had the message: nothing can be marked.
            kept_++;
            if (confirmed)
                Log(1, "Message %u was filed after the connection ended; it stays on the IMAP server", uid_);
            return;
        }
        if (!confirmed) {
            // Not filed: the message stays on the server, and the run goes on with the next one.
            Log(3, "Message %u not confirmed by the server; left on the IMAP server", uid_);
            Status("Cleaning up after message delivery");
        }
        after_ = confirmed ? After::kMark : After::kKeep;
        if (!fetching_) Settle();
        return;
    }
    if (messageOpen_) {
        coreClosedEarly_ = true;
        coreConfirmedEarly_ = confirmed;
    }
}

void IMAP4Dialogue::StoreAnswer(char* tag, char* status, char* rest) {
    if (!std::strcmp(tag, "*")) return;  // the flags the store set
    if (Foreign(tag)) {
        kept_++;
        Failure(tag, status, rest);
        return;
    }
    if (IsOK(status)) {
        if (marking_) {
            expungeNeeded_ = true;
            deleted_++;
        }
    } else {
        Log(3, "Error setting %s flag on message %u: %s %s", marking_ ? "Deleted" : "Seen", uid_, status,
            rest ? rest : "");
        if (marking_) kept_++;
    }
    Status("Cleaning up after message delivery");
    AfterMessage();
}

void IMAP4Dialogue::KeepMessage() {
    kept_++;
    keptUIDs_.insert(uid_);
}

void IMAP4Dialogue::AfterMessage() {
    inLogin_++;
    const bool messageLimit = settings_.messagesPerLogin > 0 && inLogin_ >= settings_.messagesPerLogin;
    const bool byteLimit = settings_.bytesPerLogin != 0 && loginBytes_ > settings_.bytesPerLogin;
    if ((messageLimit || byteLimit) && index_ < uids_.size()) {
        Status("Reached message/byte limit, logging out and back in");
        relogin_ = true;
        Leave();
        return;
    }
    Status("Advancing to next message");
    index_++;
    substate_ = kIMAPNextMessage;
    Advance();
}

// The substates that need no line of the server.
void IMAP4Dialogue::Advance() {
    switch (substate_) {
        case kIMAPLoggedIn:
            if (caps_ & kIMAPCapID) {
                Status("Sending ID command");
                substate_ = kIMAPIDAnswer;
                if (int32_t r = SendIMAPCommand("ID", kIDList)) {
                    Error(r);
                    return;
                }
                Status("Waiting for ID response");
                return;
            }
            substate_ = kIMAPSelect;
            [[fallthrough]];
        case kIMAPSelect: {
            Status("Sending SELECT command");
            BeginCommand("SELECT ");
            AppendIMAPString(&segments_, settings_.mailbox);
            substate_ = kIMAPSelectAnswer;
            if (int32_t r = SendSegments(nullptr)) {
                Error(r);
                return;
            }
            Status("Waiting for SELECT response");
            return;
        }
        case kIMAPNextMessage: NextMessage(); return;
        case kIMAPDelivered: {
            char arguments[64];
            marking_ = settings_.deleteAfterImport;
            std::snprintf(arguments, sizeof arguments, "%u +FLAGS.SILENT (%s)", uid_, marking_ ? "\\Deleted" : "\\Seen");
            Status("Waiting for STORE reply");
            substate_ = kIMAPStoreAnswer;
            if (int32_t r = SendIMAPCommand("UID STORE", arguments)) Error(r);
            return;
        }
        default: return;
    }
}

void IMAP4Dialogue::Failure(const char* tag, const char* status, const char* rest) {
    Log(1, "Connection to IMAP server failed with: %s %s %s", tag, status, rest ? rest : "");
    Leave();
}

void IMAP4Dialogue::Error(int32_t code) {
    Log(1, "Connection error: %d; closing", int(code));
    Leave();
}

// Leaving: EXPUNGE when messages were marked, then LOGOUT. Sends that fail show as the stream's
// close.
void IMAP4Dialogue::Leave() {
    if (expungeNeeded_) {
        expungeNeeded_ = false;
        Status("Sending EXPUNGE command");
        substate_ = kIMAPExpungeAnswer;
        (void)SendIMAPCommand("EXPUNGE");
        Status("Waiting for EXPUNGE reply");
        return;
    }
    Status("Sending LOGOUT command");
    substate_ = kIMAPLogoutAnswer;
    (void)SendIMAPCommand("LOGOUT");
    Status("Waiting for LOGOUT reply");
}

void IMAP4Dialogue::LogoutAnswer(char* tag, char* status, char* rest) {
    if (!std::strcmp(tag, "*")) return;  // BYE
    if (!Tagged(tag) || !IsOK(status))
        Log(3, "Error received for LOGOUT command for server %s for user %s account %s: %s %s %s",
            settings_.host.c_str(), settings_.userName.c_str(), settings_.uid.c_str(), tag, status, rest ? rest : "");
    Status("Waiting for connection to close");
    host_->CloseStream();
    substate_ = kIMAPClosing;
}

void IMAP4Dialogue::TimedOut() {
    Log(3, "Stream timed out, closing");
    host_->CloseStream();
    Status("Waiting for connection to close");
    substate_ = kIMAPClosing;
}

CollectorDialogue::AfterClose IMAP4Dialogue::Closed() {
    if (messageOpen_ && !ended_) {
        // Cut short before its literal ended: not filed, left on the server.
        Log(1, "Connection closed during message %u; it stays on the IMAP server", uid_);
        messageOpen_ = false;
        host_->DropMessage();
        kept_++;
    }
    reader_.Reset();
    lines_.Reset();
    fetching_ = responseIsMessage_ = messageLiteral_ = false;
    substate_ = kIMAPClosing;
    WipeSegments();
    if (relogin_) {
        relogin_ = false;
        return AfterClose::kReconnect;
    }
    return AfterClose::kEnd;
}
