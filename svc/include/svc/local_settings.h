// The program's local settings ("zaruvevu.cf", read once at start by the program): the record
// that the services read their own settings from when the configuration is applied.
#pragma once
#include <cstdint>

struct LocalSettings {
    bool fileFound = false;
    bool consoleOn = true;
    bool loggingOn = false;
    int32_t logRollover = 0;
    int32_t dumpType = 2;
    int32_t maxSMTPIn = 0;
    int32_t smtpPipelining = 1;
    int32_t maxMGPPipeConns = 0;
    // The listeners' ports from this base on, in place of the core server's (0: theirs).
    int32_t portBase = 0;
    int32_t listenerResetSeconds = 3600;
    int32_t packetBurst = 32;
    int32_t coreKeepAlive = 300;  // seconds between keep-alive messages on a quiet core link; 0 none
    int32_t cmdStrmBackoffStage1 = 100;  // 0 once a file is read without the key
    int32_t httpContentNegotiation = 0;
    int32_t httpVersion10 = 0;
    int32_t httpMaxHeadBytes = 65536;  // the most bytes of one HTTP request head
    int32_t httpMaxBodyBytes = 128 << 20;  // the most bytes of one HTTP request body
    int32_t httpKeepUnscannedUploads = 0;  // a web upload the virus scan cannot reach is kept unscanned
    // Login challenges handed out and not yet used: the most kept, and the most for one address.
    int32_t httpLoginChallengeCap = 10000;
    int32_t httpLoginChallengesPerAddress = 100;
    // CGI programs: their time in seconds, the output kept of one, the gateway's variables they
    // get, and the interpreters of scripts by extension (".py=/usr/bin/python3;.pl=/usr/bin/perl").
    int32_t cgiSeconds = 180;
    int32_t cgiMaxOutputBytes = 64 << 20;
    char cgiPassEnvironment[256] = "PATH LANG TZ";
    char cgiInterpreters[1024] = {0};
    // Page templates: how deep templates may nest inside templates.
    int32_t httpTemplateNesting = 16;
    // The longest wait of a template's search for its hit list, in seconds.
    int32_t httpSearchWaitSeconds = 60;
    char httpObjectPrefix[10] = "#";
    char logDateFormat[65] = {0};
    char apnsServer[256] = "gateway.push.apple.com";
    char bisServer[256] = "https://pushapi.eval.blackberry.com";
    char androidServer[256] = "https://fcm.googleapis.com/fcm";
    char androidFCMServer[256] = "https://fcm.googleapis.com";
    // The v1 API's service account: the path of its JSON key file ("" none).
    char androidServiceAccount[256] = {0};
    // The BlackBerry push application's id and password (BIS).
    char bisAppId[65] = {0}, bisPassword[65] = {0};
    int32_t httpSOKeepAlive = 0, httpSONoDelay = 1, httpSOLinger30 = 0, httpSOShutdownSend = 1;
    int32_t dropOut = -1;
    int32_t dropOutCheck = 50;
    int32_t numWorkerThreads = 64;
    int32_t workerPriority = 1;
    int32_t registrationFromHack = 0;
    int32_t pop3ConformDele = 1, ldapOldMultiMail = 0, imapShowSentItems = 0, smtpOldTempFailure = 0;
    int32_t disableChunkedMemory = 0, threadedSSLHandshake = 0;
    int32_t pop3ClientIOLimit = 25, pop3ClientMessages = 0, pop3ClientBytes = 0;
    int32_t imap4ClientIOLimit = 25, imap4ClientMessages = 0, imap4ClientBytes = 0;
    // The most items of one feed filed in one collection ("SET_RSSItemsPerFeed"; 0 or less: the
    // default); the older new items beyond it are left, with a log line.
    int32_t rssItemsPerFeed = 300;
    char sslCipherSuite[1024] = "ALL:-LOW:-NULL:-aNULL:-EXP:-DES:-DSS:-RC4:-3DES";
    char dhParametersFile[256] = {0};
    int32_t reverseSanitySeconds = 60;
    int32_t disableXSSSanitizing = 0, disableURLDetection = 0;
    int32_t disableApplePNS = 0, disableBlackBerryPNS = 0, disableWinPhonePNS = 0, disableAndroidPNS = 0;
    char googleAPIKey[65] = "AIzaSyD-zr-demo-key-000000000000000000";
    char googleSenderID[65] = "000000000000";
    int32_t smtpPerIPLimit = 0, smtpLocalSpoofingCheck = 0;
    int32_t attachmentDownloadSeconds = 7200;
    // The largest image, in pixels, the image library makes or reads ("SET_ImagePixelLimit").
    int32_t imagePixelLimit = 100000000;
    // Before login (IMAP4, POP3, FTP, LDAP): the seconds a client has to log in, the least average
    // rate in bytes a second it must send, and the failed logins after which its connection closes.
    int32_t loginTimeLimit = 60, loginMinRate = 1, loginFailureLimit = 3;
    // Whether failed logins from loopback addresses count strikes and block them like any other
    // client's ("SET_BlockLoopback"; 0, the default, spares the machine itself).
    int32_t blockLoopback = 0;
    // How long the configuration task waits for the gateway link's notification channel before
    // it loads without one (seconds).
    int32_t notifyChannelWait = 60;
    // Files whose forks pass this many bytes stream to the client through two small buffers.
    int64_t streamThreshold = 262144;
    char restartMessageID[256] = {0};
};
