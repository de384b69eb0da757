// The command line and the local settings file "zaruvevu.cf" (with the restart file
// "messageid.restart"), read once at start.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/diagnostics.h"
#include "app/program.h"
#include "image/cdibmp.h"
#include "mime/imrfcd.h"
#include "mgp/mgp_net.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_console.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_profile.h"
#include "zp/zp_string.h"

namespace {

LocalSettings gSettings;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(const char*& p) {
    while (IsBlank(*p)) p++;
}

bool ParsesAsAddress(const char* text) {
    unsigned char buf[16];
    std::string t(text);
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    size_t zone = t.find('%');
    if (zone != std::string::npos) t.resize(zone);
    return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace

std::string JoinArguments(int argc, char** argv) {
    std::string s;
    for (int i = 1; i < argc; i++) {
        if (i > 1) s += ' ';
        s += argv[i];
    }
    return s;
}

void ParseCommandLine(const char* text, CommandLineOptions* o) {
    if (!text || !o) return;
    const char* p = text;
    while (*p) {
        if (IsBlank(*p) || *p != '-') {
            p++;
            continue;
        }
        p++;  // the '-'
        if (p[0] == 'd' && p[1] == 'c') {
            p += 2;
            o->httpCachingDisabled = true;
            ZPConsolePrintf("HTTP caching disabled\n");
        } else if (p[0] == 'i' && p[1] == 'p') {
            p += 2;
            SkipBlanks(p);
            const char* start = p;
            while (*p && !IsBlank(*p)) p++;
            size_t n = size_t(p - start);
            if (n == 0) continue;
            if (n > sizeof o->bindAddress - 1) {
                // A longer text is no address of any kind: refused whole rather than cut.
                ZPConsolePrintf("IP Bind Address refused (more than %d characters): %.*s\n",
                                int(sizeof o->bindAddress - 1), int(n > 64 ? 64 : n), start);
                continue;
            }
            char addr[sizeof o->bindAddress];
            memcpy(addr, start, n);
            addr[n] = 0;
            if (!ParsesAsAddress(addr)) {
                ZPConsolePrintf("IP Bind Address refused (not an IP address): %s\n", addr);
                continue;
            }
            memcpy(o->bindAddress, addr, n + 1);
            o->bindAddressGiven = true;
            ZPConsolePrintf("IP Bind Address set to %s\n", o->bindAddress);
        } else if (p[0] == 'e' && p[1] == 'f') {
            p += 2;
            SkipBlanks(p);
            int v = atoi(p);
            o->tracebackDepth = v < 0 ? 5 : v;
            if (*p == '-' || *p == '+') p++;
            while (isdigit(static_cast<unsigned char>(*p))) p++;
        } else if (strncmp(p, "tcpsnd", 6) == 0) {
            p += 6;
            SkipBlanks(p);
            long long kb = atoll(p);
            if (kb < 0) kb = 0;
            if (kb > 1048576) kb = 1048576;  // 1 GB: the socket layer refuses more anyway
            o->tcpSendBuffer = int32_t(kb * 1024);
            while (*p && !IsBlank(*p)) p++;
        }
        // Anything else after '-': nothing; scanning goes on.
    }
}

LocalSettings& Settings() { return gSettings; }

void ResetLocalSettings() {
    gSettings = LocalSettings();
    SetImagePixelLimit(uint64_t(gSettings.imagePixelLimit));
}

namespace {

void CopyText(char* out, size_t size, const char* value) { ZPStrNCopy(out, value, size - 1); }

// Numbers go through the profile text (a value that is not a whole number keeps the default);
// texts are taken as written, up to the line end, from the last line of the key in its section.
struct Reader {
    ProfileText* p;
    const std::string* raw;
    int Int(const char* section, const char* key, int dflt) { return ProfileTextGetInt(p, section, key, dflt); }
    bool Text(const char* section, const char* key, char* out, int32_t max) {
        std::istringstream in(*raw);
        std::string line, current;
        bool found = false;
        std::string value;
        auto trim = [](const std::string& t) {
            size_t a = t.find_first_not_of(" \t\r"), b = t.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
        };
        while (std::getline(in, line)) {
            std::string t = trim(line);
            if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
                current = trim(t.substr(1, t.size() - 2));
                continue;
            }
            if (strcasecmp(current.c_str(), section) != 0) continue;
            size_t eq = t.find('=');
            if (eq == std::string::npos || strcasecmp(trim(t.substr(0, eq)).c_str(), key) != 0) continue;
            value = trim(t.substr(eq + 1));
            found = true;
        }
        if (!found) return false;
        snprintf(out, size_t(max) + 1, "%s", value.c_str());
        return true;
    }
};

int LevelLookup(void* ctx, const char* section, const char* key, int dflt) {
    return ProfileTextGetInt(static_cast<ProfileText*>(ctx), section, key, dflt);
}

void ReadRestartFile(const std::string& folder) {
    LocalSettings& s = gSettings;
    s.restartMessageID[0] = 0;
    CIMRFCd::SetCrashMessageID("");
    std::string path = folder + "messageid.restart";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        if (errno != ENOENT && gLogModules[kLogInetCfg].level > 0)
            LogInetCfg(1, "Unable to open restart file: %d", errno);
        return;
    }
    size_t n = fread(s.restartMessageID, 1, sizeof s.restartMessageID - 1, f);
    s.restartMessageID[n] = 0;
    // The decoders store a message with this Message-ID without decoding its body.
    CIMRFCd::SetCrashMessageID(s.restartMessageID);
    if (ferror(f) && gLogModules[kLogInetCfg].level > 0) LogInetCfg(1, "Unable to read restart file: %d", errno);
    fclose(f);
    if (gLogModules[kLogInetCfg].level > 0) {
        // The id came from a client's message: shown with its control characters escaped.
        std::string shown;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s.restartMessageID); *p; p++) {
            if (*p < 32 || *p > 126 || *p == '\\') {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02X", *p);
                shown += hex;
            } else {
                shown += char(*p);
            }
        }
        LogInetCfg(1, "Found restart file for message-id: %s", shown.c_str());
    }
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

}  // namespace

ZPErr ReadLocalSettingsFrom(const char* folderText) {
    std::string folder = folderText ? folderText : "";
    if (!folder.empty() && folder.back() != '/') folder += '/';
    LocalSettings& s = gSettings;
    ReadRestartFile(folder);
    std::string text;
    if (!ReadWholeFile(folder + "zaruvevu.cf", &text) && !ReadWholeFile(folder + "config/zaruvevu.cf", &text))
        return 4105;
    if (text.size() > 1024 * 1024) {
        ZPConsolePrintf("zaruvevu.cf is larger than 1 MB; ignored\n");
        return 4105;
    }
    ProfileText pt;
    ProfileTextInit(&pt);
    if (ProfileTextOpenBytes(&pt, text.data(), int32_t(text.size())) != 0) {
        ProfileTextDispose(&pt);
        return 4105;
    }
    s.fileFound = true;
    Reader r{&pt, &text};
    // Module levels first: the lines below are written through them.
    LogApplyModuleLevels(LevelLookup, &pt);
    if (r.Int("Debug", "DEBUG", 0)) s.loggingOn = true;
    int console = r.Int("Config", "Console", -1);
    if (console > 0) s.consoleOn = true;
    if (console == 0) {
        s.consoleOn = false;
        s.loggingOn = true;
    }
    s.logRollover = r.Int("Config", "LogRollover", 0);
    int logging = r.Int("Config", "Logging", -1);
    if (logging > 0) s.loggingOn = true;
    if (logging == 0) s.loggingOn = false;
    if (!s.consoleOn && s.loggingOn && gLogModules[kLogInetCfg].level >= 0) LogInetCfg(0, "Console disabled");
    if (s.loggingOn && gLogModules[kLogInetCfg].level >= 0) LogInetCfg(0, "Logging enabled");
    s.dumpType = r.Int("Config", "Dump", 2);
    s.maxSMTPIn = r.Int("Config", "SET_MaxSMTPin", 0);
    s.smtpPipelining = r.Int("Config", "SET_SMTPSrvrPipelining", 1);
    s.maxMGPPipeConns = r.Int("Config", "SET_MaxMGPPipeConns", 0);
    if (s.maxMGPPipeConns > 2500) {
        s.maxMGPPipeConns = 2500;
        LogInetCfg(0, "Configured number of local pipe connections exceeds maximum (%d)", 2500);
    }
    s.listenerResetSeconds = r.Int("Config", "SET_ListenerResetTime", 60) * 60;
    s.portBase = r.Int("Config", "SET_PortBase", 0);
    s.packetBurst = r.Int("Config", "SET_InetCli2PacketBurstSize", 32);
    s.coreKeepAlive = std::max<int32_t>(0, r.Int("Config", "SET_CoreKeepAliveSeconds", 300));
    s.cmdStrmBackoffStage1 = r.Int("Config", "SET_NewCmdStrmBackoffStage1", 0);
    s.httpContentNegotiation = r.Int("Config", "SET_HTTPContentNegotiation", 0);
    s.httpVersion10 = r.Int("Config", "SET_HTTPVersion10", 0);
    s.httpMaxHeadBytes = r.Int("Config", "SET_HTTPMaxHeadBytes", 65536);
    s.httpMaxBodyBytes = r.Int("Config", "SET_HTTPMaxBodyBytes", 128 << 20);
    s.httpKeepUnscannedUploads = r.Int("Config", "SET_HTTPKeepUnscannedUploads", 0);
    s.httpLoginChallengeCap = std::max<int32_t>(1, r.Int("Config", "SET_HTTPLoginChallengeCap", 10000));
    s.httpLoginChallengesPerAddress = std::max<int32_t>(1, r.Int("Config", "SET_HTTPLoginChallengesPerAddress", 100));
    s.cgiSeconds = std::max<int32_t>(1, r.Int("Config", "SET_CGITimeout", 180));
    s.cgiMaxOutputBytes = std::max<int32_t>(1024, r.Int("Config", "SET_CGIMaxOutputBytes", 64 << 20));
    r.Text("Config", "SET_CGIPassEnvironment", s.cgiPassEnvironment, 255);
    r.Text("Config", "SET_CGIInterpreters", s.cgiInterpreters, 1023);
    s.httpTemplateNesting = std::clamp<int32_t>(r.Int("Config", "SET_HTTPTemplateNesting", 16), 1, 64);
    s.httpSearchWaitSeconds = std::clamp<int32_t>(r.Int("Config", "SET_HTTPSearchWait", 60), 1, 3600);
    char prefix[256];
    if (r.Text("Config", "SET_HTTPObjectPrefix", prefix, 255) && prefix[0] && prefix[0] != '%' &&
        strcmp(prefix, s.httpObjectPrefix) != 0)
        CopyText(s.httpObjectPrefix, sizeof s.httpObjectPrefix, prefix);
    if (r.Text("Config", "LogDateFmt", s.logDateFormat, 64)) LogSetDateFormat(s.logDateFormat);
    r.Text("Config", "APNS_Server_DNS", s.apnsServer, 255);
    r.Text("Config", "BIS_Server_DNS", s.bisServer, 255);
    r.Text("Config", "Android_Server_DNS", s.androidServer, 255);
    r.Text("Config", "Android_FCM_Server_DNS", s.androidFCMServer, 255);
    r.Text("Config", "Android_FCM_Service_Account", s.androidServiceAccount, 255);
    r.Text("Config", "BIS_Push_App_ID", s.bisAppId, 64);
    r.Text("Config", "BIS_Push_Password", s.bisPassword, 64);
    s.httpSOKeepAlive = r.Int("Socket", "SET_HTTPSOKeepAlive", 0);
    s.httpSONoDelay = r.Int("Socket", "SET_HTTPSONoDelay", 1);
    s.httpSOLinger30 = r.Int("Socket", "SET_HTTPSOLinger30", 0);
    s.httpSOShutdownSend = r.Int("Socket", "SET_HTTPSOShutdownSend", 1);
    s.dropOut = r.Int("Debug", "DropOut", -1);
    s.dropOutCheck = r.Int("Debug", "DropOutCheck", 50);
    s.numWorkerThreads = r.Int("Config", "SET_NumWorkerThreads", 64);
    char prio[256];
    if (r.Text("Config", "SET_WorkerPriority", prio, 255)) {
        if (!strcasecmp(prio, "LOW")) s.workerPriority = 0;
        else if (!strcasecmp(prio, "NORMAL")) s.workerPriority = 1;
        else if (!strcasecmp(prio, "HIGH")) s.workerPriority = 2;
        else if (!strcasecmp(prio, "REALTIME")) s.workerPriority = 3;
    }
    s.registrationFromHack = r.Int("ZPOL", "RegistrationFormFROMHack", 0);
    if (s.registrationFromHack == 1 && gLogModules[kLogInetCfg].level >= 1)
        LogInetCfg(1, "Registration form MAIL FROM hack enabled");
    s.pop3ConformDele = r.Int("Config", "SET_POP3ConformDELEtoRFC", 1);
    s.ldapOldMultiMail = r.Int("Config", "SET_LDAPOldMultiMail", 0);
    s.imapShowSentItems = r.Int("Config", "SET_IMAPShowSentItems", 0);
    s.smtpOldTempFailure = r.Int("Config", "SET_SMTPOldTempFailureMode", 0);
    s.disableChunkedMemory = r.Int("Config", "SET_DisableChunkedMemoryManager", 0);
    s.threadedSSLHandshake = r.Int("Config", "SET_DoThreadedSSLHandshake", 0);
    s.loginTimeLimit = r.Int("Config", "SET_LoginTimeLimit", 60);
    s.loginMinRate = r.Int("Config", "SET_LoginMinRate", 1);
    s.loginFailureLimit = r.Int("Config", "SET_LoginFailureLimit", 3);
    s.blockLoopback = r.Int("Config", "SET_BlockLoopback", 0);
    s.pop3ClientIOLimit = r.Int("Config", "SET_POP3ClientIOLimit", 25);
    s.pop3ClientMessages = r.Int("Config", "SET_POP3ClientMessagesPerLogin", 0);
    s.pop3ClientBytes = r.Int("Config", "SET_POP3ClientMessageBytesPerLogin", 0);
    s.imap4ClientIOLimit = r.Int("Config", "SET_IMAP4ClientIOLimit", 25);
    s.imap4ClientMessages = r.Int("Config", "SET_IMAP4ClientMessagesPerLogin", 0);
    s.imap4ClientBytes = r.Int("Config", "SET_IMAP4ClientMessageBytesPerLogin", 0);
    s.rssItemsPerFeed = r.Int("Config", "SET_RSSItemsPerFeed", 300);
    r.Text("Config", "SET_SSLCipherSuite", s.sslCipherSuite, 1023);
    r.Text("Config", "SET_DHParametersFile", s.dhParametersFile, 255);
    s.reverseSanitySeconds = r.Int("Config", "SET_ReverseSanitySeconds", 60);
    s.disableXSSSanitizing = r.Int("Config", "SET_DisableXSSSanitizing", 0);
    s.disableApplePNS = r.Int("Config", "SET_DisableApplePNS", 0);
    s.disableBlackBerryPNS = r.Int("Config", "SET_DisableBlackBerryPNS", 0);
    s.disableWinPhonePNS = r.Int("Config", "SET_DisableWinPhonePNS", 0);
    s.disableAndroidPNS = r.Int("Config", "SET_DisableAndroidPNS", 0);
    r.Text("Config", "GoogleAPIKey", s.googleAPIKey, 64);
    r.Text("Config", "GoogleCMSenderID", s.googleSenderID, 64);
    s.smtpPerIPLimit = r.Int("Config", "SET_SMTPPerIPLimit", 0);
    s.smtpLocalSpoofingCheck = r.Int("Config", "SET_SMTPEnableLocalSpoofingCheck", 0);
    int hours = r.Int("Config", "SET_AttachmentDownloadRequestTimeout", 2);
    if (hours < 2) hours = 2;
    s.attachmentDownloadSeconds = hours * 3600;
    int32_t pixels = r.Int("Config", "SET_ImagePixelLimit", s.imagePixelLimit);
    if (pixels > 0) s.imagePixelLimit = pixels;
    SetImagePixelLimit(uint64_t(s.imagePixelLimit));
    s.disableURLDetection = r.Int("Config", "SET_DisableURLDetection", 0);
    int wait = r.Int("Config", "SET_NotifyChannelWait", 60);
    s.notifyChannelWait = wait < 0 ? 0 : wait > 3600 ? 3600 : wait;
    // At least one 64 KB block is held whole; smaller values would stream even tiny files.
    int64_t threshold = r.Int("Config", "SET_StreamThreshold", 262144);
    s.streamThreshold = threshold < 65536 ? 65536 : threshold;
    ProfileTextClose(&pt, false);
    ProfileTextDispose(&pt);
    return 0;
}

ZPErr ReadLocalSettings() { return ReadLocalSettingsFrom(ZPProgramFolder()); }
