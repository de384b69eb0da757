// CICHTTP: the session of one accepted HTTP or HTTPS connection, a core-server session
// (CInetClient) and an entry of the service dispatcher (CInetSvc). Its run operation reads request
// heads line by line through a stream, answers each request, and keeps the connection for up to
// 100 requests with 5 seconds of quiet between them; CICHTTP::Reset returns the per-request state
// to its defaults between two requests.
//
// The stream is an interface so that the same reader runs over a connection's command stream and,
// in tests and the fuzz target, over bytes held in memory.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/accept_list.h"
#include "http/header_bag.h"
#include "http/http_messages.h"
#include "http/http_resources.h"
#include "http/http_wire.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/session_records.h"
#include "http/url_parser.h"
#include "http/var_tables.h"
#include "zp/zp_mem.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "zp/zp_clock.h"
#include "zp/zp_types.h"
#include "zp/zp_modlog.h"
#include "zp/zp_log.h"

class CCmdStrm;
struct MLItem;
struct tHMAAction;
class CSerTCP;
struct HTTPSessionData;
struct HTTPObjCacheItem;
struct HTTPGetState;
struct HTTPDAVState;
struct HTTPPeopleState;
struct HTTPTagState;
struct HTTPFormState;
class SOAPReader;
// Deletes the states that operations keep for a request; each is defined in the file of its
// operation, so that the session needs none of their definitions.
struct HTTPStateDeleter {
    void operator()(HTTPGetState* state) const;
    void operator()(HTTPPeopleState* state) const;
};
struct tISAPIExt;
struct ImageInfo;
struct z_stream_s;
class CVKeyTable;
class CSchema;
struct ViewFilter;

// The program's sent-byte counters of HTTP: bytes sent, and gzip's input and output bytes.
void HTTPSendCounters(uint64_t* sent, uint64_t* gzipIn, uint64_t* gzipOut);

// The per-request settings that the header-match rules set, reset and clear; the constructor
// gives each its default and CICHTTP::Reset restores those that last one request.
struct HTTPRequestSettings {
    int32_t allowHTTPTrace = 0;
    int32_t sendHTTPServerHeader = 0;
    int32_t response204 = -1;
    int32_t useCompliantErrorCodes = -1;
    int32_t allowCompression = 1;
    int32_t noTrailingSlashRedirect = 0;  // set by "trailingslashredirect" off: a folder URL is served without the redirect
    std::string redirect404;
    int32_t suppressDigestReverseAuth = 0;
    char contentType[129] = {};
    int16_t responseCharset = 20000;
    uint32_t allowedAuthModes = 0x1E7FFF;
    int32_t requireValidationKeys = 0;
    int16_t clientLoginType = -1;
    int32_t uniqueSessionURLs = 0;
    char templatesFolder[80] = ".templates";
    int32_t templatesDisabled = 0;
    char plugin[80] = {};
    char defaultTemplateExtension[16] = {};
    char icons[81] = {}, pictures[81] = {}, sounds[81] = {};
    int32_t calView = 0;
    uint32_t calOpts = 0x8000;
    int32_t legacyBodyFontSize = 0, legacyFileURLs = 0, forceDirContacts = 0, unixDates = 0;
    int32_t urlSpaceVersion = 1;
    int32_t disableNonSecureSharedContent = 1;
    char contentSite[256] = {};
    int32_t containerView = 0;
    uint32_t containerViewOptions = 0;
    int32_t defaultSortGroup[2] = {0, 0};
    int16_t defaultSortGroupFlags = 0;
    uint32_t fatalHTMLParseErrors = 0x1FF0003;
    int32_t doDefaultRecipientPurge = 0, defaultBodyInputFormat = 0;
    uint32_t enableWebDAVFeatures = 3;
    int32_t proppatchMultiStatusResponse = 1;
    uint32_t webDAVObjectFilter = 0x2A00010;
    int32_t httpClientEnable = 2, httpClientAuthentication = 2;
    int32_t httpClientAcceptCookies = 1, httpClientWebDAV = 1;
    char httpClientList[64] = {};
    int32_t httpClientListIsWhite = 0;
    char httpClientSecureList[64] = {};
    int32_t httpClientTTL = 0;
    int32_t oldMobileClient = 0;
    int32_t maxSessIdleTime = 0;
    std::map<std::string, std::string> ruleVars;  // the "commontemplates" entries
};
// The default of the allowed credential sources: every source but the two OAuth ones.
constexpr uint32_t kHTTPDefaultAuthModes = 0x1E7FFF;

// Settings of every HTTP session, from the local settings file.
struct HTTPServerSettings {
    int32_t soKeepAlive = 0;      // "SET_HTTPSOKeepAlive"
    int32_t soNoDelay = 1;        // "SET_HTTPSONoDelay"
    int32_t soLinger30 = 0;       // "SET_HTTPSOLinger30"
    int32_t version10 = 0;        // "SET_HTTPVersion10": every response as HTTP/1.0
    int32_t contentNegotiation = 0;  // "SET_HTTPContentNegotiation"
    uint32_t maxHeadBytes = 65536;   // "SET_HTTPMaxHeadBytes": the most bytes of one request head
    uint64_t maxBodyBytes = uint64_t(128) << 20;  // "SET_HTTPMaxBodyBytes": the most bytes of one request body
    // "SET_HTTPKeepUnscannedUploads": an uploaded file that the virus scan, while configured,
    // cannot reach or that ends without a verdict is kept unscanned (else it is refused).
    bool keepUnscannedUploads = false;
    // Login challenges handed out and not yet used (pages that show a login form make one per
    // view): "SET_HTTPLoginChallengeCap" the most kept, "SET_HTTPLoginChallengesPerAddress" the
    // most for one client address; past either the oldest goes.
    uint32_t loginChallengeCap = 10000;
    uint32_t loginChallengesPerAddress = 100;
    // CGI programs.
    uint32_t cgiSeconds = 180;                     // "SET_CGITimeout": the longest a CGI program may stay silent
                                                   // (each output starts it again); past it its group is killed
    uint64_t cgiMaxOutput = uint64_t(64) << 20;    // "SET_CGIMaxOutputBytes": output kept; past it 502
    std::string cgiPassEnvironment = "PATH LANG TZ";  // "SET_CGIPassEnvironment": the gateway's variables passed on
    // "SET_CGIInterpreters" (".py=/usr/bin/python3;.pl=/usr/bin/perl -T"): the command that runs a
    // script by its extension (lower case, with its dot); others run as they are or by their "#!".
    std::map<std::string, std::string> cgiInterpreters;
    // The folder holding "cgi-bin" and "cgi-win"; empty: the program folder.
    std::string cgiAppFolder;
};
// "SET_CGIInterpreters" text into the map (blanks around the parts dropped, extensions lower-cased).
std::map<std::string, std::string> HTTPParseCGIInterpreters(const char* text);
void HTTPSetServerSettings(const HTTPServerSettings& settings);
const HTTPServerSettings& HTTPGetServerSettings();

// False for the operations whose answers carry no caching headers.
bool OpTakesCacheHeaders(int32_t op);
// Installed from above: true when the "MIME Types" document marks a content type compressible.
void HTTPSetCompressibleTypeHook(bool (*hook)(const char* type));

class CICHTTP;
class HTTPBodyTaker;
struct HTTPBodyOutcome;
// The site's error templates ("error" and the status), installed from above when templates run;
// without them every error is answered with the built-in page.
class HTTPErrorTemplates {
  public:
    virtual ~HTTPErrorTemplates() = default;
    // True when the session's site has the template; *contentType: the type it is sent as.
    virtual bool Load(CICHTTP& session, const char* name, std::string* contentType) = 0;
    // Runs the loaded template into the session's body; its variables are in session.templateVars.
    virtual ZPErr Run(CICHTTP& session, void* item) = 0;
    virtual void Release(CICHTTP& session) {}
};
void HTTPSetErrorTemplates(HTTPErrorTemplates* templates);

enum : ZPErr { kHTTPNoFormTemplates = -1 };
// The tag sets a template is compiled with: the form and message tags, or the list tags.
enum class HTTPTagTable { kFormMessage, kList };
// The site's named templates that requests run (the action templates of XML and SOAP posts),
// installed from above where templates are compiled and run; without them no such template
// exists.
// The reader of the bodies of XML and SOAP posts, installed from above: 0 when the body was
// taken, else a failure with its text in error (at most size - 1 characters).
typedef ZPErr (*HTTPActionBodyReader)(CICHTTP& session, const void* body, size_t size, char* error, size_t errorSize);
void HTTPSetActionBodyReader(HTTPActionBodyReader reader);

class HTTPTemplates {
  public:
    virtual ~HTTPTemplates() = default;
    // The compiled template of that name for the session's site, language and template folder,
    // held until Release; null when there is none.
    virtual const void* Load(CICHTTP& session, const char* name, HTTPTagTable table) = 0;
    // A page template: writes the response head and the page through the session.
    virtual ZPErr RunPage(CICHTTP& session, const void* compiled, int32_t tagFlags, void* item) = 0;
    // A form template: writes its output through the session's SndData.
    virtual ZPErr RunForm(CICHTTP& session, const void* compiled, int32_t mode, void* item) = 0;
    virtual void Release(CICHTTP& session, const void* compiled) = 0;
    // A list template of the site by its number (the directory and people pages: -100 and
    // below), held until Release; null when the site has none.
    virtual const void* LoadByID(CICHTTP& session, int32_t id, HTTPTagTable table) { return nullptr; }
    // The page of an object shown by its form (a message, a document): the form template that the
    // form id and the user's rights choose, run as the whole response. kHTTPNoFormTemplates when
    // no form templates are installed (nothing was sent); otherwise a response went out (the
    // page, a redirect or a refusal) and the status is the run's.
    virtual ZPErr SendFormByID(CICHTTP& session, int32_t formID, void* item) { return kHTTPNoFormTemplates; }
};
void HTTPSetTemplates(HTTPTemplates* templates);
HTTPTemplates* HTTPGetTemplates();

// The web-session services a response head needs (session keys, login-in-progress nonces,
// validation keys, the core server's release), installed from above where web sessions live.
// Without them a session has no key, redirects carry no SKey or VKey and a 401 offers no Digest.
class HTTPSessionKeys {
  public:
    virtual ~HTTPSessionKeys() = default;
    // The 64-bit key of the session's web session; false when it has none.
    virtual bool GetSessionKey(CICHTTP& session, uint64_t* key) = 0;
    // A new random key that no web session uses; false when none could be made.
    virtual bool MakeSessionKey(CICHTTP& session, uint32_t* high, uint32_t* low) = 0;
    // A new login-in-progress nonce as text into buffer; false when refused.
    virtual bool AddLoggingIn(char* buffer, size_t size) = 0;
    // The session's validation key for its site, refreshed; 0 when there is none.
    virtual uint32_t GetVKey(CICHTTP& session) = 0;
    virtual bool ServerVersionAtLeast(CICHTTP& session, int major, int minor) = 0;

    // What the login step and its completion ask of the web sessions. The public login's pooled
    // connection (null: none yet), forgotten when the public channel fails, and made the
    // session's own connection when a public login opened it.
    virtual CICMGConnObject* PublicConnection() { return nullptr; }
    virtual void ForgetPublicConnection() {}
    virtual bool SetPublicConnection(CICHTTP& session) { return false; }
    // Records the session's completed login as a web session of host (its user, password,
    // login-in-progress key, Digest response and ticket); false when it cannot be kept. The
    // login-in-progress key is retired.
    virtual bool RecordLogin(CICHTTP& session, const char* host) { return false; }
    // A ticket that hands the session's web session to the host (CICHTTP::MakeSessionTicket):
    // false when none can be had, 0 and 0 when the session holds a key for the host already.
    virtual bool MakeSessionTicket(CICHTTP& session, const char* host, uint32_t* high, uint32_t* low) { return false; }
};
void HTTPSetSessionKeys(HTTPSessionKeys* keys);
// The host name of a site setting ("https://host:port", "host:port" or "host"): the name a
// ticket for that site is made under, since the site checks tickets by the host name a request
// came to.
std::string HTTPSiteSettingHost(const char* setting);

// What a credential reader answers when the request carries no usable credentials of its kind.
constexpr ZPErr kHTTPNoCredentials = 1010;

// The credential readers of a request in the login space, installed from above where logins
// live; each 0 when it made the session's login data ready. Without them no request carries
// credentials.
class HTTPCredentialReaders {
  public:
    virtual ~HTTPCredentialReaders() = default;
    virtual ZPErr AuthHeader(CICHTTP& session) = 0;
    virtual ZPErr URLArguments(CICHTTP& session) = 0;
    virtual ZPErr AuthCookie(CICHTTP& session) = 0;
    virtual ZPErr LoginKeyHash(CICHTTP& session) = 0;
    // The session key found in the Referer.
    virtual ZPErr Referrer(CICHTTP& session) = 0;
    // The body of a login form POST (hPostData, disposed of).
    virtual ZPErr LoginForm(CICHTTP& session) { return kHTTPNoCredentials; }
    // The OAuth parameters of a form POST that carries no other credentials (the site has OAuth
    // user sessions and clients are registered); kHTTPNoCredentials when it is no OAuth request.
    virtual ZPErr OAuthForm(CICHTTP& session) { return kHTTPNoCredentials; }
    // The OAuth end points (requests under "__OAuth"): true when they are served here, with
    // *result 0 when the request was answered (curOp opDone) or is to log in (curOp still opOAuth),
    // else a failure code. False: the server has no OAuth end points.
    virtual bool OAuthEndPoint(CICHTTP& session, ZPErr* result) { return false; }
};
void HTTPSetCredentialReaders(HTTPCredentialReaders* readers);
HTTPCredentialReaders* HTTPGetCredentialReaders();
HTTPSessionKeys* HTTPGetSessionKeys();

// A URL handler of the AddHandler document that matched a request, with its values.
struct HTTPURLHandlerMatch {
    std::string templates, contentType, index, plugin;
    int32_t responseCode = 0;              // "http-response-code", 0 unset
    std::vector<std::string> headers;      // whole extra response header lines
    bool hasRewrite = false;
    std::string rewritten;                 // the rewrite pattern with the groups of the match put in
};

// The rule documents of the configuration and the CGI runner, installed from above where they are
// parsed and run. Without them no alias or URL handler matches, no header-match rule applies and
// no CGI program answers (a CGI request is then not found).
class HTTPRequestRules {
  public:
    virtual ~HTTPRequestRules() = default;
    // An alias of the session's site and language for the work path: true with the new path in
    // out and *script set for a script alias.
    virtual bool MatchAliases(CICHTTP& session, const char* workPath, char* out, size_t size, bool* script) = 0;
    virtual bool FindURLHandler(CICHTTP& session, const char* workPath, HTTPURLHandlerMatch* match) = 0;
    virtual void ApplyHeaderMatchRules(CICHTTP& session, bool force) = 0;
    // Runs the CGI program of the work path and answers with its output; 1030 refused, 1081 no
    // program. A program that names a local document instead writes it to curHTTPPath and sets
    // curOp to opGet.
    virtual ZPErr ExecCGI(CICHTTP& session, const char* method, const char* workPath) = 0;
    // The AddHandler document's extension and command that run the files of the type ext (without
    // its dot) for the session's request; null when no handler names one.
    virtual tISAPIExt* HandlerExtension(CICHTTP& session, const char* ext) { return nullptr; }
    virtual const char* HandlerCommand(CICHTTP& session, const char* ext) { return nullptr; }
};
void HTTPSetRequestRules(HTTPRequestRules* rules);
HTTPRequestRules* HTTPGetRequestRules();
// The empty rule set, installed when the module starts unless rule documents were loaded.
HTTPRequestRules* HTTPEmptyRequestRules();

// The operation of a request code, installed from above by the layers that serve it: its first
// step, run once the request is decoded and logged in, and its handler of the core-server events
// and of the object contents that the state machine reads for it. A request whose operation has
// none is answered by the state machine itself.
class HTTPOperation {
  public:
    virtual ~HTTPOperation() = default;
    virtual void FirstStep(CICHTTP& session) = 0;
    virtual void Event(CICHTTP& session, int32_t event, int32_t result, MLItem* item) = 0;
    // The client went away before the answer ended: what the operation opened is let go.
    virtual void Abandon(CICHTTP& session) {}
};
// The paths that need no stored page, installed from above (the page producers' room); without
// them such paths go the ordinary road. beforeLogin runs in the URL-space phase for a GET or HEAD
// (anonymous: the request carries no credentials), fullPass at the start of the GET operation
// once the connection is set up; each true when it answered the request (curOp opDone).
struct HTTPResourceAnswers {
    bool (*beforeLogin)(CICHTTP& session, bool anonymous) = nullptr;
    bool (*fullPass)(CICHTTP& session) = nullptr;
};
void HTTPSetResourceAnswers(const HTTPResourceAnswers& answers);
const HTTPResourceAnswers& HTTPGetResourceAnswers();

// Puts (null: takes out) the operation of a request code over whatever was registered for it: a
// test's own operation, or a hook's taken back. The rooms register theirs (HTTPRegisterOperation,
// http_methods.h), where a second one for a code is a fault.
void HTTPSetOperation(int32_t op, HTTPOperation* operation);
HTTPOperation* HTTPGetOperation(int32_t op);

// The core server's time (seconds), as the gateway link estimates it (the local clock until the
// link has logged in).
uint32_t ServerClockCallback();

// True for the path segments that name a form operation ("__Send", "__FormSave", ...); their
// plain forms count too for a POST or in the URL space of version 1.
bool IsFormOpName(const char* segment, const char* method, int32_t urlSpaceVersion);

// What a site's login mode (0..12) and TLS mode allow.
bool SiteAllowsDesktopLogin(int32_t loginMode);
bool SiteAllowsPrivateSiteLogin(int32_t loginMode);
bool SiteAllowsAnonymousAccess(int32_t loginMode);
bool SiteIsReadOnly(int32_t loginMode);
bool SiteAllowsTLSUpgrade(int32_t tlsMode);

// Counts of the module, shared by all sessions.
int32_t HTTPActiveConnections();

// The open of a request's server path, installed from above (the special paths of the web
// interface); without one the path goes to the core server as it is.
using HTTPServerPathOpener = ZPErr (*)(CICHTTP& session, const uint8_t* path);
void HTTPSetServerPathOpener(HTTPServerPathOpener opener);

class CICHTTP : public CInetClient,
                public CInetSvc,
                public HTTPRequestRecord,
                public HTTPResponseRecord,
                public HTTPLoginRecord,
                public HTTPSiteRecord,
                public HTTPBodyRecord,
                public HTTPListViewRecord {
  public:
    static constexpr size_t kLineMax = kHTTPLineMax;  // characters of a request or header line
    static constexpr int kLinesPerPass = 50;  // head lines read in one pass of HandleRequest
    static constexpr int32_t kKeepAliveRequests = 100;
    static constexpr int32_t kKeepAliveSeconds = 5;
    static constexpr int32_t kRequestTicksMax = 36000;  // 600 seconds of a request

    CICHTTP();
    ~CICHTTP() override;

    // The dispatcher's run operation over the accepted connection.
    void Run(ZPTaskID task) override;
    // The same run over any stream (the session owns it from then on); the last status.
    ZPErr RunOn(CHTTPStream* stream);

    ZPErr Idle() override;
    ZPErr IdleConn(int32_t ms) override;
    ZPErr IdleConnLimitIO(int32_t limit) override;
    uint32_t GetServerClock() override;
    void ResetSession() override { Reset(); }
    void Reset();

    // The request's path through the phases (http/request_phases.h): the read phase's status.
    ZPErr HandleRequest();
    // The head's lines (at most kLinesPerPass of them) into the request; *complete once its
    // empty line came. 0, kHTTPErrNoLine when the stream has no more for now, or the failure
    // (a refused head is answered).
    ZPErr ReadHead(bool* complete);
    ZPErr ParseRequestLine();
    ZPErr ParseHeaderLine();
    // The body of a complete head, kept or dropped as the method's row says; 0, or the failure
    // (answered).
    ZPErr TakeRequestBody();
    // A complete head through its body and the phases after the read phase; 0, or a failure
    // that the answer does not show.
    ZPErr DecodeRequest();
    // The state of the task entry: the operation, its step and what it does.
    void Note(int32_t a, int32_t b, const char* what);
    // The CGI runner's outcome for method on the work path, answered. A program that names
    // another CGI path of this server has that one run in its place, at most kCGIRedirectsMax
    // times; one more answers 500.
    static constexpr int kCGIRedirectsMax = 10;
    ZPErr RunCGI(const char* method, const char* workPath);
    // The CGI request (opCGI: GET, opPost: POST) run and answered: a program's local redirect to
    // a document is served in its place. A request under the login segment needs the login (401).
    ZPErr StartCGIRequest();
    // An XML or SOAP post (opXMLAction, opSOAPAction): the body is read by the installed action
    // body reader (one it refuses answers 400 with the reader's text), then the action template
    // it names is run ("name.formaction" as a form template, any other as a page template); none
    // of that name answers 404.
    void StartAction();
    // The outbound HTTP client operation (opHTTPClient) where no room serves it: refused, by the
    // settings and the login as configured, and otherwise because it is not available.
    void StartHTTPClient();
    // Whether the site's settings and the login allow the HTTP client operation and its results;
    // false once the refusal was answered (500 disabled, 403 without the login it needs).
    bool HTTPClientPermitted();
    // The "mgisac", "mgislang" and "mgchallenge" cookies into authCookie, the request's
    // "Accept-Language" (the cookie's language first) and challengeCookie.
    void ParseCookies();
    // One byte range of "Range: bytes=" into rangeActive, rangeFirst and rangeLast (-1 first: the
    // last rangeLast bytes; -1 last: to the end). Several ranges, reversed ones and numbers past
    // 64 bits leave the range off.
    void ParseRangeHeader();
    // Refines curOp by the keyword segments of the path and says whether the operation needs a
    // user login; answers the request itself for some keywords (curOp then opDone).
    void DecodeRequestType(int32_t* loginRequired);
    // The access-log line of the finished request in the configured form; false when this request
    // writes none (no log configured, a logged-in or template request not to be logged, the
    // login form). Texts of the client are escaped so that they cannot shift the fields.
    bool MakeAccessLogLine(const char* peer, char* line, size_t size);
    // Hands the line to the core server's log.
    void SendStatistics(const char* peer);

    // Reads the request's body into *handle (null: read and dropped), framed by its length or in
    // chunks. Refused framing and failures are answered here (400, 413, 500, 501) and end the
    // connection after the answer.
    ZPErr GetRequestBody(ZPHandle* handle);
    // The body of an operation that streams it (kOpStreamsBody): read by its framing and handed
    // to taker piece by piece as it comes, under the request's body limit; nothing is answered
    // here. 0 (the body read to its end), or HTTPStreamBody's code with *outcome telling the
    // status to answer (0: the client has gone); a failed read ends keep-alive.
    ZPErr StreamRequestBody(HTTPBodyTaker& taker, HTTPBodyOutcome* outcome);
    // Whether the client waits for an interim answer before it sends the body ("Expect" lists
    // "100-continue"), and that answer ("100 Continue" in the session's version).
    bool ExpectsContinue() const;
    ZPErr SendContinue();
    // Answers TRACE with the request head (when the request's settings allow it).
    ZPErr SendTrace();
    // Header-match rules (http/rule_docs.h): the settings every application of the rules starts
    // from, and the actions of one rule applied to this session.
    void ResetHeaderMatchSettings();
    void ApplyHeaderMatchAction(const tHMAAction* chain);
    // A sort-group text into the two group numbers and the flag word of defaultSortGroup: "0" and
    // "0_0" give flag 16, "-0" and "-0_0" 32, "+0", "+0_0", "^0" and "^0_0" 64 (groups 0); any
    // other text is two decimal numbers joined by '_' (the second 0 when missing, both 0 when the
    // text holds no number) with flag 0.
    static void ParseSortGroup(const char* text, int32_t group[2], int16_t* flags);
    // A field of the site preferences of the request's site and language, copied into *out (which
    // the caller clears); false when the site, its preferences or the field is missing.
    bool GetSitePrefsField(int16_t fieldID, int32_t index, FieldValue* out);

    // Preference fields and list views (prefs_fields.cpp). A preference field of the request: for
    // ids outside 5599..5999 and 7000..7500 the user's own preferences first, then the site
    // preferences of the request's site and language, which are the server's default preferences
    // (form 49) for a site without its own. *codePage (may be null) gets the code page of the
    // value's texts. The value stays valid until the next call of the family.
    const FieldValue* GetPrefsField(int16_t fieldID, int32_t index, uint16_t* codePage = nullptr);
    // The number of values of a preference field, both sources counted index by index.
    int32_t CountPrefsField(int16_t fieldID);
    // The site preferences record of the request's site and language (kept until they change);
    // null without one. *codePage (may be null) gets its code page.
    const FieldList* FindSitePrefs(uint16_t* codePage = nullptr);
    // Sort of a container listing: primary and secondary columns 1-based (negative: descending,
    // 0: keep, for the secondary: none); flags' low four bits store it nowhere (0), in the current
    // object's form fields here (1) or on the core server (2); 0x10, 0x20 and 0x40 clear the sort.
    // kindPair (type and subtype byte; null: none) chooses the default columns, baseField (13000 or
    // 13100) the stored fields, viewIndex the row map (-1: by the base). A column past the 32
    // built-in ones that the listing's schema cannot give leaves the sort on the current column.
    // The result of applying the view filter. With view the sort is set on that filter (what it
    // shows and its item and group filters stay), which is then applied and left to the caller.
    ZPErr SetListSortOrder(int32_t primary, int32_t secondary, uint32_t flags, const uint8_t* kindPair,
                           int32_t baseField, int32_t viewIndex, ViewFilter* view = nullptr);
    // Opens (collapse false) or closes the thread row of the current container's item that path
    // names; 0, or 1081 when the path names no item of the current container or the row did not
    // change.
    ZPErr ExpandCollapseItem(const char* path, bool collapse, int32_t viewIndex);
    // The statistics of the current object's listing (listCounts.stats) and the entries the
    // upper and the lower pane's views show, counted in one walk when a visible count is still -1
    // (once a request; the request's reset clears them): the upper pane's view is that of the
    // request's pane when it is 2 or more.
    void ComputeListStats();
    void CountPaneItems() { ComputeListStats(); }
    // Places a page of the current object's listing, as its view is walked, on the entry that
    // item names (the ids of an object element, else the name): the page of |max| entries that
    // holds it, or, fromItem, the page that begins at it (with a negative max, that ends at it);
    // *start comes in as an offset to the entry's position. grouped counts in rows of the pane's
    // row map. A page size of 0 is refused: *start is then the first row and *end unbounded. An
    // entry not found leaves *start and ends the page |max| - 1 rows after it. The status of the
    // walk: 0, or that of the idle step that stopped it (the bounds are still set).
    // *found (may be null) says whether the entry was found.
    ZPErr FindItemPage(bool fromItem, const char* item, int32_t* start, int32_t* end, int32_t max, bool grouped,
                       bool* found = nullptr);
    // Places pane (paneNumber 1 the lower, any other the upper) on the page of pageSize entries
    // (its absolute value) that holds the entry named name among those the pane's view shows,
    // or, fromItem, on the page that begins at it (with a negative size, that ends at it);
    // byGroup counts the rows of the pane's row map for the bounds. A name the pane does not show
    // places it on the first page; false then.
    bool PageToItem(HTTPPaneState* pane, int32_t paneNumber, const char* name, bool fromItem, int32_t pageSize,
                    bool byGroup);
    // The request written into a crash report through out: the session, its paths, user, operation,
    // site, cached item and request headers.
    void CrashDiagnostics(void (*out)(const char* text));
    // A block of body bytes written to the log under the connection's module name and task, when
    // the connection's log level is at least level: as lines of hex, or as escaped text.
    void LogHexData(int level, const char* title, const void* data, size_t length);
    void LogTextData(int level, const char* title, const void* data, size_t length);

    // Answers with the whole output of the CGI program cgiapp: its header block (http/cgi_env.h)
    // gives the status, type and headers, the rest is the body; raw output ("nph-" programs, output
    // from "HTTP/") goes out unchanged; no output answers 204 "No response" (inside a page, a line
    // saying so). A Location without scheme sends nothing: curHTTPPath becomes that path and curOp
    // opGet, for the caller to serve. The body is ended by the caller.
    void ReturnCGIContent(const char* cgiapp, const char* data, size_t size, bool embedded);
    // Runs the CGI program of url (from its "/cgi-bin/" or "/cgi-win/" on) for method ("GET" or
    // "POST", which hands the program the request body) and answers with its output; embedded:
    // the output goes into a page being sent. 0 when answered (a time-out, too much output and a
    // program that cannot be run are answered too), 1081 when no program answers to the path
    // (".." in it, another area, a missing file, a link out of the area), -1 when the program could
    // not be started, 7000 when its files could not be had. A local redirect sets curHTTPPath and
    // curOp opGet and sends nothing.
    ZPErr ExecCGI(const char* method, const char* url, bool embedded);
    // The "/cgi-bin/" program file (an absolute path) run with pipes.
    ZPErr ExecCGIBin(const char* method, const char* cgiapp, const char* cgipath, const char* query,
                     const std::string& program, bool embedded);
    // A server extension called for the request (translated: the file a handler runs, null for
    // an extension called by its own path) and its answer completed: an extension that sent
    // nothing gets the empty-output answer, one that failed after sending part of an answer
    // ends the connection. 0 when answered, else the failure for an error page.
    ZPErr RunExtension(tISAPIExt* ext, const char* method, const char* cgiapp, const char* cgipath, const char* query,
                       const char* translated, bool embedded);
    // The "/cgi-win/" program run with its data, content and output files.
    ZPErr ExecWinCGI(const char* method, const char* cgiapp, const char* cgipath, const char* query,
                     const std::string& program, bool embedded);
    // The value of a server variable of the request (CGI/1.1 names, "Content-type" and the
    // server-side include names); false when the request has none.
    bool GetEnvVariable(const char* name, std::string* value);
    // An item of the connection's TLS information as text (empty without TLS or without it).
    std::string TLSInfoText(int item);
    // The certificate this TLS connection presents, from the configuration's certificate item,
    // as one line (SSL_SERVER_CERT); empty when there is none.
    std::string ServerCertText();
    // The environment of a CGI program ("NAME=value" entries in name order): the passed-on
    // variables of the gateway, the CGI/1.1 variables of the request, one "HTTP_" variable per
    // request header and, on TLS connections, the session's TLS variables. scriptFile is the
    // program's file, contentLength the bytes of its input.
    std::vector<std::string> BuildCGIEnvironment(const char* cgiapp, const char* cgipath, const char* query,
                                                 const std::string& scriptFile, uint64_t contentLength);

    // The body writer. SndData with data: size bytes (0: a NUL-terminated text) into the send
    // buffer, which leaves in blocks of 8192 bytes, as chunks when the response is chunked and
    // through deflate when it is gzip-compressed; without data, size 0 flushes the buffer and
    // size -1 ends the body (the rest of the deflate output, the gzip trailer and the last
    // chunk). In diverted mode body bytes collect in sndData instead. noYield keeps the task
    // from yielding after a full block.
    ZPErr SndData(const void* data, int64_t size = 0, int noYieldFlag = 0);
    ZPErr SndText(const std::string& text) { return SndData(text.data(), int64_t(text.size())); }
    // Binary body data: trimmed to the requested range, and sent without a copy when nothing
    // small is pending.
    ZPErr SndBinaryData(const void* data, int64_t length);
    ZPErr SndLinef(const char* format, ...) ZP_PRINTF(2, 3);
    ZPErr SndLine(const char* text);
    // Sets the body's framing for a response: chunked, and gzip-compressed (which is always
    // chunked). What is pending leaves first. False when the compressor cannot be set up; the
    // body is then sent uncompressed.
    bool ArmBody(bool chunked, bool gzip);
    // One deflate call on the session's stream, run on a worker thread while the task waits.
    int RunDeflate(int flush);
    // A whole answer of the built-in pages (HTTPSendResponse with detail as the resource).
    ZPErr SendBuiltInPage(int status, const char* detail);

    // The status line and header block of a response as its sender built it (http/http_wire.h:
    // HTTPHead), with what every head of the request carries, and the body writer armed for what
    // follows. 0, or the status of the failed send.
    ZPErr HTTPSendHeaders(const HTTPHead& head);
    // A complete response known by its status: redirects, 204 and 304 answers, the login
    // redirect of a 401 and the error pages (the site's template, else the built-in page).
    // messageNumber names the localised message (http/http_messages.h: list = number / 100, item = number % 100).
    void HTTPSendResponse(int32_t status, int32_t messageNumber, const char* resource, int32_t resultCode,
                          const char* templateName, bool endFlag, void* item = nullptr);
    // A named answer of the reply table (http/http_messages.h), which ends the request.
    void HTTPSendResponse(const HTTPReply& reply, const char* resource = nullptr) {
        HTTPSendResponse(reply.status, reply.message, resource, reply.result, nullptr, true);
    }
    // The request's URL rebuilt into fullHTTPPath: the base given, else the site's base URL, the
    // login prefix of a logged-in session and curHTTPPath; curSubPath names the site and language.
    void BuildRequestURL(const char* base = nullptr);
    // "http[s]://" and the matched site's host name (with the port the client used when it is not
    // the scheme's default); without site rows the Host header when it is a plain name, else the
    // server's name. The length written; 0 without room.
    size_t MakeSiteBaseURL(char* out, size_t size);
    // Finds the site row of the request by its Host (letter case, a trailing dot and the port do
    // not matter), the listener's address and port, and its language; false when the request was
    // answered (a redirect to the host's own port or scheme, or no site at all).
    bool MatchSiteAndLanguage();
    // "Upgrade: TLS/1.0" where the site offers it: the 101 answer, then the TLS handshake on the
    // connection under the site's identity. What the client sent in clear after the head is
    // dropped first. 0, or the failure (the request then goes on over the connection as it is).
    ZPErr UpgradeToTLS();
    // The protocol switches of the secure listener of the site's certificate; false when none.
    bool SiteTLSSwitches(bool disable[5]) const;
    // The base URL of the current site under the wanted scheme (the secure twin of a plain
    // request), with that row's login and publishing modes, port and kind; false without one
    // (modes 1, port 0). Every out argument may be null.
    bool GetSiteSchemeURL(char* out, size_t size, int32_t* loginMode, int32_t* publishMode, uint16_t* port,
                          bool wantSecure, bool* secure);
    // Takes the listing arguments of the request's URL into the list-view state: the pane keys
    // (list kind, kinds and paging), "tfilter:", the page's form ("formid") and calendar date
    // ("date", eight digits), paging texts given as names; with fullPass, the
    // validation key ("VKey", offered to AcceptVKey and taken out of the arguments), the show
    // options ("show", "showdeleted"), the sort ("FTable", "ITable", "Table...") and filter mode
    // ("FFilter", "IFilter", "Filter...") keys of a logged-in session, the panes' filter texts
    // ("ColFilter", "ColGFilter", "AuthorFilter", "AuthorGFilter", each also for one pane), "Pane"
    // and "Peek". Unqualified sort, paging, filter mode and filter texts go to the current pane, or
    // the pane the list kind shows first (a filter text only when that pane has none of its kind).
    void ProcessPaneArguments(bool fullPass);
    // A sort text: "0", "-0", "+0" or "^0" (each also with "_0") the list's own order or none;
    // otherwise "sort_group" or "sort". A missing value keeps sort and group. The order is
    // committed to the stored view when name is "Commit" for a logged-in session on a writable
    // site, else kept for this listing. False only for a missing result pointer.
    bool DecodeSortArgument(const char* name, const char* value, int32_t* sort, int32_t* group, uint16_t* sortFlags);
    // The base URL of the site the "contentsite" setting names ("https://host:port", or
    // "host:port": https only takes a secure row; no port, any), with that row's login and
    // publishing modes, port and kind; the length written, 0 when the setting is empty, names no
    // row or the URL does not fit. Every out argument but out may be null.
    size_t GetSiteEntryURL(char* out, size_t size, int32_t* loginMode, int32_t* publishMode, uint16_t* port,
                           bool* secure);
    // Keeps the request, redirects it into the login space or to the secure twin, refuses it, or
    // reads its credentials (curOp opLoginPage: the login form is to be shown).
    void CheckURLSpace(int32_t loginRequired, int32_t hasAuthCookie, int32_t hasKeyHash, int32_t hasURLCredentials,
                       int32_t hasAuthHeader);
    // curHTTPPath from the parser's segments ("/" for none).
    void PathFromParser();
    // curHTTPPath from the parser's segments, and a 301 to it on the base given (null: this site).
    void URLSpaceRedirect(const char* base);
    // The core server's object path of the parser's segments first..end-1 (end below 0 counts
    // from the end: -1 is the segment count) into out; the bytes written, the final NUL included.
    size_t MakeSpecialURL(uint8_t* out, size_t size, CURLParser* parser, int32_t first, int32_t end);
    // The request's own path as a server path, into serverPath.
    void MakeCurrentSpecialURL();
    // One path element (the path's text from that element on: it ends at the next '/') that names
    // an object of the current container: by identifiers (ParseObjIDPathElement; an element that
    // carries nothing but an AttIdx resolves at once with objID and index -1), "__OPENNDX<index>"
    // ("OpenIndex" in the old URL space) with an optional ".<AttIdx>", by name, and a ".ics" or
    // ".vcf" name by the iCalendar or vCard resource name of the listed entries (fields 1165 and
    // 1105, letters compared exactly). An identifier element counts only where it reaches the
    // element's end. True with the container's ObjID, the entry's index (-1: the object itself),
    // the AttIdx (-1 none) and *end at the element's end; false with all three -1 and *end at the
    // element's start. filter: the entries left out (IsItemExcluded's flags). end may be null.
    bool ResolvePathObject(const char* element, int16_t* objID, int32_t* index, int16_t* attIdx, const char** end,
                           uint32_t filter, bool currentOnly);
    // Flags of ResolveURLPath: every element is one of the path (no deleted entries are asked for
    // at the last one); the container of the last element stays open and current for the caller
    // (by default what was opened is closed, kept cached 1200 seconds).
    enum : uint32_t { kResolveNoLastElement = 0x1, kResolveKeepOpen = 0x2 };
    // A path (a leading "http://host" or "https://host" and "/Login..." segment skipped) resolved
    // element by element from the current container, each container on the way opened (an object
    // already open from that entry is shared; without open the first such open gives 1015): 0 and
    // the last element's container, index and AttIdx; 1081 when an element names nothing; the
    // open's error. On an error the three outputs are -1. *leftOpen (may be null): the objects the
    // call left open above the starting container (0 or 1, only with kResolveKeepOpen).
    ZPErr ResolveURLPath(const char* path, int16_t* objID, int32_t* index, int16_t* attIdx, bool open, uint32_t flags,
                         int32_t* leftOpen = nullptr);
    // The request's If-None-Match and If-Match preconditions on an item (null: the resource does
    // not exist): true when they let the request go on. If-None-Match, when present, is the only
    // one read: it fails for "*" on an item, or for a tag of its list equal to the item's (weak
    // tags compare by their opaque text); If-Match fails without an item and otherwise passes for
    // "*" or a strong tag equal to the item's. Neither header: true.
    bool CheckIfMatch(const MLItem* existing);
    // The URL path prefix of the logged-in session: "/Login", "_" and the client id when the login
    // path carries it, and the session key when keys in URLs are allowed and forced or the login
    // type asks for it (at most 24 characters).
    std::string MakeLoginPathPrefix(bool forceKey);
    bool GetSessionKey(uint64_t* key);
    // The key of the session for the request's host (0: none); its high word and the low one.
    uint64_t GetSessionKey() {
        uint64_t key = 0;
        return GetSessionKey(&key) ? key : 0;
    }
    uint32_t GetSessionKeyParts(uint32_t* low) {
        uint64_t key = GetSessionKey();
        *low = uint32_t(key);
        return uint32_t(key >> 32);
    }

    // Web sessions (their tables and records: http/web_sessions.h).
    // The session record of a login on the session's connection (reused when an identical one is
    // there); null when the arguments say no login, the session is not logged in, memory runs out
    // or no unique key could be made. Texts may be empty, not null.
    HTTPSessionData* MakeSessionData(const char* hostName, const char* user, const char* pass,
                                     const char* loginKeyText, const char* digestText, const char* ticket);
    // A random 64-bit key that no session holds; false when none could be drawn.
    bool MakeSessionKey(uint32_t* high, uint32_t* low);
    // A new key on the session's connection, which becomes the connection of anonymous access.
    bool SetPublicConnection();
    // A ticket that hands the session to the host name: 0 and 0 when the session holds a key for
    // it, the live ticket for it when there is one (its 30 seconds start again), else a new one.
    bool MakeSessionTicket(const char* name, uint32_t* high, uint32_t* low);
    // Whether some pooled connection holds a session with every given (non-null) property.
    bool FindSession(const char* hostName, const char* user, const char* pass, const char* digestText,
                     const char* ticket, const char* bindingText);
    // The session of a key (hostName and clientID, when given, must fit it, and the client's
    // address when keys are bound to it). hexBuffer gets the connection's secret of field 7023 in
    // hexadecimal; apply takes the session's credentials into this session and keyConnection.
    bool FindSessionKey(const char* hostName, int32_t clientID, uint32_t high, uint32_t low, bool apply,
                        char* hexBuffer, size_t size);
    // The binding text of this client: the hexadecimal MD5 of its address when keys are bound to
    // addresses, else of nothing.
    void SessionBinding(char out[41]);
    // Wipes the request's password, digest, login key and ticket.
    void WipeCredentials();

    // The state machine (one small step per call while logged in): the program's stop, one
    // stream event, one core-server event or one step of the generic reader, and the first step
    // of a new operation.
    void RunFirstStep();
    void DispatchEvent(int32_t event, int32_t result, MLItem* item);
    // One step of the generic reader of the current object: true with the event it produced.
    bool ReadObjectStep(int32_t* event, int32_t* result, MLItem** item);
    // The end of a finished request: kept alive (the next request may come) or closed.
    void EndRequest();
    // Sends what is pending; the last chunk of a chunked body.
    void FlushOutput();
    // The login of the request (as its user, or the public login) and the operation run on it; the
    // login result.
    ZPErr LoginStep(int32_t hasAuthHeader);
    // The address under which the web publishes an object (-1: the current one) into buffer (at
    // most size - 1 characters): the site's address of its outermost container, or the user's home
    // pages, followed by the names of the objects down to it. 0; 7001 without a buffer, 1015
    // without an object, 1081 when it is published nowhere, 1002 when the address grows past 2046
    // characters.
    ZPErr GetPublishingURL(char* buffer, size_t size, int16_t objID);
    // The URL name of an object as one path element: its name, escaped for a path when asked.
    std::string GetObjectURL(const MLItem* item, bool relative, bool escape);
    // The object-cache name of the request: its server path as "|"-separated names.
    std::string MakeCacheKey();
    // True when the request carries no user's credentials: it logs in publicly and may be
    // answered with, and fill, what public requests share in the object cache.
    bool AnonymousRequest() const;
    // The object-cache name of a picture held inside the request's object (a field's, one
    // embedded in its styled text, a resource of its data fork): the server path as
    // "|"-separated names, then "#" and the picture's name. Empty when it does not fit.
    std::string InBandImageCacheName(const char* picture);
    // Whether the picture this request asks for may be kept for, and answered from the cache to,
    // other public requests: an anonymous GET while caching is on, that asks for no conversion
    // of the picture or page of it (the name does not say the size or turn it was sent in).
    bool InBandImageCacheable();
    // The decoder's cache step: true when the request was answered from the object cache
    // (*result: the sender's result), false when it goes on to the login step.
    bool CacheStep(ZPErr* result);
    // Sends a cached item as the response (with conditional, a 304 when "If-Modified-Since" is not
    // earlier than the item's date) and clears the reference; 0 when sent, else a status code.
    ZPErr SendCacheFile(const char* fileName, HTTPObjCacheItem*& item, bool conditional);
    // The browser's copy of an object changed at modified is current: the request's
    // "If-Modified-Since" parses, is not earlier than modified and not later than the server's
    // clock (such a date is ignored, as is one that does not parse).
    bool NotModifiedSince(uint32_t modified);
    // Writes length bytes of a body in pieces that fit the connection's send buffer (17 bytes
    // less for a chunked body that is not compressed), yielding to the other tasks between two
    // pieces; a byte range that has ended stops the writing. 0, or the first failing send's status.
    ZPErr SendBodyInPieces(const void* data, int64_t length);
    // The paths answered without a stored page (defined by the page producers' room,
    // http/pages/resource_pages.h). SendResource: the icons, pictures and sounds of /Icons,
    // /Pictures and /Sounds; preLogin asks only the cache, the built-in pixel and the spacer. 0
    // when answered, -1 when an error was answered, 1081 when nothing was found (nothing sent),
    // else a failure for the caller to answer. The others answer their path themselves.
    ZPErr SendResource(int32_t preLogin);
    void DoColourBlock();
    void DoGradient();
    void DoChallenge();
    void DoGetChallenge();
    // A refused login: strikes against the client's address and the answer.
    void RefusedLogin(ZPErr result, int32_t hasAuthHeader);
    // After the pooled login: the session set up, the web-session record and its cookie, the URL
    // brought into the login space. True when the operation's first step is to run now.
    bool CompleteLogin(bool newConnection);
    // Once per login: the preferences awaited, the user's full name and the server's name, the
    // session resource packages activated.
    void SetupSession();
    // A pooled login made in the middle of a request, outside the state machine: connects with
    // info and waits, yielding, for the login's event. 0 once logged in; the connection's or the
    // login's status, 7101 when the client closed or 7103 when it timed out meanwhile. A failed
    // login leaves no connection behind.
    ZPErr ConnectPooledAndWait(InetLoginInfo* info);
    // Activates a session resource package kept in the object cache
    // ("|OverrideResources|name#version") in the session's resource set: 0 when active afterwards, 7001 for no name or version 0, 1081
    // (or the cache's error) when it is not cached, 1002 when its item cannot be read, else the
    // resource set's refusal (the item is then flushed, so that the next activation fetches it
    // again).
    ZPErr ActivateResource(const char* name, uint32_t version);
    // The answer of the login page (no login form is served: the browser's own login or a refusal).
    void SendLoginPage();
    // A ticket of a live web session (host and client id, when given, must fit it); with cashIn
    // a use is counted and the session's credentials taken into this session.
    bool FindSessionTicket(const char* hostName, int32_t clientID, uint64_t ticket, bool cashIn);

    // The state machine's view of the core-server session. The session's own CInetClient
    // operations; a scripted double overrides them in tests.
    virtual InetEvent CoreEvent() { return GetEvent(); }
    virtual int16_t CoreCurrentObjID() { return GetCurrentObjID(); }
    virtual bool CoreHasObjectData() { return HasObjectData(-1); }
    virtual const uint8_t* CoreObjectHeader() { return GetObjectHeader(-1); }
    virtual bool CoreObjectSetUp() { return IsObjectSetUp(-1); }
    virtual bool CoreObjectIdle() { return IsObjectIdle(-1); }
    virtual MLItem* CoreObjectItem() { return GetObjectItem(-1); }
    virtual uint16_t CoreObjectType() { return GetObjectType(-1); }
    // The type of the open object whose entry the current one is (0xFFFF: none, or opened by path).
    virtual uint16_t CoreParentObjectType();
    virtual uint64_t CoreDocEditDataSize() { return GetDocEditDataSize(-1); }
    virtual uint64_t CoreStyleDataSize() { return GetStyleDataSize(-1); }
    // The first or next entry of the current object's listing (second: its second record store):
    // 0 an item, 2 not yet, 3 the end, other a failure.
    virtual int32_t CoreListEntry(bool first, bool second, MLItem** item);
    // Copies of every row of the current object's listing (second: its second record store, the
    // people of a message), in row order, once the object has finished loading: 0, or a failure
    // (no current object, the wait failed).
    virtual int32_t CoreListRows(bool second, std::vector<MLItem>* rows);
    // A chunk of the current object's data of a kind into buffer: 0 data, 2 not yet, 3 the last
    // chunk, other a failure.
    virtual int32_t CoreReadData(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length);
    // The same read, waiting for the core server's answer while the object fills: 0 data, 3 the
    // last chunk, other a failure (the server went silent past the reply limit among them).
    virtual int32_t CoreReadDataWaiting(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length);
    // Opening and closing the request's target: a server path (counted segments), an entry of an
    // open container, and the current object closed (kept open seconds more; -1 the default).
    virtual ZPErr CoreOpenPath(const uint8_t* path);
    // A server path opened as the core server holds it now, never answered from an object this
    // connection keeps after its close (whose fields, such as the lock text, may have changed
    // since), and not kept after its own close.
    virtual ZPErr CoreOpenPathFresh(const uint8_t* path);
    virtual ZPErr CoreOpenEntry(int16_t objID, int32_t index) { return OpenObject(objID, int16_t(index), false); }
    virtual ZPErr CoreCloseObject(int32_t seconds) { return CloseObject(seconds); }
    // An attachment of an open object (its row index) opened as the current object.
    virtual ZPErr CoreOpenAttachment(int16_t objID, int16_t index) { return OpenAttachment(objID, index); }
    // The path resolver's view: entries found by identifiers or name (ResolvePathObject), the
    // object opened from an entry, waiting for the current object, closing the container below it,
    // the deleted entries of the current container, and one yield in a long walk.
    virtual bool CoreFindByIDs(int16_t* objID, int32_t* index, int32_t kind, uint32_t filter, uint32_t siteID,
                               uint32_t msgID, uint32_t sysID, uint32_t threadID, uint32_t cid, bool currentOnly) {
        return FindObjectByIDsEx(objID, index, kind, filter, siteID, msgID, sysID, threadID, cid, currentOnly);
    }
    virtual bool CoreFindByName(const char* name, int16_t* objID, int32_t* index, uint32_t filter, bool currentOnly) {
        return FindObjectByName(name, objID, index, filter, currentOnly);
    }
    virtual bool CoreFindOpenObject(int16_t* objID, int16_t parent, int32_t index) {
        return FindOpenObject(objID, parent, index);
    }
    virtual ZPErr CoreWaitForObject() { return WaitForObject(-1); }
    virtual ZPErr CoreCloseParent(int32_t seconds) { return CloseParentObject(seconds); }
    virtual ZPErr CoreGetDeletedItems() { return GetDeletedItems(-1); }
    virtual ZPErr CoreYield() { return IdleConn(0); }
    virtual bool CoreConfigured() { return InetClientConfigured(); }
    virtual bool CoreLoggedIn() { return IsLoggedIn(); }
    virtual ZPErr CoreLogout(int disconnect, int32_t seconds) { return Logout(disconnect, seconds); }
    virtual ZPErr CoreLogin(InetLoginInfo* record) { return AuthLogin(record); }
    // The log-on of the tags: the pooled connect alone and one idle step of its login, then the
    // action's object opened by its server path (path type as OpenPathSpecial takes it).
    virtual ZPErr CoreConnectPooled(InetLoginInfo* record) { return ConnectPooled(record); }
    virtual ZPErr CoreLoginIdle() { return LoginIdle(); }
    virtual ZPErr CoreOpenServerPath(int16_t pathType, const char* path) {
        return OpenPathSpecial(pathType, path, nullptr, nullptr);
    }
    // A resource package of the core server's opened by its name as the current object.
    virtual ZPErr CoreOpenResource(const char* packageName) { return OpenResource(packageName); }
    virtual bool CoreUsesConnection(const InetLoginInfo* record) { return UsesConnection(record); }
    virtual std::vector<CInetClient::ResourcePackage> CoreResourcePackages() { return GetSessResourcePackages(); }
    // The parts of the object walk of the publishing URL: an open object's list item and type,
    // its address (field 8084 of its form fields) and the keeping of one, and the core server's
    // answer for a container's address.
    virtual MLItem* CoreObjectItemOf(int16_t objID) { return GetObjectItem(objID); }
    virtual uint16_t CoreObjectTypeOf(int16_t objID) { return GetObjectType(objID); }
    virtual bool CorePublishingField(int16_t objID, std::string* url);
    virtual void CoreKeepPublishingField(int16_t objID, const std::string& url);
    virtual ZPErr CoreSitePublishingURL(int16_t objID, char* buffer, size_t size) {
        return GetSitePublishingURL(buffer, size, objID);
    }
    // Whether the pool already holds a connection of this login.
    virtual bool CoreConnectionExists(const InetLoginInfo* record) { return InetClientConnectionExists(record); }
    virtual ZPErr CoreSetFormField(int16_t objID, int16_t fieldID, int32_t index, int16_t type, const void* value,
                                   uint64_t length) {
        return SetFormField(objID, fieldID, index, type, value, length, false);
    }
    // The account operations' view: the core server's login ticket of this login (0, or the
    // failure), the login record of the connection (null without one), a field of the current
    // object (null when it has none), one pause of a wait for the server, and the
    // validation-key table of the session's pooled connection (made and attached on first use;
    // null without a connection or memory).
    virtual ZPErr CoreLoginTicket(char* buffer, size_t size) { return GetServerLoginTicket(buffer, size); }
    virtual const uint8_t* CoreLoginInfo() { return GetLoginInfo(); }
    virtual const FieldValue* CoreCurrentField(int16_t fieldID, FieldValue* out) {
        // A field of the stream's default index is held at -1, one sent with its own index at 0.
        const FieldValue* v = GetCurrentFormField(fieldID, -1, out);
        return v ? v : GetCurrentFormField(fieldID, 0, out);
    }
    virtual ZPErr CoreBackoff(int32_t* counter) { return IdleBackoff(counter, 5, 10, 50, 1); }
    // One step of the connection's own idle work, which a long walk takes now and then.
    virtual ZPErr CoreIdleStep() { return IdleConn(0); }
    // Waits until the current object is open and its fields have all come.
    virtual ZPErr CoreWaitForFields();
    virtual CVKeyTable* CoreVKeyTable();
    // The preference and list-view services' view: the user's preferences (the system profile)
    // and their code page, the current object's rights, form fields and schema, its view filter of
    // a row map, its window information, and one row of a row map expanded or collapsed (1 when
    // the row changed).
    virtual const FieldList* CoreUserPrefs() { return GetSysProfileFields(); }
    virtual uint16_t CoreUserPrefsCharset() { return GetConnCharset(); }
    virtual uint32_t CoreObjectRights() { return GetObjectRights(-1); }
    virtual FieldList* CoreFormFields() { return GetObjectFormFields(-1); }
    // The open container's listed entry at that row, the open object's data fork (null / 0 when
    // there is none).
    virtual MLItem* CoreListItemAt(int32_t row) { return GetObjectListItem(-1, row); }
    virtual ZPHandle CoreDataFork() { return GetDataFork(-1); }
    // The open object's stored styled text (doc-edit data), 0 when it has none.
    virtual ZPHandle CoreDocEditData() { return GetDocEditData(-1); }
    virtual CSchema* CoreObjectSchema() { return GetObjectSchema(-1); }
    virtual ZPErr CoreSetViewFilter(const ViewFilter* filter, int32_t rowMap) {
        return SetObjectViewFilter(-1, filter, rowMap);
    }
    virtual ZPErr CoreUpdateWInfo() { return UpdateWInfo(nullptr); }
    // The current object's stored window (views, split, flags; null when none is open) and
    // whether it is open as a calendar (or, when asked, as the voice greetings).
    virtual const tContainerInfo* CoreContainerInfo() { return GetContainerInfo(-1); }
    virtual bool CoreCalendarOpen(bool alsoVoiceGreetings) { return IsCalendarOpen(alsoVoiceGreetings); }
    // The current object's view filter of a row map (13000 the upper pane's, 13100 the lower
    // pane's; a filter that shows everything when it has none), and the rows of a pane's row map
    // once the listing has come.
    virtual ZPErr CoreObjectViewFilter(int32_t rowMap, ViewFilter* out) { return GetObjectViewFilter(-1, out, rowMap); }
    // The session's walk of the current listing (the view its first and next entries come
    // through): a copy of it, and a new one.
    virtual void CoreListWalk(ViewFilter* out);
    virtual void CoreSetListWalk(const ViewFilter& walk);
    virtual int32_t CorePaneRowCount(int32_t pane) { return GetPaneRowCount(pane); }
    virtual int32_t CoreExpandCollapseRow(int32_t index, bool collapse, int32_t rowMap);
    // The people operations' view (http/people_ops.h): directory searches and name validation,
    // each opening its answer as the current object; the recipients of the current item; user
    // lists, who is online or present in the current object, and invitations to the current chat.
    virtual ZPErr CoreDirSearch(const char* key, uint32_t options, int32_t groups) {
        return DirSearch(key, options, groups);
    }
    virtual ZPErr CoreDirSearchByCID(int32_t clientID, uint32_t options, int32_t groups) {
        return DirSearchByCID(clientID, options, groups);
    }
    virtual ZPErr CoreNameValidate(int16_t index, const char* key, int16_t field, uint32_t options, int32_t groups) {
        return NameValidate(index, key, field, options, 0, groups);
    }
    virtual ZPErr CoreUpdateRecipient(int16_t field, int16_t index, int32_t clientID) {
        return UpdateRecipient(field, index, clientID);
    }
    virtual ZPErr CoreUpdateRecipientName(int16_t field, const char* name, int16_t index) {
        return UpdateRecipientName(field, name, index);
    }
    virtual ZPErr CoreDeleteRecipient(int16_t field, int32_t index) { return DeleteRecipient(field, index); }
    virtual ZPErr CoreListUsers(uint16_t filter, int16_t type, const char* key) {
        return OpenUserList(int16_t(filter), type, key);
    }
    // An open user list asked again (ObjID -1: a new one).
    virtual ZPErr CoreRefreshUserList(int16_t objID, uint16_t filter, int16_t type, const char* key) {
        return objID == -1 ? OpenUserList(int16_t(filter), type, key) : RefreshUserList(objID, int16_t(filter), type, key);
    }
    virtual ZPErr CoreSetOpenObject(int16_t objID) { return SetOpenInetObj(objID, nullptr); }
    virtual bool CoreIsAdministrator() { return IsAdminLogin(); }
    virtual ZPErr CoreWhosOnline(const char* key, int32_t options) { return WhosOnline(key, options); }
    virtual ZPErr CoreWhosPresent(const char* key, int32_t options) {
        return WhosPresent(GetCurrentObjID(), key, options);
    }
    virtual ZPErr CoreInvite(const char* key) { return Invite(GetCurrentObjID(), key); }
    virtual uint16_t CoreServerCodePage() { return GetServerCharset(); }
    // The message actions' view (http/tags/tag_actions.h): a new message of the current
    // container, a reply or forward of an entry of an open object (each opened as the current
    // object), the send of the current message, the field of recipients, the body text at an
    // offset and the styled form replaced, an entry copied into another object, the focus and the
    // search form of the current container with its run, the object the core server opened for
    // the session made current, and a registration for such objects cancelled.
    // A new object in the current container (parentObjID: the object a form document belongs to,
    // 0 none; options: bit 1 made from a conference).
    virtual ZPErr CoreCreateObject(uint8_t type, const char* name, uint16_t formID, uint16_t iconID,
                                   int16_t parentObjID, uint8_t options) {
        return CreateObject(type, name, formID, iconID, uint16_t(parentObjID), 0xFFFF, nullptr, options);
    }
    virtual ZPErr CoreReplyMessage(int16_t objID, int16_t index, int16_t formID, int16_t type) {
        return ReplyMessage(objID, index, formID, type);
    }
    virtual ZPErr CoreForwardMessage(int16_t objID, int16_t index, int16_t option) {
        return ForwardMessage(objID, index, option);
    }
    virtual ZPErr CoreSend(uint16_t options) { return Send(-1, options, 0, 0); }
    virtual ZPErr CoreAddBodyText(const void* text, uint64_t length, uint64_t offset) {
        return AddBodyText(text, length, offset);
    }
    virtual ZPErr CoreSetStyleData(const void* bytes, uint64_t length, uint64_t offset) {
        return SetStyleData(bytes, length, offset);
    }
    virtual ZPErr CoreSetDocEditData(const void* bytes, uint64_t length, uint64_t offset) {
        return SetDocEditData(bytes, length, offset);
    }
    virtual ZPErr CoreReplaceDocEdit(ZPHandle* handle) { return ReplaceDocEdit(handle); }
    virtual ZPErr CoreCopyObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex,
                                 int16_t option) {
        return CopyObject(srcObjID, srcIndex, dstObjID, dstIndex, option);
    }
    virtual ZPErr CoreFocusObject() { return FocusObject(); }
    virtual ZPErr CoreOpenSearchForm() { return OpenSearchForm(); }
    virtual ZPErr CoreDoSearch() { return DoSearch(); }
    virtual ZPErr CoreClearObjectData(uint16_t kind) { return ClearCurrentObjectData(kind, 0); }
    virtual ZPErr CoreOpenUnsolicited() { return GetOpenUnsolicitedObject(); }
    virtual void CoreCancelUnsolicited(int32_t kind, int16_t objID);
    // The objects the core server opened on the connection unasked that nobody has claimed: their
    // count, a copy of the n-th one's own item (false past the end), and one of them taken over
    // by its ObjID as the current object.
    virtual int32_t CoreUnsolicitedCount();
    virtual bool CoreUnsolicitedItem(int32_t n, MLItem* out);
    virtual ZPErr CoreTakeUnsolicited(int16_t objID) { return OpenUnsolicited(objID); }
    // The URL commands on a target: the current object (a conference) subscribed to, a chat
    // invitation of the connection accepted (the chat becomes the current object), and an
    // unclaimed object the core server opened unasked closed (1081 when there is none of that
    // ObjID).
    virtual ZPErr CoreSubscribeCurrent() { return SubscribeItem(-1, -1, nullptr); }
    virtual ZPErr CoreAcceptChat(int16_t objID) { return AcceptChat(objID); }
    virtual ZPErr CoreCloseUnsolicited(int16_t objID);
    // Whether the object is not busy (or gone).
    virtual bool CoreObjectIdleByID(int16_t objID) { return IsObjectIdle(objID); }
    // Selects rows of a list object (an invitation's chosen users).
    virtual ZPErr CoreSelect(int16_t objID, int16_t first, int16_t second, int16_t third) {
        return Select(objID, first, second, third);
    }
    // Waits until the core server has taken (or refused) every write sent before: 0 or the refusal.
    virtual ZPErr CoreConfirmSent() { return ConfirmSent(); }

    // Validation keys of forms: the request's key for its site (made on the first call of the
    // request; refresh makes another one, which the request's own key does not become). Keys are
    // kept per pooled connection and site host; 0 when no key could be made.
    uint32_t GetVKey(bool refresh);
    uint32_t issuedVKey = 0;
    // A key the request brought: when the connection's table holds it for this site it is used up
    // and becomes the request's received key (unless the request holds one already, or one of its
    // operations used one). True when the request now holds a received key.
    bool AcceptVKey(uint32_t key);
    // Whether the request holds a key of this session's that it brought (or that one of its steps
    // used, -2): not where it brought none (0), nor where a login redirect left only the mark
    // that the page it goes to gets a new one (-1).
    bool HoldsVKey() const { return vkeyState != 0 && vkeyState != -1; }
    // The key test of a step that changes the store: true where the site asks for no keys, or
    // where the request holds one, which is then marked used (-2) for the rest of the request.
    bool SpendVKey();
    // The browser's session cookie cleared with the answer (where cookies carry sessions and the
    // head is still to be sent): a sign-out leaves no cookie behind, and no page of the session
    // stays in the browser's memory of pages to go back to.
    void ExpireSessionCookie();
    // The key test of the WebDAV methods that change the store, for a signed-in request where the
    // site asks for keys: true when the request may go on, else answered (403).
    bool DAVWriteKeyed();
    // The host name of the request's site: the configured server name without a site, the site
    // row's host name, else the listener's address.
    const char* GetSiteHostName();
    // Whether items of the form can be edited in the web interface: the calendar forms and form
    // 71 can, forms 105, 106, 119, 123 and 901 cannot; others by property 19 of the form's
    // resource (-1: editable), or, without one, by their number (up to 94 and 98 to 139).
    bool IsKnownFormID(int32_t formID);

    // Localised texts (results stay valid until the next call of the family).
    void GetResString(int32_t list, int32_t index, char* out, size_t size, uint16_t charset, const char* def);
    bool GetResErrorText(int32_t code, char* out, size_t size, uint16_t charset);
    size_t GetResStringSubst(char* out, size_t size, int32_t list, int32_t index, uint16_t charset, const char* def,
                             std::initializer_list<const char*> texts);
    size_t GetResStringFormat(char* out, size_t size, int32_t list, int32_t index, uint16_t charset,
                              const char* def, std::initializer_list<HTTPFormatArg> values);
    // A duration in the units of the bit set (1 weeks, 2 days, 4 hours, 8 minutes, 16 seconds).
    size_t GetResDurationText(uint32_t seconds, char* out, size_t size, uint32_t units, uint16_t charset);
    uint16_t GetResCharset();
    // Single string number, converted from the scope's set into outCharset and HTML-escaped
    // (outCharset 0: copied).
    void GetResIDString(int32_t number, char* out, size_t size, uint16_t outCharset, const char* def);
    // Item of the ";"-separated list string number, HTML-escaped (charset 0: copied).
    void GetResListItem(int32_t number, int32_t item, char* out, size_t size, uint16_t charset, const char* def);
    // The same texts into field values (field id and index as named), never escaped; a null value
    // is left alone.
    void GetResStringField(int32_t list, int32_t index, FieldValue* value, uint16_t charset, const char* def);
    void GetResStringByIndex(int32_t number, FieldValue* value, uint16_t charset, const char* def);
    void GetResListItemField(int32_t number, int32_t item, FieldValue* value, uint16_t charset, const char* def);
    bool GetResErrorField(int32_t code, FieldValue* value, uint16_t charset);
    // Any resource item by category, id and index, converted to wantedCharset (0: as stored),
    // never escaped. Scope 0 searches the default scope kinds.
    void GetResStringN(uint32_t category, int32_t id, int32_t index, char* out, size_t size, uint16_t wantedCharset,
                       const char* def, int32_t scope);
    // The item into a field value with field id id and index index, texts converted as above
    // whatever their length; the lookup's count (0 or less when nothing was found).
    int32_t GetResFieldValue(uint32_t category, int32_t id, int32_t index, FieldValue* value,
                             uint16_t wantedCharset, int32_t scope);

    // Connection and framing.
    std::unique_ptr<CHTTPStream> stream;
    CCmdStrm* pCmdStrm = nullptr;  // the command stream under stream, when there is one
    int32_t connTimeout = 60;
    uint16_t httpPort = 80, httpsPort = 443;
    int32_t isSecure = 0;
    int32_t keepAlive = 0;
    int32_t keepAliveLeft = kKeepAliveRequests;
    int32_t keepAliveTimeout = kKeepAliveSeconds;
    int32_t serverVersion = 0;
    int32_t forceHTTP10 = 0;
    int64_t requestStart = 0;  // microseconds at the last request line (the request timer)
    int32_t timingMarks[12];
    int32_t requestTicks = 0, lastYieldTicks = 0;
    int32_t headDepth = 0;
    int32_t requestBusy = 0;
    int32_t logLevel = 0;
    const char* logModule = "HTTP";
    char peerAddress[26] = {};
    int32_t requestsServed = 0;

    // The calendar fields of the form being sent, by its container: 0 none (not a calendar), 1 a
    // user's calendar, 3 a calendar of resources, locations or a group (scheduled for others).
    uint8_t calFieldsMode = 0;
    // The calendar view the request's "defaultcalview" names (0 none): it stands over the
    // site's header-match rules, which are applied after the URL's arguments are read.
    int32_t calViewArgument = 0;
    // Page state that redirects carry along.
    int32_t formID = 0;
    std::string pageDate;
    std::string pageTime;  // the calendar's hours and minutes ("time", four digits)
    char templateSet[80] = {};
    uint32_t viewFlags = 0;
    int32_t closeIndex = -1;
    int32_t peekFlag = 0;
    CHTTPVarTable templateVars;      // template variables (cleared by Reset)
    CHTTPArrayVarTable arrayVars;    // array variables (cleared by Reset)
    CHTTPMacroTable macros;          // macros of server-side includes, for the connection's life
    // Server-side includes of the request (all back to these values at Reset): how errors show
    // (0 comment, 1 script comment, 2 text, 3 string, 4 variable, 5 silent, 6 error page), the
    // date format, the characters the script and string modes escape, sizes in bytes or
    // abbreviated, include and macro depths, the set or imgdata name waiting for its value, and
    // the passes of the loops running now.
    int32_t ssiErrMode = 0;
    char timeFormat[80] = "%a, %d %b %Y %H:%M:%S";
    char escapeChars[65] = "'\"\\$%-\r\n\t";
    int32_t sizeInBytes = 1;
    int32_t includeLevel = 0;
    // List includes running (at most one), the object of the innermost include (-1 none) and
    // the object an include opened (-1 none).
    int32_t listIncludeLevel = 0;
    int16_t includeObjID = -1;
    int16_t includeOpenObjID = -1;
    std::string savedRequestPath;  // the page's own path while its includes run
    int32_t ssiMacroDepth = 0;
    char ssiVarName[256] = {};
    bool ssiVarPending = false;
    std::vector<std::pair<const void*, uint32_t>> ssiLoopPasses;
    uint32_t ssiTotalPasses = 0;  // passes of every loop of the request
    void ResetSSIState();
    // The directive "imgdata" (http/template/ssi_imgdata.h): the first record (kind 6) names the
    // target variable, the second finds the image and sets the target's _FORMAT, _WIDTH, _HEIGHT,
    // _COLORS, _NPAGES and _ERROR variables. 0, or -1 when the target name's substitution failed.
    ZPErr SSIImgData(uint32_t kind, const char* argument);
    // The kind of image data (the image library's numbers; 0 not an image), and its width,
    // height, colours and pages into info (may be null), identified on a worker thread; hint is
    // the kind the caller expects, page the page of a multi-page picture. Data of no bytes is no
    // image.
    int32_t GetGraphicsInfo(const void* data, uint64_t length, ImageInfo* info, int32_t hint, int32_t page = 0);
    // The picture in source (of sourceKind) as destKind with the request's image URL arguments
    // applied, converted on a worker thread. The handle to send: a new one (source stays the
    // caller's), or source itself (nothing to do, or the conversion failed: source is then set to
    // 0, and contentType, when given, receives the source kind's type); 0 only for no source.
    ZPHandle DoImageConvert(int32_t sourceKind, int32_t destKind, ZPHandle& source, char* contentType = nullptr,
                            size_t contentTypeSize = 0);
    // The picture of a field of the open object that the request's "Action" names ("BlobFld"
    // with a field and an index, else the first picture or blob field), converted for the browser
    // and sent whole; a failure is answered 404. The status (0 when sent).
    ZPErr DoSendPicture(int32_t event, int32_t result, MLItem* item);
    HTTPResourceSet resources;
    char resWork[4096] = {};
    char resScratch[2048] = {};

    // Configuration copied at construction.
    char serverHostName[256] = {};
    int32_t accessLogFormat = 2005;
    int32_t accessLogDetail = 0;
    int32_t logLoggedIn = 0, logTemplates = 0, resolveRemoteHost = 0, bindKeysToAddress = 0;
    int32_t checkFileSharing = 0;
    int32_t directoryLogin = 1;

    // Per-request settings.
    HTTPRequestSettings settings;
    int32_t enableContentNegotiation = 0;  // stored inverted: non-zero ignores "Accept"
    char templateContentType[129] = {};
    // The site's templates as the page producers' room loads and sends them: the content type of
    // the template being loaded (the type its page goes out with), the display name of the one
    // being sent, and a container listing's first (header) template, 0 until one is chosen, with
    // its row template, held from the listing's preload to its end (let go at the latest when the
    // request's operation states end). All back to these values with every request.
    char curTemplateType[129] = {};
    char curTemplateName[256] = {};
    int32_t curListTemplate = 0;
    const void* curRowTemplate = nullptr;
    int32_t webDAVBehaviours = 0;

    // Page nesting while a template renders another (0: the request's own page) and the switch
    // that keeps links on the current path inside a nested page.
    int32_t pageNesting = 0;
    int32_t keepCurrentPath = 0;
    // The listing pane's remembered sort (primary, secondary, flags; all 0 none), the saved row of
    // each view index (-1 none) and the mark that a listing shows deleted items.
    int32_t paneSort[3] = {0, 0, 0};
    int32_t savedRow[2] = {-1, -1};
    int32_t listShowsDeleted = 0;
    // What the request has counted of its listing: the statistics and the visible entries of each
    // pane (http/list_counts.h).
    HTTPListCounts listCounts;

    // Calendar pages: the sorter of the today list (one day) and the places of the sorted entries
    // that a calendar page shows, as positions in the sorters' entries: field 4018 index n the
    // today list's n-th entry (todaySorter), field 5750 + d index n the n-th entry of day d of
    // the calendar view (the session's own sorter, d below 42). Filled by the page that runs the
    // sorter before its template runs; emptied with every request.
    std::unique_ptr<CMeetingSorter> todaySorter;
    FieldList calendarFields{nullptr, 0, 0, 0};

    int32_t countedPublicSearch = 0;
    HTTPObjCacheItem* pCacheItem = nullptr;  // the cached item the request is answered with
    // The GET operation's state of the current request (http/get_request.h); none between requests.
    std::unique_ptr<HTTPGetState, HTTPStateDeleter> getState;
    // The WebDAV state of the current request (http/dav/dav_start.h), made and deleted by the
    // WebDAV room (its deleter comes with it); none between requests.
    std::unique_ptr<HTTPDAVState, void (*)(HTTPDAVState*)> davState{nullptr, nullptr};
    // The state of a people page (directory, name validation, user and presence lists) of the
    // current request; none between requests.
    std::unique_ptr<HTTPPeopleState, HTTPStateDeleter> peopleState;
    // The buffers of the template tags (http/tags/tag_run.h), made by the tags room on the first
    // tag and kept for the connection's life.
    std::unique_ptr<HTTPTagState, void (*)(HTTPTagState*)> tagState{nullptr, nullptr};
    // The form state of the connection (http/forms/form_state.h): the pending attachment
    // settings, the date being assembled from its parts and the recipient lists of the request,
    // made by the forms room on the first form field and kept for the connection's life.
    std::unique_ptr<HTTPFormState, void (*)(HTTPFormState*)> formState{nullptr, nullptr};
    // The parsed body of an XML or SOAP post (http/forms/soap_reader.h), made by the forms room
    // when the action starts; none between requests.
    std::unique_ptr<SOAPReader, void (*)(SOAPReader*)> soapRequest{nullptr, nullptr};
    // Entries that a directory search matched (DIRECTORY-MATCH-RESULT).
    int32_t directoryMatchCount = 0;
    // The code page the request's pages are sent in (20000: not chosen yet; the first page run
    // of the request chooses it).
    uint16_t outputCharset = 20000;

    // State machine.
    static constexpr size_t kDataBufSize = 16384;
    static constexpr int32_t kReadRetries = 5;  // failed data reads of one request before the 500
    uint8_t dataBuf[kDataBufSize];
    uint64_t dataLen = 0;
    uint32_t opStartMs = 0;
    int32_t readFailures = 0;
    int32_t stopSeen = 0;          // the program's stop has closed the stream

  private:
    // The steps of ProcessPaneArguments (pane_arguments.cpp).
    struct PaneDefaults;
    bool PaneKeyArgument(const char* name, const char* value);
    bool OverrideArgument(const char* name, const char* value);
    void TypeFilterArgument(const char* rest, const char* value);
    bool SortAndModeArgument(const char* name, const char* value, PaneDefaults* defaults);
    bool FilterTextArgument(const char* name, const char* value, PaneDefaults* defaults);
    void FullPassArgument(int32_t n, const char* name, const char* value, PaneDefaults* defaults, bool* removed);
    void ResolvePaneDefaults(PaneDefaults* defaults);
    ZPErr HeadLine(size_t length, int partial);
    // The body writer after a head: chunks, compression, or the length the head announced.
    ZPErr ArmHeadBody(int64_t length, bool chunked, bool gzip, ZPErr failed);
    char* SendBuffer();
    ZPErr SendBlock(bool chunk);
    void MaybeYield(int noYieldFlag);
    void EndCompression();
    ZPErr Compress(const void* data, size_t size, int noYieldFlag);
    ZPErr FinishCompression();
    ZPErr RefuseHead(int status, const char* detail);
    void EndConnection();
    // Whether a connection still waiting for its first request ends to let a queued one in.
    bool FirstRequestGivesWay() const;
    int32_t TicksSinceRequest() const;
    int32_t fBackoff = 0;
    ZPErr fLastStatus = 0;
    CSerTCP* fPlainDriver = nullptr;  // the connection's plain transport after an upgrade
};

// Server paths: appends one counted, upper-cased segment (at most 255 characters, and never past
// 3 bytes before the end of the buffer) at *position and moves it on; a null text or a full
// buffer adds nothing.
void AppendPathSegment(uint8_t* buffer, size_t size, size_t* position, const char* text);
void AppendPathSegmentf(uint8_t* buffer, size_t size, size_t* position, const char* format, ...) ZP_PRINTF(4, 5);
// The server path of a path text (all its segments).
size_t MakeURLFromPath(CICHTTP& session, uint8_t* out, size_t size, const char* path);

// The account and ticket operations (the login redirect, "__Logout", "__GetVKey", "__GetTicket"
// and the "__WebPubURL" redirect), installed when the module starts.
void HTTPInstallAccountOperations();
// The crash reports' writer of the request an HTTP or HTTPS task was serving
// (CICHTTP::CrashDiagnostics), registered when the module starts.
void HTTPRegisterCrashDiagnostics();

// The core server's name as the first login's profile gave it; empty until then.
const std::string& HTTPCoreServerName();
// Replaces it (at most 255 characters; empty: none yet).
void HTTPSetCoreServerName(const std::string& name);

// The factory of the HTTP listeners (plain and TLS); null when memory runs out.
CInetSvc* CICHTTPFactory();
