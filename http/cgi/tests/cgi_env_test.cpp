// The CGI environment list, the header-line test, request headers as variables, the command
// line of a query, the output's header block and the program path below its area.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http/cgi/cgi_env.h"
#include "zr_temp_dir.h"

namespace {

TEST(CGIHeaderLine, NameThenBlanksThenColon) {
    struct Case {
        const char* text;
        const char* name;
        bool is;
    } cases[] = {
        {"Status: 404 Not Found", "Status", true},
        {"status:404", "Status", true},
        {"STATUS \t : x", "Status", true},
        {"Content-type: text/plain", "Content-type", true},
        {"Content-Type:text/plain", "content-type", true},
        {"Location:/x", "Location", true},
        {"Statusx: 1", "Status", false},     // a longer name
        {"Statu: 1", "Status", false},       // a shorter one
        {" Status: 1", "Status", false},     // blanks before the name
        {"Status 404", "Status", false},     // no colon
        {"Status", "Status", false},
        {"", "Status", false},
        {"<html>Status:</html>", "Status", false},
        {"Status\r\n: x", "Status", false},  // the colon must be on the line
    };
    for (const Case& c : cases) EXPECT_EQ(IsCGIHeaderLine(c.text, c.name), c.is) << c.text << " / " << c.name;
}

TEST(CGIHeaderVariable, NamesOfRequestHeaders) {
    struct Case {
        std::string header;
        std::optional<std::string> variable;
    } cases[] = {
        {"x-forwarded-for", "HTTP_X_FORWARDED_FOR"},
        {"User-Agent", "HTTP_USER_AGENT"},
        {"Domain", "HTTP_DOMAIN"},
        {"Accept", "HTTP_ACCEPT"},
        {"Proxy-Authorization", "HTTP_PROXY_AUTHORIZATION"},
        {"X.Y!z~1", "HTTP_X.Y!Z~1"},
        // These have variables of their own.
        {"Content-Type", std::nullopt},
        {"content-length", std::nullopt},
        // A program would read HTTP_PROXY as its proxy setting.
        {"Proxy", std::nullopt},
        {"PROXY", std::nullopt},
        // Not a token: no variable.
        {"", std::nullopt},
        {"Bad Name", std::nullopt},
        {"a:b", std::nullopt},
        {"a=b", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"a\x01", std::nullopt},
        {"na\xC3\xAFve", std::nullopt},
        {"a(b)", std::nullopt},
        {"x/y", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string v = "untouched";
        bool got = CGIHeaderVariable(c.header, &v);
        EXPECT_EQ(got, c.variable.has_value()) << c.header;
        if (c.variable && got) {
            EXPECT_EQ(v, *c.variable) << c.header;
        }
    }
}

TEST(CGIQueryArguments, OnlyAQueryWithoutEqualsGivesWordsEachDecoded) {
    using W = std::vector<std::string>;
    struct Case {
        std::string query;
        std::optional<W> words;
    } cases[] = {
        {"a+b+c", W{"a", "b", "c"}},
        {"single", W{"single"}},
        {"hello%20world+x", W{"hello world", "x"}},
        {"a%2Bb", W{"a+b"}},                       // an encoded plus stays in its word
        {"a%3Db", W{"a=b"}},                       // so does an encoded equals sign
        {"a++b", W{"a", "", "b"}},
        {"%3B+%24(id)+%60id%60", W{";", "$(id)", "`id`"}},
        {";ls+$(id)+`id`+|x+>f", W{";ls", "$(id)", "`id`", "|x", ">f"}},
        {"%C3%A9t%C3%A9", W{"\xC3\xA9t\xC3\xA9"}},
        {"x=1", std::nullopt},
        {"a+b=c", std::nullopt},
        {"=", std::nullopt},
        {"", std::nullopt},
        {"a%00b", std::nullopt},                   // a NUL cannot be passed: no words at all
        {"ok+%00", std::nullopt},
    };
    for (const Case& c : cases) {
        W got = {"stale"};
        bool ok = CGIQueryArguments(c.query, &got);
        EXPECT_EQ(ok, c.words.has_value()) << c.query;
        if (c.words) {
            EXPECT_EQ(got, *c.words) << c.query;
        } else {
            EXPECT_TRUE(got.empty()) << c.query;
        }
    }
}

TEST(CGIQueryArguments, ManyWordsUpToTheLimitAndNoneBeyondIt) {
    std::string q;
    for (size_t i = 0; i < kCGIMaxArgs; i++) q += (i ? "+w" : "w") + std::to_string(i);
    std::vector<std::string> got;
    ASSERT_TRUE(CGIQueryArguments(q, &got));
    ASSERT_EQ(got.size(), kCGIMaxArgs);
    EXPECT_EQ(got.front(), "w0");
    EXPECT_EQ(got.back(), "w" + std::to_string(kCGIMaxArgs - 1));
    std::string tenThousand = "w";
    for (int i = 1; i < 10000; i++) tenThousand += "+w";
    EXPECT_FALSE(CGIQueryArguments(tenThousand, &got));
    EXPECT_TRUE(got.empty());
}

std::vector<std::string> Walk(CSortedEnvList& l) {
    std::vector<std::string> out;
    const char* v;
    for (const char* n = l.First(&v); n; n = l.Next(&v)) out.push_back(std::string(n) + "=" + v);
    return out;
}

TEST(CSortedEnvList, KeepsNamesInOrderWithoutRegardToCase) {
    CSortedEnvList l;
    EXPECT_TRUE(l.SetVar("SERVER_NAME", 0, "h"));
    EXPECT_TRUE(l.SetVar("Path", 0, "/bin"));
    EXPECT_TRUE(l.SetVar("AUTH_TYPE", 0, ""));
    EXPECT_TRUE(l.SetVar("query_string", 0, "q"));
    EXPECT_TRUE(l.SetVar("CONTENT_LENGTH", 0, "0"));
    EXPECT_EQ(Walk(l), (std::vector<std::string>{"AUTH_TYPE=", "CONTENT_LENGTH=0", "Path=/bin", "query_string=q",
                                                 "SERVER_NAME=h"}));
}

TEST(CSortedEnvList, ASecondItemOfANameComesAfterTheFirst) {
    CSortedEnvList l;
    l.SetVar("HTTP_DOMAIN", 0, "from-the-gateway");
    l.SetVar("HTTP_ACCEPT", 0, "*/*");
    l.SetVar("HTTP_DOMAIN", 0, "from-the-request");
    l.SetVar("HTTP_HOST", 0, "h");
    EXPECT_EQ(l.Entries(), (std::vector<std::string>{"HTTP_ACCEPT=*/*", "HTTP_DOMAIN=from-the-gateway",
                                                     "HTTP_DOMAIN=from-the-request", "HTTP_HOST=h"}));
}

TEST(CSortedEnvList, NameLengthAndRemoval) {
    CSortedEnvList l;
    EXPECT_TRUE(l.SetVar("REMOTE_USERXYZ", 11, "u"));  // the first 11 characters
    EXPECT_TRUE(l.SetVar("REMOTE_ADDR", 0, "1.2.3.4"));
    EXPECT_TRUE(l.SetVar("REMOTE_HOST", 0, "h"));
    EXPECT_FALSE(l.SetVar("", 0, "x"));
    EXPECT_FALSE(l.SetVar(nullptr, 0, "x"));
    EXPECT_EQ(l.Entries(), (std::vector<std::string>{"REMOTE_ADDR=1.2.3.4", "REMOTE_HOST=h", "REMOTE_USER=u"}));
    // Removal takes the first item that begins with the name, any case.
    EXPECT_TRUE(l.SetVar("remote_h", 0, nullptr));
    EXPECT_FALSE(l.SetVar("REMOTE_IDENT", 0, nullptr));
    EXPECT_EQ(l.Entries(), (std::vector<std::string>{"REMOTE_ADDR=1.2.3.4", "REMOTE_USER=u"}));
    EXPECT_TRUE(l.SetVar("REMOTE", 0, nullptr));
    EXPECT_EQ(l.Entries(), (std::vector<std::string>{"REMOTE_USER=u"}));
}

TEST(CSortedEnvList, LongNamesAndValuesAreCut) {
    CSortedEnvList l;
    std::string name(300, 'N'), value(5000, 'v');
    l.SetVar(name.c_str(), 0, value.c_str());
    l.SetVar("SHORT", 0, std::string(3841, 's').c_str());
    std::vector<std::string> e = l.Entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], std::string(255, 'N') + "=" + std::string(3841, 'v'));
    EXPECT_EQ(e[1], "SHORT=" + std::string(3841, 's'));
}

TEST(CGICertVariable, NamesFindTheirCertificateItemAndPart) {
    struct Case {
        const char* name;
        int item;  // 0: not a certificate variable
        bool dn;
        const char* part;
    } cases[] = {
        // The client's certificate: items 3 (subject) to 10 (key algorithm).
        {"SSL_CLIENT_S_DN", 3, true, "DN"},
        {"SSL_CLIENT_S_DN_CN", 3, true, "CN"},
        {"SSL_CLIENT_S_DN_Email", 3, true, "Email"},
        {"SSL_CLIENT_S_O", 3, true, "O"},
        {"SSL_CLIENT_CERT", 3, true, "CERT"},
        {"SSL_CLIENT_CN", 3, true, "CN"},
        {"SSL_CLIENT_I_DN", 4, true, "DN"},
        {"SSL_CLIENT_I_DN_O", 4, true, "O"},
        {"SSL_CLIENT_I_CN", 4, true, "CN"},
        {"SSL_CLIENT_M_VERSION", 5, false, ""},
        {"SSL_CLIENT_M_SERIAL", 6, false, ""},
        {"SSL_CLIENT_V_START", 7, false, ""},
        {"SSL_CLIENT_V_END", 8, false, ""},
        {"SSL_CLIENT_A_SIG", 9, false, ""},
        {"SSL_CLIENT_A_KEY", 10, false, ""},
        // The server's: items 11 to 18.
        {"SSL_SERVER_S_DN", 11, true, "DN"},
        {"SSL_SERVER_S_DN_OU", 11, true, "OU"},
        {"SSL_SERVER_S_CN", 11, true, "CN"},
        {"SSL_SERVER_CN", 11, true, "CN"},
        {"SSL_SERVER_I_DN", 12, true, "DN"},
        {"SSL_SERVER_I_DN_C", 12, true, "C"},
        {"SSL_SERVER_I_L", 12, true, "L"},
        {"SSL_SERVER_M_VERSION", 13, false, ""},
        {"SSL_SERVER_M_SERIAL", 14, false, ""},
        {"SSL_SERVER_V_START", 15, false, ""},
        {"SSL_SERVER_V_END", 16, false, ""},
        {"SSL_SERVER_A_SIG", 17, false, ""},
        {"SSL_SERVER_A_KEY", 18, false, ""},
        // Unknown members of the fixed families, other case, other names.
        {"SSL_CLIENT_V_MIDDLE", 0, false, ""},
        {"SSL_CLIENT_A_HASH", 0, false, ""},
        {"SSL_SERVER_M_OTHER", 0, false, ""},
        {"SSL_SERVER_V_", 0, false, ""},
        {"ssl_client_s_dn", 0, false, ""},
        {"SSL_Client_S_DN", 0, false, ""},
        {"SSL_CIPHER", 0, false, ""},
        {"SSL_SERVER", 0, false, ""},
    };
    for (const Case& c : cases) {
        CGICertVariable v;
        v.item = -1;
        bool known = CGICertVariableOf(c.name, &v);
        EXPECT_EQ(known, c.item != 0) << c.name;
        if (!known) continue;
        EXPECT_EQ(v.item, c.item) << c.name;
        EXPECT_EQ(v.dn, c.dn) << c.name;
        EXPECT_EQ(v.part, c.part) << c.name;
    }
}

TEST(CGIDistinguishedNamePart, WholeNameOrOneComponent) {
    const char* dn = "/C=DE/ST=Bavaria/O=Example Org/OU=Web/CN=host.example/emailAddress=a@b.example";
    struct Case {
        const char* part;
        const char* want;
    } cases[] = {
        {"DN", dn},
        {"CERT", dn},
        {"CN", "host.example"},
        {"cn", "host.example"},  // keys compare without case
        {"O", "Example Org"},
        {"OU", "Web"},
        {"C", "DE"},
        {"ST", "Bavaria"},
        {"emailaddress", "a@b.example"},
        {"Email", ""},  // no such key
        {"L", ""},
        {"", ""},
        {"dn", ""},     // the whole name only for DN and CERT as written
    };
    for (const Case& c : cases) EXPECT_EQ(CGIDistinguishedNamePart(dn, c.part), c.want) << c.part;
    // A value holding '=' ends there; the first of two components of a key is taken.
    EXPECT_EQ(CGIDistinguishedNamePart("/CN=a=b/CN=second", "CN"), "a");
    EXPECT_EQ(CGIDistinguishedNamePart("", "CN"), "");
    EXPECT_EQ(CGIDistinguishedNamePart("no components", "CN"), "");
}

TEST(CGIServerCertLine, TheFirstCertificateAsOneLine) {
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIBaaaa\nbbbbCCCC\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PRIVATE KEY-----\nSECRETSECRET\n-----END PRIVATE KEY-----\n";
    const std::string line = "-----BEGIN CERTIFICATE-----\\nMIIBaaaa\\nbbbbCCCC\\n-----END CERTIFICATE-----\\n\\n";
    struct Case {
        const char* name;
        std::string pem;
        size_t size;
        std::string want;
    } cases[] = {
        {"alone", cert, 8192, line},
        {"after a key and text", "Password: x\n" + key + cert, 8192, line},
        {"before a key", cert + key, 8192, line},
        {"CR LF lines", "-----BEGIN CERTIFICATE-----\r\nMIIBaaaa\r\n-----END CERTIFICATE-----\r\n", 8192,
         "-----BEGIN CERTIFICATE-----\\nMIIBaaaa\\n-----END CERTIFICATE-----\\n\\n"},
        {"the first of two", cert + "-----BEGIN CERTIFICATE-----\nSECOND\n-----END CERTIFICATE-----\n", 8192, line},
        {"no certificate", key, 8192, ""},
        {"nothing", "", 8192, ""},
        {"ends inside", "-----BEGIN CERTIFICATE-----\nMIIBaaaa", 8192, "-----BEGIN CERTIFICATE-----\\nMIIBaaaa\\n"},
        // Room for the opening line and its mark only: the next line does not fit.
        {"short room", cert, 27 + 2 + 5, "-----BEGIN CERTIFICATE-----\\n"},
        {"no room", cert, 10, ""},
        {"size 0", cert, 0, ""},
    };
    for (const Case& c : cases) {
        std::string got = CGIServerCertLine(c.pem, c.size);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LT(got.size(), std::max<size_t>(c.size, 1)) << c.name;
        EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.name;
        EXPECT_EQ(got.find('\n'), std::string::npos) << c.name;
    }
}

}  // namespace

namespace {

struct HeadCase {
    const char* name;
    std::string cgiapp;
    std::string output;
    std::string requestPath;
    bool raw;
    int status;
    std::string reason;
    std::string type;
    std::string location;
    std::optional<std::string> localPath;
    std::string body;
    std::vector<std::string> headers;  // "name: value" of the bag, in order
};

TEST(CGIReadOutputHead, TableOfOutputs) {
    const std::string app = "/cgi-bin/t.sh", req = "/cgi-bin/t.sh";
    HeadCase cases[] = {
        {"StatusAndTypeWithCRLF", app, "Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\ngone", req, false, 404,
         "Not Found", "text/plain", "", std::nullopt, "gone", {"Status: 404 Not Found", "Content-type: text/plain"}},
        {"NoHeaderBlock", app, "<html>hi</html>\n", req, false, 200, "OK", "text/html", "", std::nullopt,
         "<html>hi</html>\n", {}},
        {"UnknownFirstHeaderIsBody", app, "X-Other: 1\n\nbody", req, false, 200, "OK", "text/html", "", std::nullopt,
         "X-Other: 1\n\nbody", {}},
        {"LocalRedirectAbsolutePath", app, "Location: /other/page\n\n", req, false, 200, "OK", "", "", "/other/page", "",
         {}},
        {"LocalRedirectRelative", app, "Location: next.html\r\n\r\n", "/dir/cgi.exe", false, 200, "OK", "", "",
         "/dir/next.html", "", {}},
        {"AbsoluteRedirectIs302", app, "Location: http://example.com/x\n\n", req, false, 302, "Found", "text/html",
         "http://example.com/x", std::nullopt, "", {}},
        {"AbsoluteRedirectKeeps301", app, "Status: 301 Moved\nLocation: https://e.org/\n\n", req, false, 301, "Moved",
         "text/html", "https://e.org/", std::nullopt, "", {"Status: 301 Moved"}},
        {"TwoCookies", app, "Set-Cookie: a=1\nSet-Cookie: b=2\nContent-Type: text/plain\n\nx", req, false, 200, "OK",
         "text/plain", "", std::nullopt, "x", {"Set-Cookie0: a=1", "Set-Cookie1: b=2", "Content-Type: text/plain"}},
        {"LastLineWithoutEndIsBody", app, "Content-type: text/plain\nX-A: 1", req, false, 200, "OK", "text/plain", "",
         std::nullopt, "X-A: 1", {"Content-type: text/plain"}},
        {"PoweredByAndStatus", app, "X-Powered-By: y\nStatus: 500 Failed\n\n", req, false, 500, "Failed", "text/html",
         "", std::nullopt, "", {"X-Powered-By: y", "Status: 500 Failed"}},
        {"CRCRLineEnds", app, "Status: 201 Made\r\rContent-type: text/plain\r\r\r\nbody", req, false, 201, "Made",
         "text/plain", "", std::nullopt, "body", {"Status: 201 Made", "Content-type: text/plain"}},
        {"StatusWithoutReason", app, "Status: 418\n\n", req, false, 418, "", "text/html", "", std::nullopt, "",
         {"Status: 418"}},
        // A Status that is no number from 100 to 599 answers 500.
        {"StatusNotANumber", app, "Status: abc\n\nx", req, false, 500, "", "text/html", "", std::nullopt, "x",
         {"Status: abc"}},
        {"StatusZero", app, "Status: 0\n\n", req, false, 500, "", "text/html", "", std::nullopt, "", {"Status: 0"}},
        {"StatusTooHigh", app, "Status: 600 Odd\n\n", req, false, 500, "", "text/html", "", std::nullopt, "",
         {"Status: 600 Odd"}},
        {"StatusTooLow", app, "Status: 099 Odd\n\n", req, false, 500, "", "text/html", "", std::nullopt, "",
         {"Status: 099 Odd"}},
        {"StatusDigitsRunOn", app, "Status: 2000 Big\n\n", req, false, 500, "", "text/html", "", std::nullopt, "",
         {"Status: 2000 Big"}},
        {"StatusEmpty", app, "Status:\n\n", req, false, 500, "", "text/html", "", std::nullopt, "", {"Status: "}},
        // Names that are no token are left out (a control byte taken away on the way out would
        // leave a second Content-Length).
        {"NonTokenNamesDropped", app,
         std::string("Content-type: text/plain\nContent-Length\x1a ext\nX\x01Y: 1\nA(b): 2\nX-Ok: 3\n\nx"), req, false,
         200, "OK", "text/plain", "", std::nullopt, "x", {"Content-type: text/plain", "X-Ok: 3"}},
        // Framing headers of the program are not passed on.
        {"FramingDropped", app, "Content-type: text/plain\nTransfer-Encoding: chunked\nConnection: close\n\nx", req,
         false, 200, "OK", "text/plain", "", std::nullopt, "x", {"Content-type: text/plain"}},
        {"NphProgram", "/cgi-bin/nph-x.sh", "Status: 404 x\n\nbody", req, true, 200, "", "", "", std::nullopt,
         "Status: 404 x\n\nbody", {}},
        {"NphAnyCase", "/cgi-win/NPH-x.exe", "y", req, true, 200, "", "", "", std::nullopt, "y", {}},
        {"HTTPOutputIsRaw", app, "HTTP/1.0 200 OK\r\n\r\nraw", req, true, 200, "", "", "", std::nullopt,
         "HTTP/1.0 200 OK\r\n\r\nraw", {}},
        {"EmptyContentTypeIsNone", app, std::string("Content-type:\0x\nStatus: 200 OK\n\nb", 33), req, false, 200,
         "OK", "text/html", "", std::nullopt, "b", {"Content-type: ", "Status: 200 OK"}},
        {"EmptyOutput", app, "", req, false, 200, "OK", "text/html", "", std::nullopt, "", {}},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CGIOutputHead h;
        CGIReadOutputHead(c.cgiapp, c.output, c.requestPath, &h);
        EXPECT_EQ(h.raw, c.raw);
        ASSERT_LE(h.bodyOffset, c.output.size());
        EXPECT_EQ(c.output.substr(h.bodyOffset), c.body);
        EXPECT_EQ(h.localRedirect, c.localPath.has_value());
        if (c.localPath) {
            EXPECT_EQ(h.localPath, *c.localPath);
            EXPECT_EQ(h.headers.Count(), 0u);
            continue;
        }
        if (c.raw) continue;  // the program wrote the whole response
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(h.reason, c.reason);
        EXPECT_EQ(h.contentType, c.type);
        EXPECT_EQ(h.location, c.location);
        std::vector<std::string> got;
        for (size_t i = 0; i < h.headers.Count(); i++)
            got.push_back(std::string(h.headers.Nth(i)->GetName()) + ": " + h.headers.Nth(i)->GetValue());
        EXPECT_EQ(got, c.headers);
    }
}

}  // namespace

namespace {

TEST(CGIResolveProgram, TheProgramMustLieInsideItsArea) {
    zrtest::TempDir dir("cgiarea");
    ASSERT_FALSE(dir.path().empty());
    std::string area = dir / "cgi-bin", outside = dir / "elsewhere";
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((area + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    for (std::string f : {area + "/a.sh", area + "/sub/b.sh", outside + "/evil.sh"}) std::ofstream(f) << "#!/bin/sh\n";
    ASSERT_EQ(symlink((outside + "/evil.sh").c_str(), (area + "/out.sh").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (area + "/outdir").c_str()), 0);
    ASSERT_EQ(symlink("a.sh", (area + "/in.sh").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (area + "/passwd").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(area.c_str(), real), nullptr);
    std::string r = real;

    struct Case {
        std::string sub;
        int result;
        std::string program, pathInfo;
    } cases[] = {
        {"a.sh", 0, r + "/a.sh", ""},
        {"a.sh/extra/path", 0, r + "/a.sh", "/extra/path"},
        {"a.sh/", 0, r + "/a.sh", "/"},
        {"sub/b.sh/x", 0, r + "/sub/b.sh", "/x"},
        {"in.sh/p", 0, r + "/a.sh", "/p"},  // a link that stays inside
        {"out.sh", 1081, "", ""},           // links that point out of the area
        {"outdir/evil.sh", 1081, "", ""},
        {"passwd", 1081, "", ""},
        {"../elsewhere/evil.sh", 1081, "", ""},
        {"sub/../a.sh", 1081, "", ""},
        {"./a.sh", 1081, "", ""},
        {"sub//b.sh", 1081, "", ""},
        {"sub", 1081, "", ""},              // a folder is no program
        {"sub/", 1081, "", ""},
        {"missing.sh", 1081, "", ""},
        {"", 1081, "", ""},
        {std::string("a.sh\0x", 6), 1081, "", ""},
    };
    for (const Case& c : cases) {
        std::string program = "stale", info = "stale";
        EXPECT_EQ(CGIResolveProgram(area, c.sub, &program, &info), c.result) << c.sub;
        EXPECT_EQ(program, c.program) << c.sub;
        EXPECT_EQ(info, c.pathInfo) << c.sub;
    }
    std::string program, info;
    EXPECT_EQ(CGIResolveProgram(dir / "no-area", "a.sh", &program, &info), 1081);
}

}  // namespace
