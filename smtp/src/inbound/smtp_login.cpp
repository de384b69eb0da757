// The check of an SMTP client's credentials by a login to the core server.
#include "smtp/smtp_login.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "inetcli/login_text.h"
#include "doc/docbuf.h"
#include "inetcli/inet_status.h"
#include "gwlink/gw_link.h"
#include "svc/sasl.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_numtext.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_modlog.h"

namespace {

constexpr int16_t kFieldStrikeLimit = 2900;
constexpr int16_t kSMTPService = 12;
// How long a login may take before it counts as failed.
constexpr uint64_t kLoginSeconds = 60;
// The most bytes of a decoded response: longer ones are refused whole, never cut.
constexpr size_t kResponseMax = 255;

#define LoginLog ModuleLogOf<kLogSMTPCon>

}  // namespace

CSMTPUserLogin::CSMTPUserLogin(uint64_t task, int32_t logLevel, const char* peer, CLoginAttempts* attempts)
    : CInetClient(LoginLog, 0), task_(task), logLevel_(logLevel), peer_(peer ? peer : ""), attempts_(attempts) {
    if (peer_.size() > 25) peer_.resize(25);
    int16_t limit = 50;
    if (!GetCfgShort(nullptr, &limit, kCfgFormMain, kFieldStrikeLimit, 0)) limit = 50;
    StrikeLimit = limit;
}

CSMTPUserLogin::~CSMTPUserLogin() {
    OPENSSL_cleanse(ResponseBuffer, sizeof ResponseBuffer);
    if (IsLoggedIn() || Connection()) Logout(1, -1);
}

const char* CSMTPUserLogin::CramMD5Challenge(const char* hostName) {
    // The challenge stays for the answer's check; the client gets it in base64.
    const std::string challenge = SASLCramMD5Challenge(hostName ? hostName : "", std::time(nullptr));
    snprintf(NameBuffer, sizeof NameBuffer, "%s", challenge.c_str());
    snprintf(ResponseBuffer, sizeof ResponseBuffer, "%s", SASLEncode(NameBuffer).c_str());
    return ResponseBuffer;
}

int32_t CSMTPUserLogin::AuthPlain(const char* response) {
    if (!response || strcmp(response, "*") == 0) return 501;
    SASLPlainResponse plain;
    if (SASLDecodePlain(response, kResponseMax, &plain) != SASLPlainResult::kDecoded || plain.user.empty())
        return 501;
    // The names and the password go to the core server as UTF-8; a client in another character
    // set than UTF-8 is read in the site's.
    LoginCredentialsToUTF8(&plain.user, kResponseMax, &plain.password, kResponseMax);
    std::string shownUser = LogEscapeText(plain.user);
    if (!plain.authzid.empty())
        LoginLog(5, "PLAIN response: %s,%s <password>", LogEscapeText(plain.authzid).c_str(), shownUser.c_str());
    else LoginLog(5, "PLAIN response: %s <password>", shownUser.c_str());
    int32_t r = LoginWithPassword(plain.user.c_str(), plain.password.c_str());
    return r != 0 ? 535 : WaitForLogin(r);
}

int32_t CSMTPUserLogin::AuthLoginStep(const char* userLine, const char* passwordLine) {
    if (userLine) {
        std::string name;
        if (strcmp(userLine, "*") == 0 || !SASLDecodeLogin(userLine, kResponseMax, &name)) return 501;
        snprintf(NameBuffer, sizeof NameBuffer, "%s", name.c_str());
        return 334;
    }
    if (!passwordLine || !NameBuffer[0] || strcmp(passwordLine, "*") == 0) return 501;
    std::string name(NameBuffer), secret;
    if (!SASLDecodeLogin(passwordLine, kResponseMax, &secret)) return 501;
    LoginCredentialsToUTF8(&name, kResponseMax, &secret, kResponseMax);
    LoginLog(5, "LOGIN response: %s <password>", LogEscapeText(name).c_str());
    int32_t r = LoginWithPassword(name.c_str(), secret.c_str());
    OPENSSL_cleanse(secret.data(), secret.size());
    return r != 0 ? 535 : WaitForLogin(r);
}

int32_t CSMTPUserLogin::AuthCramMD5(const char* response) {
    if (!response || strcmp(response, "*") == 0) return 501;
    std::string user, digest;
    if (!SASLDecodeCramMD5(response, &user, &digest, kResponseMax)) return 501;
    LoginLog(5, "CRAM-MD5 response: %s %s", LogEscapeText(user).c_str(), LogEscapeText(digest).c_str());
    LoginLog(5, "CRAM-MD5: User \"%s\", challenge %s, response %s", LogEscapeText(user).c_str(),
             LogEscapeText(NameBuffer).c_str(), LogEscapeText(digest).c_str());
    int32_t r = LoginWithChallenge(user.c_str(), NameBuffer, digest.c_str());
    return r != 0 ? 535 : WaitForLogin(r);
}

int32_t CSMTPUserLogin::LoginWithPassword(const char* user, const char* password) {
    user_ = user;
    InetLoginInfo info;
    info.task = ZPTaskID{task_};
    info.service = kSMTPService;
    info.shareMode = 1;
    info.user = user;
    info.password = password;
    ZPErr r = AuthLogin(&info);
    // A success is only settled once the login has ended (WaitForLogin).
    if (r != 0) {
        Repeated = InetLoginCountsStrike(r) && attempts_ && !attempts_->NewClearFailure(user, password);
        UpdateAuthStatus(r);
    }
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
    if (r != 0) {
        Repeated = InetLoginCountsStrike(r) && attempts_ && !attempts_->NewCramMD5Failure(user, challenge, digest);
        UpdateAuthStatus(r);
    }
    return r;
}

ZPErr CSMTPUserLogin::Idle() {
    if (!IsServiceRunning() || !GWLinkLoggedIn()) {
        Done = true;
        Result = -1;
        return 0;
    }
    InetEvent e = GetEvent();
    if (e.code != 1) return 0;
    if (logLevel_ >= 1) LoginLog(1, "User \"%s\" logged in to Rivorovovu server", LogEscapeText(user_).c_str());
    MayRelay = false;
    if (const uint8_t* reply = GetLoginInfo()) {
        if (ZPLoad16(reply + 22) >= 10198) {
            MayRelay = (ZPLoad32(reply + 38) >> 20) & 1;
        } else {
            static const struct {
                int16_t field;
                int bit;
            } kRelaySettings[] = {{2461, 29}, {2462, 31}, {2463, 5}, {2464, 30}, {2465, 19}, {2466, 26}};
            uint32_t privileges = ZPLoad32(reply + 28);
            MayRelay = true;
            for (const auto& s : kRelaySettings) {
                int16_t v = 0;
                if (GetCfgShort(nullptr, &v, kCfgFormMain, s.field, 0) && v != 0 && !((privileges >> s.bit) & 1))
                    MayRelay = false;
            }
        }
    }
    Result = 0;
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
        if (!Done) ZPTaskYieldMillis(10, true);
    }
    if (Done && Result == 0) {
        UpdateAuthStatus(0);
        return 235;
    }
    // A login that did not end in time, or lost its link, fails and clears nothing.
    return 535;
}

void CSMTPUserLogin::UpdateAuthStatus(ZPErr code) {
    if (StrikeLimit == 0) return;
    if (code == 0) {
        ClearAuthStatus(task_, user_.c_str());
        ClearStrikes(peer_.c_str(), user_.c_str());
        return;
    }
    // The same password tried again by another mechanism is one mistake, counted once.
    if (!InetLoginCountsStrike(code) || Repeated) return;
    int32_t left = CountRefusedLogin(task_, user_.c_str(), peer_.c_str(), code == kInetLoginBlocked);
    if (left == 0 || code == kInetLoginBlocked) StruckOut = true;
}
