// IS Script, the expression language of page templates, and the two text services around it:
// variable substitution ($name, ${name}, $name[key][key2]) and back-quoted expressions inside tag
// arguments.
//
// An expression such as `$count + 1` or `@substr($name, 0, 3)` is tokenized, parsed into a tree of
// the rule engine's parse nodes and evaluated without recursion, giving a text or a signed 64-bit
// number. Every evaluation starts from nothing and frees its tree; the only lasting effects are the
// variables that ++, -- and @split write.
//
// Bounds: an expression has at most kISScriptMaxTokens tokens, a text result at most
// kISScriptMaxResult characters; longer ones, integer overflow and division by zero are errors of
// the expression. A value of a variable is always data: it is inserted literally, never scanned for
// further references, and it never becomes a regular expression (only a '%...%' written in the
// template is one; values substituted into such a pattern match literally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/rule_expr.h"

class CICHTTP;
class CHTTPVarTable;
class CHTTPArrayVarTable;
class CHTTPMacroTable;

constexpr size_t kISScriptMaxTokens = 4096;
constexpr size_t kISScriptBufSize = 8192;
constexpr size_t kISScriptMaxResult = kISScriptBufSize - 1;
// Nested ${...} references inside one reference.
constexpr int kISScriptMaxNesting = 8;

// Looks up one value of a SOAP request body: the element `name` of namespace `ns` (inside the
// Body of a SOAP envelope when `inEnvelope`); true with its type name and text when found.
typedef bool (*tSOAPQueryHook)(CICHTTP* session, bool inEnvelope, const char* ns, const char* name,
                               std::string* typeName, std::string* text);
// Installed by the SOAP reader; without one every lookup finds nothing.
void SetSOAPQueryHook(tSOAPQueryHook hook);

// What the script sees of one connection: its stores, the request (for environment variables and
// the User-Agent) and the scratch buffers that results live in. One per connection; evaluation is
// not reentrant on one of these.
struct tISScriptConn {
    CICHTTP* session = nullptr;  // null: no environment variables, no request headers
    CHTTPVarTable* templateVars = nullptr;
    CHTTPArrayVarTable* arrayVars = nullptr;
    CHTTPMacroTable* macros = nullptr;
    std::string templateName;  // named in every log line
    // The characters @escape escapes (the SSI configuration changes them).
    char escapeChars[65] = "'\"\\$%-\r\n\t";

    char expandBuf[kISScriptBufSize] = {};  // substitutions, function results, the text result
    char errText[256] = {};
    char refText[256] = {};
    char backquoteBuf[4096] = {};  // the output of ExpandBackquotes

    // Works on the session's own stores and request from now on; the session must outlive this.
    void Attach(CICHTTP& s);
};

// Evaluates length bytes of text (or up to a NUL). On success *isNumber tells the type: a number
// in *value, or a text in *text (in conn.expandBuf, valid until the next use of the connection).
// On failure nothing is written to the outputs; the reason is logged under "HTTPScript".
bool EvalISScript(tISScriptConn& conn, const char* text, size_t length, const char** textResult, int64_t* value,
                  bool* isNumber);
bool EvalISScriptText(tISScriptConn& conn, const char* text, const char** textResult, int64_t* value,
                      bool* isNumber);

// Reads one token from [pos, end) (stopping at a NUL too) into token; returns the position after
// it, or null when memory ran out. current: the token of the current parse node, or null.
const char* NextISScriptToken(const char* pos, const char* end, tExprToken* token, const tExprToken* current);
// True with the value when the whole text is an integer literal (a value beyond 64 bits is none).
bool ParseNumberLiteral(const char* text, int64_t* value);
// Writes a tree to the "HTTPScript" log (at level 7 and above).
void DumpParseTree(const char* label, const CParseNode* node, int indent);

// Copies text into buffer (size bytes, always terminated) with every variable reference replaced
// by its value. False when an array reference lacks its ']', references nest too deeply, or a
// template or array value does not fit; the buffer is then not to be used.
bool SubstituteVars(tISScriptConn& conn, const char* text, char* buffer, size_t size);
// The same, with every substituted value written so that a pattern of the regular-expression
// engine matches it literally.
bool SubstituteVarsLiteral(tISScriptConn& conn, const char* text, char* buffer, size_t size);
// Replaces each back-quoted expression of text by its result: the text itself when it holds no
// unescaped back quote, else conn.backquoteBuf (at most 4095 characters).
const char* ExpandBackquotes(tISScriptConn& conn, const char* text);

// Gives the page run's server-side includes their expressions and substitutions (at start-up).
void HTTPInstallScriptRoom();
