// The administrator's web rule documents: the line driver that cuts a document into lines, the
// header-match rules ("HeaderMatch", "User.HeaderMatch") that change a request's settings, and the
// aliases ("Aliases") that rewrite request paths. StartHTTP loads them through the document
// source that the configuration installs, parses a document again only when its stamp moved, and
// keeps the rules in force until a changed document has been parsed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "zp/zp_types.h"

// ---- the line driver ----

// A parser of one rule document, fed line by line.
class CLineParser {
  public:
    virtual ~CLineParser() = default;
    // One line: NUL-terminated UTF-8 of at most 1023 bytes without its line end. The text lives
    // in the reader's buffer and is overwritten by the next line.
    virtual int32_t ParseLine(const char* line) = 0;
    // The number of the line being parsed (1 for the first line of the document).
    int32_t lineNumber = 0;
};

// Cuts a document into lines (ended by LF, CR LF or CR), skips comments ('#' or ';' in the first
// column) and lines shorter than two bytes, brings each line into UTF-8 from the document's code
// page and hands it to the parser. A line longer than the buffer is logged with its number and
// skipped whole.
struct tRuleDocReader {
    static constexpr size_t kLineMax = 1024;
    ZPHandle handle = 0;
    const char* text = nullptr;
    char lineBuffer[kLineMax + 1] = {};
    uint16_t codePage = 20000;
    // The numbers of the lines skipped for their length, for the caller's report.
    std::vector<int32_t> longLines;

    // 0, or -1 for a null text or parser.
    int32_t ParseText(const char* text, size_t length, CLineParser* parser);
    // -1 for a null handle or parser, -2 when the handle cannot be locked; else 0.
    int32_t ParseHandle(ZPHandle handle, CLineParser* parser);
    void Release();

  private:
    void HandOver(const char* line, size_t length, int32_t number, CLineParser* parser);
};

// ---- aliases ----

struct tAlias {
    int32_t isLiteral = 1;
    int32_t isScript = 0;
    char site[65] = {};
    std::string pattern;  // a literal prefix, or compiled code
    std::string target;
};

class CAliases : public CLineParser {
  public:
    int32_t ParseLine(const char* line) override;
    // True when the recorded stamp is not 0 and equals stamp; else records it and answers false.
    bool SetStamp(int32_t stamp);
    const std::vector<tAlias>& Entries() const { return fEntries; }
    // The messages of the lines dropped (also written to the log).
    std::vector<std::string> errors;

  private:
    void Error(const char* format, const char* text);
    int32_t fStamp = 0;
    std::vector<tAlias> fEntries;
};

// The first alias of the site key ("site" or "site.language") that matches path: 1 with the new
// path in out (at most outSize - 1 characters) and *isScript set, else 0.
int32_t FindAlias(const CAliases* aliases, const char* siteName, const char* siteLanguage, const char* path,
                  char* out, size_t outSize, bool* isScript);

// ---- header-match rules ----

struct tHMCIf {
    virtual ~tHMCIf() = default;
    int32_t op = 0;  // 0 exists, 1 absent, 2 equal, 3 not equal, 4 >, 5 <, 6 >=, 7 <=
    std::unique_ptr<tHMCIf> next;
    int32_t join = 0;  // 1 AND with the next condition, 0 OR
    int32_t kind = 0;
};
struct tHMCBracket : tHMCIf {
    tHMCBracket() { kind = 1; }
    std::unique_ptr<tHMCIf> inner;
};
struct tHMCSecureIf : tHMCIf {
    tHMCSecureIf() { kind = 2; }
};
struct tHMCMethodIf : tHMCIf {
    tHMCMethodIf() { kind = 3; }
    char method[32] = {};
};
struct tHMCRegExpIf : tHMCIf {  // kind 4 header, 5 cookie, 6 URL argument
    char name[32] = {};
    uint8_t code[256] = {};
};
struct tHMCAuthIf : tHMCIf {
    tHMCAuthIf() { kind = 7; }
};
struct tHMCFieldIf : tHMCIf {
    tHMCFieldIf() { kind = 8; }
    int32_t source = 0;  // 0 PREF, 1 SITEPREF, 2 USERPREF
    int32_t fieldID = 0;
    int32_t index = 0;
    char operand[128] = {};
};
struct tHMCVarIf : tHMCIf {
    tHMCVarIf() { kind = 9; }
    char name[64] = {};
    char operand[128] = {};
};

struct tHMAAction {
    virtual ~tHMAAction() = default;
    std::unique_ptr<tHMAAction> next;
    int32_t kind = 0;  // 1 set, 2 reset, 3 clear, 4 var
};
struct tHMASet : tHMAAction {
    int32_t param = 0;
    char entry[64] = {};
    char value[128] = {};
    int32_t status = 0;  // "204response": the status number
    bool quoted = false;
};
struct tHMAClear : tHMAAction {
    tHMAClear() { kind = 3; }
    int32_t param = 0;
    char entry[64] = {};
};
struct tHMAVar : tHMAAction {
    tHMAVar() { kind = 4; }
    char name[64] = {};
    char value[128] = {};
    bool literal = false;
};

struct tHMRule {
    std::unique_ptr<tHMCIf> conditions;
    std::unique_ptr<tHMAAction> actions;
    char scope[65] = {};
};

// The parameter code of a name (exact, with case), 0 when none.
int32_t HeaderMatchParamCode(const char* name);
constexpr int kHeaderMatchParams = 60;

// One rule set. Evaluation only reads it: its scratch text lives in each call's own buffer, so
// sessions may apply one set side by side.
class CHeaderMatch : public CLineParser {
  public:
    int32_t ParseLine(const char* line) override;
    bool IsUnchanged(int32_t stamp);
    int32_t Stamp() const { return fStamp; }
    bool userDependent = false;
    const std::vector<std::unique_ptr<tHMRule>>& Rules() const { return fRules; }
    // Applies the rules in order with the application's marks (kHeaderMatchParams bytes).
    void Apply(CICHTTP& session, uint8_t* marks) const;
    // The messages of the lines dropped (also written to the log).
    std::vector<std::string> errors;

  private:
    friend struct HMLineParser;
    int32_t fStamp = 0;
    std::vector<std::unique_ptr<tHMRule>> fRules;
};

// Splits "User.HeaderMatch" by its section lines over count sets ("PRE:"/"FIRST:" the first,
// "POST:"/"LAST:" the last, "MATCH: n" set n); lines before any section go to the last set.
class CMultiHeaderMatchParser : public CLineParser {
  public:
    CMultiHeaderMatchParser(std::unique_ptr<CHeaderMatch>* sets, int32_t count);
    int32_t ParseLine(const char* line) override;
    bool failed = false;

  private:
    std::unique_ptr<CHeaderMatch>* fSets;
    int32_t fCount;
    int32_t fCurrent;
};

bool IsOnWord(const char* text);
bool IsOffWord(const char* text);
// Evaluates a condition chain against the session.
bool EvaluateHeaderMatchConditions(const tHMCIf* chain, CICHTTP& session);

// ---- handlers ("AddHandler") ----

// A handler of a file type: its block "<AddHandler ext>" ... "</AddHandler>". Texts that the block
// does not set are empty (a key with an empty value is refused, so no set text is empty).
struct tISAPIExt;
struct tTypeHandler {
    int32_t stale = 0;  // 1 while a reload has not named the handler again
    std::string ext, site, contentType, templates, exec, isapiExtName, ifContentType, plugin;
    tISAPIExt* isapiExt = nullptr;  // the loaded extension of isapiExtName
    // The eight texts equal pairwise, letter case aside.
    bool SameAs(const tTypeHandler& other) const;
};

struct RegexFree {
    void operator()(void* compiled) const;
};

// The custom response headers of a URL handler: whole header lines, in document order, which
// the response head writes after its own.
class CCustomHeaders : public std::vector<std::string> {};

// A handler of a URL: its block "<AddURLHandler url>" (or "<AddURLHandler ~ expression>") ...
// "</AddURLHandler>".
struct tURLHandler {
    std::string url;                           // the literal form's URL; empty for the expression form
    std::unique_ptr<void, RegexFree> regex;    // the expression form's compiled POSIX expression
    std::string expression;                    // the expression's text
    std::string site, index, contentType, templates, rewrite, ifContentType, plugin;
    int32_t responseCode = 0;
    CCustomHeaders customHeaders;
};

// The groups of an expression handler's match: start and end of the whole match and of nine
// subexpressions (-1 when a group took no part).
struct tURLHandlerGroups {
    int64_t at[10][2];
};

class CAddHandler : public CLineParser {
  public:
    int32_t ParseLine(const char* line) override;
    // True when the recorded stamp is not 0 and equals stamp; else records it and answers false.
    bool SetStamp(int32_t stamp);
    // Before a document is read again: every type handler is marked stale, every URL handler
    // dropped, and the reading starts outside any block.
    void MarkHandlersStale();
    // After it was read: a block the document left open is dropped (and reported), then every
    // type handler the document did not name again.
    void DropStaleHandlers();
    const std::vector<std::unique_ptr<tTypeHandler>>& TypeHandlers() const { return fTypes; }
    const std::vector<std::unique_ptr<tURLHandler>>& URLHandlers() const { return fURLs; }
    // The messages of the lines refused (also written to the log), each with its line number.
    std::vector<std::string> errors;

  private:
    void Error(const char* format, const char* text = nullptr);
    void EndTypeBlock();
    void EndURLBlock();
    void TypeKey(const char* key, const char* value);
    void URLKey(const char* key, const char* value);
    int32_t fState = 0;  // 0 outside, 1 type block, 2 skipping one, 3 URL block, 4 skipping one
    int32_t fStamp = 0;
    int32_t fOpenedAt = 0;  // the line of the block being read
    std::unique_ptr<tTypeHandler> fType;
    std::unique_ptr<tURLHandler> fURL;
    std::vector<std::unique_ptr<tTypeHandler>> fTypes;
    std::vector<std::unique_ptr<tURLHandler>> fURLs;
};

// The first type handler that applies to a file of the extension ext (without its dot; null or
// empty: a request without one): a handler with an if-content-type by the request's
// Content-Type, any other by its extension (letter case aside). Its command, or its loaded
// extension; null when none applies.
const char* FindTypeHandlerExec(const CAddHandler* handlers, const char* ext, const CHTTPHeaderBag& headers);
tISAPIExt* FindTypeHandlerExt(const CAddHandler* handlers, const char* ext, const CHTTPHeaderBag& headers);
// The first URL handler of the site key ("site" or "site.language") that matches path: an
// expression handler by its expression (the groups of the match into *groups), an
// if-content-type handler by the request's Content-Type, any other by its URL, whole and letter
// case aside. Null when none matches.
const tURLHandler* FindURLHandler(const CAddHandler* handlers, const char* siteName, const char* siteLanguage,
                                  const char* path, const CHTTPHeaderBag& headers, tURLHandlerGroups* groups);
// What a found URL handler sets; a null handler (none found) gives null, or 0 for the code. A
// text the block did not set is null too.
const char* GetURLHandlerContentType(const tURLHandler* handler);
const char* GetURLHandlerTemplates(const tURLHandler* handler);
const char* GetURLHandlerIndex(const tURLHandler* handler);
const char* GetURLHandlerPlugin(const tURLHandler* handler);
const CCustomHeaders* GetURLHandlerCustomHeaders(const tURLHandler* handler);  // null when it has none
int32_t GetURLHandlerResponseCode(const tURLHandler* handler);
// The handler's rewrite with "\1" to "\9" replaced by the groups of path's match, into out (at
// most outSize - 1 characters and a NUL); 0 when the handler has no rewrite, else 1.
int32_t RewriteURL(const tURLHandler* handler, const char* path, const tURLHandlerGroups& groups, char* out,
                   size_t outSize);

// ---- registered OAuth clients ("OAuth Services") ----

struct tOAuthClient {
    std::string site;         // "*" stands for every site
    std::string description;  // at most 255 characters
    std::string consumerKey;
    std::string consumerSecret;
    uint8_t secure = 0, readOnly = 0, rsa = 0;
};

// One line per client: site, description, consumer key, consumer secret and options, split by
// tabs (a run of tabs is one separator).
class COAuthClients : public CLineParser {
  public:
    static constexpr size_t kSiteMax = 127, kDescriptionMax = 255, kKeyMax = 63, kSecretMax = 63;
    // 1 when the line made an entry (an entry of the same site and key is replaced), else 0.
    int32_t ParseLine(const char* line) override;
    // True when the recorded version is not 0 and equals version; else records it and answers false.
    bool IsLoaded(uint32_t version);
    // The client of the site and consumer key (case counts), else that of "*" and the key.
    const tOAuthClient* Find(const char* site, const char* consumerKey) const;
    size_t Count() const { return fClients.size(); }
    std::vector<std::string> errors;

  private:
    void Error(const char* text);
    uint32_t fVersion = 0;
    std::vector<tOAuthClient> fClients;
};

// ---- the documents of the module ----

// How the configuration hands a document over: the callback gets the body text, its length, its
// code page and its change stamp; the source answers what the callback answered, 0 when the
// document does not exist.
typedef int (*tHTTPDocProc)(const char* name, const uint8_t* body, size_t bodyLength, int16_t codePage,
                            uint32_t stamp, void* userData);
typedef int (*tHTTPDocSource)(tHTTPDocProc proc, void* userData, const char* name);
void HTTPSetDocumentSource(tHTTPDocSource source);

// How the configuration hands over a field of a site's preferences: the site that serves host in
// the language given (empty: the site's default), its field (fieldID, index) copied into *out;
// false when the site, its preferences or the field is missing. Without a source no site has
// preferences.
typedef bool (*tHTTPSitePrefsSource)(const char* host, const char* language, int16_t fieldID, int32_t index,
                                     FieldValue* out);
void HTTPSetSitePrefsSource(tHTTPSitePrefsSource source);

// The module's rule sets and aliases, shared by every session.
class CHTTPRuleDocs : public HTTPRequestRules {
  public:
    bool MatchAliases(CICHTTP& session, const char* workPath, char* out, size_t size, bool* script) override;
    bool FindURLHandler(CICHTTP& session, const char* workPath, HTTPURLHandlerMatch* match) override;
    void ApplyHeaderMatchRules(CICHTTP& session, bool force) override;
    ZPErr ExecCGI(CICHTTP& session, const char* method, const char* workPath) override {
        return session.ExecCGI(method, workPath, false);
    }
    // The module's handlers for a file of the CGI runner (ext without its dot, null: none).
    tISAPIExt* HandlerExtension(CICHTTP& session, const char* ext) override;
    const char* HandlerCommand(CICHTTP& session, const char* ext) override;

    // Loads the documents through the installed source (StartHTTP does this).
    void Load();
    void Clear();

    std::unique_ptr<CHeaderMatch> headerMatchRules;
    std::unique_ptr<CHeaderMatch> userRules[2];  // PRE and POST of "User.HeaderMatch"
    std::unique_ptr<CAliases> aliasTable;
    std::unique_ptr<COAuthClients> oauthClients;  // kept when the module stops
    std::unique_ptr<CAddHandler> handlers;         // kept when its document goes away
};
CHTTPRuleDocs& HTTPRuleDocs();
// Adds the rules' room to the server (the program's start-up does, before the module starts): when
// the module starts, the administrator's rule documents are loaded (parsed again only where a
// document changed) and installed as the request rules unless others were; when it stops, they
// are dropped.
void HTTPInstallRulesRoom();
// The documents the loaders have parsed since the start (a kept document adds none).
int32_t HTTPRuleDocParses();

// The loaders, as given to the document source; each answers 1 when the rules now in force
// belong to this document (parsed now or kept), 0 on failure.
int LoadHeaderMatchDoc(const char* name, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp,
                       void* slot);
int LoadUserHeaderMatchDoc(const char* name, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp,
                           void* pair);
int LoadAliasDoc(const char* name, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp, void* slot);
int LoadOAuthClientsDoc(const char* name, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp,
                        void* slot);
int LoadAddHandlerDoc(const char* name, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp,
                      void* slot);
