// The check of an SMTP client's credentials by a login to the core server.
#include "smtp/smtp_login.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "charset/charset.h"
#include "doc/docbuf.h"
#include "inetcli/inet_status.h"
#include "smtp/gw_link.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/login_guard.h"
#include "tcpconn/net_defence.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_numtext.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

// Number of the configuration field that holds the strike limit, which the constructor reads.
constexpr int16_t kFieldStrikeLimit = 2900;
constexpr int16_t kSMTPService = 12;
constexpr uint32_t kSecondsTo1970 = 2082844800u;
// How long a login may take before it counts as failed.
constexpr uint64_t kLoginSeconds = 60;

// Passed to CInetClient as its log function and used here directly. A message is dropped when the
// module's level is below the message's own.
void LoginLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
void LoginLog(int level, const char* format, ...) {
    if (gLogModules[kLogSMTPCon].level < level) return;
    va_list ap;
    va_start(ap, format);
    LogPrefix(gLogModules[kLogSMTPCon].name, LogCurrentTask());
    LogWriteLine(nullptr, format, ap);
    va_end(ap);
}

}  // namespace

CSMTPUserLogin::CSMTPUserLogin(uint64_t task, int32_t logLevel, const char* peer)
    : CInetClient(LoginLog, 0), task_(task), logLevel_(logLevel), peer_(peer ? peer : "") {
    // Strikes are counted and cleared under this string, so the cut to 25 characters is made once,
    // before any login uses it.
    if (peer_.size() > 25) peer_.resize(25);
    int16_t limit = 50;
    // The limit goes back to 50 when the read fails, whatever the call left in the variable. A
    // configured 0 turns strike handling off in UpdateAuthStatus.
    if (!GetCfgShort(nullptr, &limit, kCfgFormMain, kFieldStrikeLimit, 0)) limit = 50;
    StrikeLimit = limit;
}

CSMTPUserLogin::~CSMTPUserLogin() {
    OPENSSL_cleanse(ResponseBuffer, sizeof ResponseBuffer);
    // Either condition is enough, so a connection whose login never completed is closed too.
    if (IsLoggedIn() || Connection()) Logout(1, -1);
}

// Decodes one base64 answer into out, which needs room for up to 255 bytes and the closing null.
// The length matters to AuthPlain, whose text has nulls inside; the other callers pass nullptr and
// read a plain string.
bool CSMTPUserLogin::Decode(const char* text, char* out, size_t* length) {
    uint8_t buf[256];
    size_t n = ZPBase64Decode(text, strlen(text), buf, sizeof buf - 1);
    bool fits = n < sizeof buf;
    if (fits) {
        memcpy(out, buf, n);
        out[n] = 0;
        if (length) *length = n;
    }
    // The wipe comes before the return so that it also covers input that did not fit.
    OPENSSL_cleanse(buf, sizeof buf);
    return fits;
}

// Leaves the plain challenge in NameBuffer, where AuthCramMD5 needs it unchanged, and returns the
// base64 form in ResponseBuffer. The caller must use the returned text before the next answer is
// decoded, because that overwrites the same buffer.
const char* CSMTPUserLogin::CramMD5Challenge(const char* hostName) {
    uint32_t now = ZPGetCachedDateTime();
    // Moves the clock value to the 1970 epoch: 2082844860 becomes 60. An earlier value becomes 0
    // instead of wrapping around.
    time_t t = time_t(now >= kSecondsTo1970 ? now - kSecondsTo1970 : 0);
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    // Random bytes make every challenge unique, so that a recorded answer is of no use again.
    uint8_t nonce[8] = {0};
    if (RAND_bytes(nonce, sizeof nonce) != 1) memset(nonce, 0, sizeof nonce);
    char hex[17];
    // Each pass writes two digits and a null that the next pass overwrites, so 8 bytes fill 16
    // characters plus the final null.
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", nonce[i]);
    snprintf(NameBuffer, sizeof NameBuffer, "<%s.%ld.%s@%s>", stamp, long(int32_t(uint32_t(task_))), hex,
             hostName ? hostName : "");
    uint64_t n = Base64Encode(NameBuffer, strlen(NameBuffer), ResponseBuffer, sizeof ResponseBuffer - 1);
    ResponseBuffer[n] = 0;
    return ResponseBuffer;
}

// Splits the decoded answer at its nulls into authorization name, user and password. For "a",
// null, "bob", null, "pw", n is 8, the user starts at offset 2 and the password at offset 6.
int32_t CSMTPUserLogin::AuthPlain(const char* response) {
    if (!response || strcmp(response, "*") == 0) return 501;
    size_t n = 0;
    if (!Decode(response, ResponseBuffer, &n)) return 501;
    const char* authz = "";
    const char* user;
    const char* end = ResponseBuffer + n;
    if (ResponseBuffer[0] != 0) {
        authz = ResponseBuffer;
        const char* nul = static_cast<const char*>(memchr(ResponseBuffer, 0, n));
        if (!nul || nul + 1 > end) return 501;
        user = nul + 1;
    } else {
        // A leading null means an empty authorization name, so the user follows directly. An empty
        // answer is caught by the check against end below.
        user = ResponseBuffer + 1;
    }
    if (user >= end || !*user) return 501;
    size_t userLen = strnlen(user, size_t(end - user));
    // Without a second null the password pointer stays at end and its length becomes 0, so nothing
    // past the decoded bytes is read.
    const char* password = user + userLen < end ? user + userLen + 1 : end;
    size_t passLen = password < end ? strnlen(password, size_t(end - password)) : 0;
    // The names go to the core server in its own character set.
    char u[128] = {0}, p[128] = {0};
    uint16_t src = 65001, dst = uint16_t(GetServerCharset());
    // Each length goes in as the room available and comes back as the index for the closing null,
    // hence the byte held back.
    uint64_t uOut = sizeof u - 1, pOut = sizeof p - 1;
    CharsetConvert(user, userLen, &src, u, &uOut, &dst, kLineEndNone, kCSFlagComplete, kNormDefault);
    src = 65001;
    dst = uint16_t(GetServerCharset());
    CharsetConvert(password, passLen, &src, p, &pOut, &dst, kLineEndNone, kCSFlagComplete, kNormDefault);
    u[uOut] = 0;
    p[pOut] = 0;
    std::string shownUser = LogEscapeText(u);
    if (*authz) LoginLog(5, "PLAIN response: %s,%s <password>", LogEscapeText(authz).c_str(), shownUser.c_str());
    else LoginLog(5, "PLAIN response: %s <password>", shownUser.c_str());
    int32_t r = LoginWithPassword(u, p);
    OPENSSL_cleanse(p, sizeof p);
    OPENSSL_cleanse(ResponseBuffer, sizeof ResponseBuffer);
    return r != 0 ? 535 : WaitForLogin(r);
}

// Called twice: first with the user name, which stays in NameBuffer and yields 334 to ask for the
// password, then with a null userLine and the password. NameBuffer must not be reused in between.
int32_t CSMTPUserLogin::AuthLoginStep(const char* userLine, const char* passwordLine) {
    if (userLine) {
        if (strcmp(userLine, "*") == 0) return 501;
        if (!Decode(userLine, NameBuffer, nullptr)) return 501;
        return 334;
    }
    if (!passwordLine || !NameBuffer[0] || strcmp(passwordLine, "*") == 0) return 501;
    if (!Decode(passwordLine, ResponseBuffer, nullptr)) return 501;
    LoginLog(5, "LOGIN response: %s <password>", LogEscapeText(NameBuffer).c_str());
    int32_t r = LoginWithPassword(NameBuffer, ResponseBuffer);
    OPENSSL_cleanse(ResponseBuffer, sizeof ResponseBuffer);
    return r != 0 ? 535 : WaitForLogin(r);
}

int32_t CSMTPUserLogin::AuthCramMD5(const char* response) {
    if (!response || strcmp(response, "*") == 0) return 501;
    if (!Decode(response, ResponseBuffer, nullptr)) return 501;
    LoginLog(5, "CRAM-MD5 response: %s", LogEscapeText(ResponseBuffer).c_str());
    // The answer is the user name, a space and the digest: "ann ab12" gives user "ann" and digest
    // "ab12".
    char* space = strchr(ResponseBuffer, ' ');
    if (!space) return 501;
    *space = 0;
    const char* digest = space + 1;
    while (*digest == ' ') digest++;
    LoginLog(5, "CRAM-MD5: User \"%s\", challenge %s, response %s", LogEscapeText(ResponseBuffer).c_str(),
             LogEscapeText(NameBuffer).c_str(), LogEscapeText(digest).c_str());
    int32_t r = LoginWithChallenge(ResponseBuffer, NameBuffer, digest);
    return r != 0 ? 535 : WaitForLogin(r);
}

int32_t CSMTPUserLogin::LoginWithPassword(const char* user, const char* password) {
    // Stored before the login starts, because UpdateAuthStatus and Idle both read the name from
    // here.
    user_ = user;
    InetLoginInfo info;
    info.task = ZPTaskID{task_};
    info.service = kSMTPService;
    info.shareMode = 1;
    info.user = user;
    info.password = password;
    ZPErr r = AuthLogin(&info);
    // A success is only settled once the login has ended (WaitForLogin).
    if (r != 0) UpdateAuthStatus(r);
    return r;
}

int32_t CSMTPUserLogin::LoginWithChallenge(const char* user, const char* challenge, const char* digest) {
    user_ = user;
    InetLoginInfo info;
    info.task = ZPTaskID{task_};
    info.service = kSMTPService;
    info.shareMode = 1;
    info.user = user;
    info.connectKind = 2;
    info.challenge = challenge;
    info.response = digest;
    info.gatewayCID = int32_t(NotificationChannelID());
    ZPErr r = AuthLogin(&info);
    // A success is only settled once the login has ended (WaitForLogin).
    if (r != 0) UpdateAuthStatus(r);
    return r;
}

// One polling step of WaitForLogin. It sets Done once the outcome is known, with Result 0 for
// success and -1 when the service stops or the gateway link is no longer logged in.
ZPErr CSMTPUserLogin::Idle() {
    if (!IsServiceRunning() || !GWLinkLoggedIn()) {
        Done = true;
        Result = -1;
        return 0;
    }
    InetEvent e = GetEvent();
    // Other event codes leave Done unchanged, so the caller polls again until its deadline.
    if (e.code != 1) return 0;
    if (logLevel_ >= 1) LoginLog(1, "User \"%s\" logged in to Rivorovovu server", LogEscapeText(user_).c_str());
    // Relaying stays refused when the login returns no info block.
    MayRelay = false;
    if (const uint8_t* reply = GetLoginInfo()) {
        // From 10198 on, the reply carries the answer itself in bit 20 of the value at offset 38.
        // Older replies need the configuration check below.
        if (ZPLoad16(reply + 22) >= 10198) {
            MayRelay = (ZPLoad32(reply + 38) >> 20) & 1;
        } else {
            static const struct {
                int16_t field;
                int bit;
            } kRelaySettings[] = {{2461, 29}, {2462, 31}, {2463, 5}, {2464, 30}, {2465, 19}, {2466, 26}};
            uint32_t privileges = ZPLoad32(reply + 28);
            MayRelay = true;
            // Every setting that is switched on demands its privilege bit. If field 2463 is
            // nonzero and bit 5 is clear, relaying is refused; a setting that is 0 or unreadable
            // demands nothing.
            for (const auto& s : kRelaySettings) {
                int16_t v = 0;
                if (GetCfgShort(nullptr, &v, kCfgFormMain, s.field, 0) && v != 0 && !((privileges >> s.bit) & 1))
                    MayRelay = false;
            }
        }
    }
    Result = 0;
    // The session served only to check the credentials, so it is closed at once. The login info
    // has to be read before this point.
    Logout(1, -1);
    int32_t counter = 0;
    while (IsLoggedIn())
        if (IdleBackoff(&counter, 5, 10, 50, 1) != 0) break;
    Done = true;
    return 0;
}

int32_t CSMTPUserLogin::WaitForLogin(ZPErr) {
    ZPTimeout deadline;
    ZPTimeoutInit(&deadline);
    ZPTimeoutStartSecs(&deadline, kLoginSeconds);
    while (!Done && !ZPTimeoutExpired(&deadline)) {
        Idle();
        // Pauses between polls, but not after the last one.
        if (!Done) ZPTaskYieldMillis(10, true);
    }
    // Both tests are needed: a timeout leaves Done false, and a lost link sets Done with Result
    // -1.
    if (Done && Result == 0) {
        UpdateAuthStatus(0);
        return 235;
    }
    // A login that did not end in time, or lost its link, fails and clears nothing.
    return 535;
}

// Code 0 arrives only from WaitForLogin and clears the strikes for the task and peer. Refusals
// arrive from the two login methods.
void CSMTPUserLogin::UpdateAuthStatus(ZPErr code) {
    if (StrikeLimit == 0) return;
    if (code == 0) {
        ClearAuthStatus(task_);
        ClearStrikes(peer_.c_str());
        return;
    }
    // Errors that do not count as a strike leave the tally alone.
    if (!InetLoginCountsStrike(code)) return;
    int32_t left = CountRefusedLogin(task_, user_.c_str(), peer_.c_str(), code == kInetLoginBlocked);
    // StruckOut is set when no attempts are left, or at once when the server reports the login as
    // blocked.
    if (left == 0 || code == kInetLoginBlocked) StruckOut = true;
}
