// The pieces of running a CGI program that need no session: its environment list, the command
// line a query gives, and the reading of the header block at the start of its output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Environment variables kept in name order (letter case ignored). A name set twice keeps both
// items, the later one after the earlier.
class CSortedEnvList {
public:
    struct tEnvVar {
        std::string name;
        std::string value;
    };

    // With a value (empty included): inserts the first nameLength characters of name (0: all of
    // it) before the first item whose name, compared over the new name's length without regard
    // to case, is greater. Without a value (null): removes the first item whose name begins with
    // the given one (any case); true when one went. A null or empty name does nothing (false).
    bool SetVar(const char* name, size_t nameLength, const char* value);
    // The cursor over the items: the first (or next) item's name and value, null at the end.
    const char* First(const char** value);
    const char* Next(const char** value);
    size_t Count() const { return fItems.size(); }
    // "name=value" entries in list order, names cut at 255 bytes and values at 3841.
    std::vector<std::string> Entries() const;

private:
    std::vector<tEnvVar> fItems;
    size_t fCursor = 0;
};

// A character of an HTTP token (a header name, a method).
bool HTTPIsTokenChar(unsigned char c);

// True when text begins with name (any case), then any blanks and tabs, then ':'.
bool IsCGIHeaderLine(const char* text, const char* name);

// The variable name of a request header ("HTTP_" and the name upper-cased, '-' as '_'); false
// for the headers that have variables of their own (Content-Type, Content-Length), for "Proxy"
// (a program would take HTTP_PROXY as its proxy setting) and for names with bytes outside the
// token characters.
bool CGIHeaderVariable(std::string_view header, std::string* variable);

// The command-line words of a query: only a query without an unencoded '=' gives any, split at
// '+' and each word percent-decoded into an argument of its own. False (no words) for a query
// with '=', one whose words cannot all be passed (a decoded NUL) or one of more than
// kCGIMaxArgs words.
constexpr size_t kCGIMaxArgs = 1024;
bool CGIQueryArguments(std::string_view query, std::vector<std::string>* words);

// The TLS certificate variables (SSL_CLIENT_... and SSL_SERVER_...): which item of the
// connection's TLS information holds the value (3 to 10 the client's certificate, 11 to 18 the
// server's, each: subject, issuer, version, serial, start, end, signature and key algorithm)
// and, for a distinguished name, which part of it. False for a name that is none of them (an
// unknown ..._V_, ..._A_ or ..._M_ name included).
struct CGICertVariable {
    int item = 0;
    bool dn = false;   // a distinguished name: part picks from it
    std::string part;  // "CERT" or "DN": all of it; else the key of one of its components
};
bool CGICertVariableOf(std::string_view name, CGICertVariable* out);
// A part of a one-line distinguished name ("/C=DE/O=Org/CN=host"): all of it for "CERT" and
// "DN", else the value of the first component whose key is part (any case); empty when none.
std::string CGIDistinguishedNamePart(std::string_view oneLine, std::string_view part);
// The first certificate of a PEM text as one line: its lines from "-----BEGIN CERTIFICATE" to
// "-----END CERTIFICATE", each followed by a backslash and 'n', then one more; at most size - 1
// characters, whole lines only. Nothing but that block is taken (a private key in the same text
// stays out).
std::string CGIServerCertLine(std::string_view pem, size_t size = 8192);

#include "http/header_bag.h"

// What the header block at the start of a CGI program's output says about the response.
struct CGIOutputHead {
    bool raw = false;             // a "nph-" program or output from "HTTP/": the bytes go out as they are
    int status = 200;             // 100 to 599; a Status that is not such a number gives 500
    std::string reason;           // empty: the standard phrase of the status
    std::string contentType;      // "text/html" when the program named none
    std::string location;         // an absolute redirect (with "://"), else empty
    bool localRedirect = false;   // a Location without scheme: serve localPath instead
    std::string localPath;
    size_t bodyOffset = 0;        // where the body begins in the output
    CHTTPHeaderBag headers;       // the program's other headers, cookies as "Set-Cookie0", "Set-Cookie1", ...
};

// Reads the header block of the output of the program cgiapp ("/cgi-bin/name..." or
// "/cgi-win/name..."), run for requestPath. A Location without "://" is resolved against
// requestPath: a value from '/' replaces it, another replaces what follows its last '/'.
void CGIReadOutputHead(std::string_view cgiapp, std::string_view output, std::string_view requestPath,
                       CGIOutputHead* head);

// The program file of a CGI path below an area folder ("cgi-bin", "cgi-win"): the first segment
// of subPath (the path after the area's prefix, decoded) that names a regular file is the program,
// what follows it ('/' included) is the path info. The program's real path (links resolved)
// must lie inside the area's real folder. 0, or 1081 when there is no such program (missing,
// a folder, outside the area, or a ".." or empty segment on the way).
int CGIResolveProgram(const std::string& areaFolder, std::string_view subPath, std::string* program,
                      std::string* pathInfo);
