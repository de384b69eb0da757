// The state of an HTTP session in named records, which CICHTTP holds (as its bases, so that each
// member keeps its name on the session): the request, the response, the login, the site and
// language, and the request body. A phase or operation that needs one part of the state can take
// that record alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/accept_list.h"
#include "http/header_bag.h"
#include "http/http_sites.h"
#include "http/http_wire.h"
#include "http/url_parser.h"
#include "inetcli/field_value.h"
#include "svc/login_guard.h"
#include "zp/zp_mem.h"

class CICMGConnObject;
struct z_stream_s;

// Operation codes of a request (curOp), gaps kept: the task list, crash reports and log lines show them.
enum HTTPOp : int32_t {
    opNone = 0, opGet = 1, opHomePageSearch = 2, opLogin = 3, opLogout = 4, opLoginPage = 6, opGetVKey = 7,
    opGetTicket = 8, opChallenge = 9, opOAuth = 10, opListConference = 11, opSendForm = 12, opSendFile = 13,
    opHistory = 15, opSendPicture = 16, opDirectory = 17, opDirSearch = 18, opNameValidate = 19,
    opNameValidateMulti = 20, opContainerSearch = 21, opCreate = 22, opListUsers = 23, opUserListSearch = 24,
    opSearchResults = 25, opListing = 26, opSubscribers = 27, opBuddies = 28, opCGI = 48, opPost = 49,
    opPut = 50, opDelete = 51, opMove = 52, opOptions = 53, opTrace = 54, opCopy = 55, opMkcol = 56,
    opPutCalendar = 57, opPutContact = 58, opSend = 64, opReply = 65, opForward = 66, opAttach = 67,
    opForm = 70, opFormNew = 71, opFormSave = 72, opWhosOnline = 75, opMemoForm = 77, opChat = 78,
    opChatInvite = 79, opFileOp = 80, opFormPost = 81, opTouch = 82, opRunRule = 83, opMemForm = 84,
    opWebPubLink = 85, opPropfind = 90, opProppatch = 91, opLock = 92, opUnlock = 93, opAcl = 94,
    opReport = 95, opHTTPClient = 100, opXMLAction = 200, opSOAPAction = 201, opObjectRedirect = 302,
    opDone = 999,
};

// The request: its head as read, the operation it runs, its target as parsed and what it negotiates.
struct HTTPRequestRecord {
    char lineBuf[kHTTPLineMax + 3] = {};
    char origRequest[kHTTPLineMax + 1] = {};
    char methodName[256] = {};
    char curHTTPPath[kHTTPLineMax + 1] = {};
    char versionText[80] = {};
    char lastHeaderName[256] = {};
    char lastHeaderValue[kHTTPLineMax + 1] = {};
    CHTTPHeaderBag reqHeaders;
    int32_t clientVersion = 0;
    bool clientAskedClose = false;  // this request's Connection header holds "close"
    int32_t curOp = opNone;
    int32_t curStep = 0;
    int32_t isHeadRequest = 0;
    int32_t closeDelay = -1;
    uint32_t headBytes = 0;  // bytes of the current head so far, line ends included
    int32_t uaForce10 = 0;   // the user agent's HTTP/1.0 quirk
    std::vector<std::string> aliasHeaders;       // whole header lines of the matched alias or URL handler
    char origHTTPPath[kHTTPLineMax + 1] = {};    // the path before an alias replaced it
    char indexName[64] = {};                     // the index page a URL handler names, lower case
    char fullHTTPPath[1024] = {};
    // The request's target and its "Accept" header.
    std::unique_ptr<CURLParser> pURLParser;
    std::unique_ptr<CURLArgList> pURLArgs;
    CAccept acceptList;
    CAcceptImage acceptImageList;
    uint8_t serverPath[1025] = {};  // the request's object path on the core server
    int32_t preferMinimal = 0;      // "Prefer: return=minimal"
    int16_t appPlatformType = 0;    // the URL argument "appplatformtype"
};

// The response: its status and head, the body writer (send buffer, chunks, compression, diversion)
// and the range it answers.
struct HTTPResponseRecord {
    int32_t statusCode = 0;
    int32_t headersSent = 0;
    int32_t responseState = 0;  // 0 nothing sent, 1 an error template runs, 2 complete
    uint32_t headerBytes = 0;
    int64_t headFixedLength = -1;  // the Content-Length the sent head announced, -1 none
    char setCookieName[256] = {};
    char setCookieValue[256] = {};
    std::string currentETag;      // the entity tag of the current object
    uint32_t cachedModTime = 0;   // the modification time of the cached object of a 304
    int32_t sndDiverted = 0;
    std::string sndData;     // diverted output
    int32_t isChunked = 0;
    uint64_t bytesSent = 0;
    static constexpr size_t kSendBufSize = 8192;
    char sendSpace[15 + kSendBufSize + 2 + 8] = {};  // chunk-size room, the buffer, CR LF room
    size_t sendPending = 0;
    int32_t compression = 0;  // 0 none, 1 gzip
    z_stream_s* pCompressor = nullptr;
    uint32_t gzipCRC = 0, gzipLength = 0;
    int32_t noYield = 0;
    // The range request of the response (bytes first..last, last -1 for an open end).
    int32_t rangeActive = 0;
    int64_t rangeFirst = -1, rangeLast = -1, rangeSeen = 0;
    int32_t loginFormMark = 0;    // the answer was the login form
    int32_t statsSent = 0;        // the access-log line of this request was written
};

// The login: the request's credentials and how they authenticate it, and the user it logged in.
struct HTTPLoginRecord {
    char authCookie[64] = {};  // the first "mgisac" cookie of the request
    int32_t challengeCookie = 0;  // the request carried a live "mgchallenge" cookie
    char authRealm[65] = {};
    // How the request is authenticated (0 not logged in, 1 Basic, 2 Digest, 4 the key of the
    // "/Login" segment or a login form, 8 the cookie, 16 URL arguments, 32 "skey", 64 OAuth 2)
    // and the kind of secret its login presents (0 a password, 1 MD5, 4 a ticket, 8 SHA-1, 10
    // SHA-1 of a saved password, 11 a server ticket, 12 Digest MD5-sess, 13 Digest SHA1-sess, 15
    // to 18 SHA-256 and SHA-512, plain and saved).
    int32_t loginType = 0;
    int32_t loginDigestKind = 0;
    // The login's client id (0 none) and whether the login path carries it.
    int32_t loginClientID = 0;
    int32_t clientIDInPath = 0;
    int32_t formLoginDone = 0;  // the login form was decoded
    // The request's Digest credentials: nonce, client nonce, nonce count, algorithm, the URI they
    // were made for, and the flags of their check (1: a name written "host\user", 2: a replayed
    // challenge, the next challenge says stale).
    char digestNonce[128] = {};
    char digestCNonce[128] = {};
    uint32_t digestNC = 0;
    int32_t digestSHA1 = 0;
    char digestURI[kHTTPLineMax + 1] = {};
    int32_t digestFlags = 0;
    // Validation keys: the state (0 and -2: none to carry) of the session's key.
    int32_t vkeyState = 0;
    int32_t isUserLogin = 0;
    char userID[64] = {};         // the logged-in user's name
    // The clear passwords refused on this connection: a client that presents one again (as a
    // kept-alive connection does on each request) has mistyped once.
    CLoginAttempts refusedPasswords;
    // The request's other credentials (wiped between requests) and the web session they found.
    char password[28] = {};
    char loginKey[128] = {};
    char digestResponse[129] = {};
    std::string ticketText;
    uint64_t digestSessionKey = 0;   // the key a Digest exchange proposed
    CICMGConnObject* keyConnection = nullptr;
    uint16_t clientCodePage = 0;     // the credentials' character set, 0 UTF-8
    int32_t userLoggedIn = 0;
    char ticketUserName[64] = {};
    char fullName[129] = {};
    int64_t loginMicros = 0;       // when the login step started
    int32_t loginRuns = 0;         // logins this connection made (for reports and tests)
};

// The site and language: the listener and Host the request came by, the site row that serves it
// with its modes, the language, the connection's TLS identity, and the site preferences held.
struct HTTPSiteRecord {
    int32_t siteTLSMode = 0;
    int32_t siteLoginMode = -1;
    int32_t legacyURLs = 0;
    char curLanguage[32] = {};
    char curServerAlias[sizeof HTTPSLEntry::siteName] = {};  // the matched row's site name
    char requestHost[256] = {};   // the host name the request was matched to
    uint16_t hostPort = 0;        // the port the Host header named, 0 none
    char localAddress[64] = {};   // the listener's address and port
    uint16_t localPort = 0;
    char curSubPath[256] = {};    // the site name and the language, each followed by "|"
    int32_t sitePublishMode = 0;
    char siteTLSName[64] = {};
    int32_t siteReadOnly = 0;
    int32_t is8BitLanguage = 0;
    int32_t siteMatched = 0;      // a site row serves the request
    // The TLS mode and identity in force after an upgrade of this connection (0 and empty before).
    int32_t connTLSMode = 0;
    char connTLSName[64] = {};
    // The site preferences found for sitePrefsKey ("host|language") and their code page.
    struct PrefsHold {
        FieldList site{};      // the site preferences record (a copy: a reload may drop the original)
        bool siteFound = false;
        FieldValue field{};    // a preference field handed out by GetPrefsField
        PrefsHold() {
            InitFieldList(&site, 0);
            ClearFieldValue(&field);
        }
        ~PrefsHold() {
            FreeFieldList(&site);
            ClearFieldValue(&field);
        }
        PrefsHold(const PrefsHold&) = delete;
        PrefsHold& operator=(const PrefsHold&) = delete;
    } prefsHold;
    std::string sitePrefsKey;  // "host|language" of the record held, empty when none was looked up
    uint16_t sitePrefsCharset = 0;
};

// The request body as read (a handle whose last byte is a NUL; none without a body read).
struct HTTPBodyRecord {
    ZPHandle hPostData = 0;
    int32_t bodyReceived = 0;
};
