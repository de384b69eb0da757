// The program's configuration loader against the core-server stand-in and its demo seed: a full
// load, unchanged checks that open nothing, one changed form reloaded alone (at the refresh and on
// its change notice), a deleted document cleared at the end of the run, and items held by a reader
// that keep their data until released.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "app/is_cfg_loader.h"
#include "cfg_test_util.h"
#include "inet_core_fixture.h"
#include "zp/zp_rez.h"

namespace {

const int16_t kForms[] = {47, 48, 49, 80, 81, 82, 83, 84, 85};
const char* const kDocuments[] = {"AddHandler",     "Aliases",          "HeaderMatch",      "User.HeaderMatch",
                                  "OAuth Services", "Global Signature", "RSS Feed Template"};

// The body of the seed's "Aliases" document.
const char kAliasesBody[] =
    "# URL aliases of every site.\r\nAlias * /manual/ /docs/\r\nAliasMatch * /old/\\(.*\\) /docs/\\1\r\n"
    "# Calendar and contact clients given only the server's name (RFC 6764).\r\n"
    "Alias * /.well-known/caldav /Login/Calendar/\r\nAlias * /.well-known/carddav /Login/Contacts/\r\n";

// The gateway link's notification channel of the seed (the account's client id).
constexpr uint32_t kChannel = 9000;

int CountLines(const std::string& part) {
    int n = 0;
    for (const auto& l : CapturedLog())
        if (l.text.find(part) != std::string::npos) n++;
    return n;
}

struct DocSeen {
    std::string body;
    int embedded = -1, other = -1;
    uint32_t modDate = 0;
};

int TakeDocument(const char*, const uint8_t* body, size_t length, const uint8_t*, size_t, int16_t, uint32_t modDate,
                 void* user, int embedded, int other) {
    auto* seen = static_cast<DocSeen*>(user);
    seen->body.assign(reinterpret_cast<const char*>(body ? body : reinterpret_cast<const uint8_t*>("")), length);
    seen->embedded = embedded;
    seen->other = other;
    seen->modDate = modDate;
    return 7;
}

class LoaderCoreTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        CapturedLog().clear();
        loader = std::make_unique<CISCfgLoader>(CaptureLog);
        ASSERT_EQ(loader->SetFormList(kForms, 9), 0);
        ASSERT_EQ(loader->SetDocumentList(kDocuments, 7), 0);
        loader->SetClientKind(10);
        loader->SetConfigFolderType(kFolderConfig);
    }
    void TearDown() override {
        loader.reset();
        CapturedLog().clear();
        CoreFixture::TearDown();
    }
    std::string Control(const std::string& line) { return ControlLine(control, line); }
    // A full load with the notification channel set, as the gateway runs once its link is up.
    void FullLoad() {
        loader->SetNotifyChannel(kChannel);
        ASSERT_EQ(loader->LoadFullConfig(), 0);
        ASSERT_EQ(loader->State(), 27);
    }
    uint16_t Port(int16_t form, int16_t field, int32_t row = 0) {
        uint16_t v = 0;
        EXPECT_TRUE(GetCfgUShort(loader.get(), &v, form, field, row)) << form << "/" << field << "/" << row;
        return v;
    }

    std::unique_ptr<CISCfgLoader> loader;
};

TEST_F(LoaderCoreTest, FullLoadHoldsTheSeededConfiguration) {
    FullLoad();
    EXPECT_TRUE(loader->HasChanged());
    // Every listed form came with its unique id.
    for (int16_t f : kForms) {
        tCfgFormData* slot = loader->FindFormSlot(f);
        ASSERT_NE(slot, nullptr);
        EXPECT_NE(slot->UniqueID, 0u) << "form " << f;
    }
    // The seeded values through the typed readers.
    EXPECT_EQ(Port(80, 3501), 5511);
    EXPECT_EQ(Port(81, 1500), 2525);
    EXPECT_EQ(Port(81, 1400), 1110);
    EXPECT_EQ(Port(82, 1900), 3389);
    EXPECT_EQ(Port(84, 2200), 2121);
    int32_t on = 0;
    EXPECT_TRUE(GetCfgBool(loader.get(), &on, 80, 1013, 0));
    EXPECT_EQ(on, 1);
    char text[64];
    EXPECT_TRUE(GetCfgString(loader.get(), text, sizeof text, 80, 1001, 0));
    EXPECT_STREQ(text, "demo.example");
    EXPECT_TRUE(GetCfgString(loader.get(), text, sizeof text, 82, 1101, 0));
    EXPECT_STREQ(text, "_");
    // Missing fields and forms answer false and leave the caller's default.
    int32_t keep = 77;
    EXPECT_FALSE(GetCfgLong(loader.get(), &keep, 80, 4999, 0));
    EXPECT_FALSE(GetCfgLong(loader.get(), &keep, 46, 1000, 0));  // form 46 is not loaded
    EXPECT_EQ(keep, 77);
    strcpy(text, "default");
    EXPECT_FALSE(GetCfgString(loader.get(), text, sizeof text, 81, 4999, 0));
    EXPECT_STREQ(text, "default");
    // The runtime's readers reach the same values through the installed source.
    int16_t smtp = 0;
    EXPECT_TRUE(GetCfgShort(nullptr, &smtp, 81, 1500, 0));
    EXPECT_EQ(smtp, 2525);

    // The seven documents, with the attachment of one of them.
    for (const char* name : kDocuments) {
        DocSeen seen;
        EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, name), 7) << name;
        EXPECT_FALSE(seen.body.empty()) << name;
    }
    DocSeen sig;
    ASSERT_EQ(GetCfgDocument(loader.get(), TakeDocument, &sig, "global signature"), 7);
    EXPECT_EQ(sig.body, "--\r\nDemo Organisation\r\n");
    EXPECT_EQ(sig.embedded + sig.other, 1);
    EXPECT_EQ(FindCfgDocAttachment(loader.get(), "Global Signature", "footer.txt"), 0);
    tCfgDocAttachmentInfo att{};
    ASSERT_TRUE(GetCfgDocAttachment(loader.get(), "Global Signature", 0, &att));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(att.dataFork), att.dataForkLength), "FOOTER\r\n");
    EXPECT_EQ(GetCfgDocument(loader.get(), nullptr, nullptr, "No Such Document"), 0);

    // MIME Types, the Filters folder, the certificates and the web site.
    char type[64];
    ASSERT_TRUE(GetCfgMIMEType(loader.get(), "Picture.PNG", 0, 0, type, sizeof type, 0));
    EXPECT_STREQ(type, "image/png");
    ASSERT_EQ(loader->FilterDocs.size(), 1u);
    EXPECT_TRUE(loader->IsSPAMIPv4(0xC0000242, kServiceSMTP));  // 192.0.2.66
    EXPECT_FALSE(loader->IsSPAMIPv4(0xC0000243, kServiceSMTP));
    char scope = 0, sign = 0;
    EXPECT_TRUE(loader->FindTLSClientEntry("mail.demo.example", &scope, &sign, nullptr));
    ASSERT_NE(loader->FindListDocument("Lists.blocked"), nullptr);
    EXPECT_TRUE(loader->ListMatchText("lists.BLOCKED", "mail from spam.example today", false, 65001));
    // "Rules.default" is none of the rule documents; "Rules.MailRules" beside it is.
    ASSERT_NE(loader->MailRulesDoc, nullptr);
    EXPECT_EQ(GetCfgCertificate(loader.get(), nullptr, nullptr, "server"), 1);
    EXPECT_EQ(GetCfgAuthority(loader.get(), nullptr, nullptr, "ca.server"), 1);
    EXPECT_EQ(GetCfgCertificate(loader.get(), nullptr, nullptr, "ca.server"), 0);
    uint8_t kind = 0;
    EXPECT_EQ(LoadCfgCertificate(loader.get(), "CA.Server", &kind, 1), 1);
    EXPECT_EQ(kind, kCertPEM);
    tCfgHTTPSiteData* site = loader->FindSite("DEMO.example", "en");
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->siteID, 132u);
    EXPECT_TRUE(site->hasSitePrefs);
    int32_t prefs = 0;
    auto takeNumber = [](const FieldValue* v, int16_t, void* user, int32_t) {
        *static_cast<int32_t*>(user) = v ? GetFieldValueNumber(v, false) : -1;
        return 1;
    };
    EXPECT_EQ(loader->GetSitePrefsField(takeNumber, &prefs, "demo.example", nullptr, 1701, 0), 1);
    EXPECT_EQ(prefs, 30);

    // The login's site record and the version tests (the stand-in reports version 13000 with UTF-8).
    EXPECT_EQ(loader->GetSiteID(), 4242u);
    EXPECT_TRUE(IsServerVersionAtLeast(loader.get(), 11, 0));
    EXPECT_TRUE(ServerUsesUTF8(loader.get()));
    // The system profile of the last login stays readable after the logout.
    EXPECT_EQ(loader->GetSysProfileNumber(7006), 9000);
    EXPECT_EQ(loader->GetUserCID(), 9000);
    const uint8_t* siteName = loader->GetSysProfileString(7003);
    ASSERT_NE(siteName, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(siteName + 1), siteName[0]), "Demo Site");
    // The dir sync item's lines (the site, the seed's seven users less the public account, alice's
    // external mail account, bob's three and demo's two, the second site, its user, a conference
    // and a deleted entry) went to name translation.
    EXPECT_EQ(NameTranslationSyncCount(), 17);
}

namespace {

// A rule document's lines as the rule-document reader hands them over: lines end at CR (an LF
// right after it is skipped), lines beginning with '#' or ';' and lines shorter than two bytes
// are left out.
std::vector<std::string> RuleLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < body.size()) {
        if (body[at] == '\n') at++;
        size_t cr = body.find('\r', at);
        std::string line = body.substr(at, cr == std::string::npos ? std::string::npos : cr - at);
        if (line.size() >= 2 && line[0] != '#' && line[0] != ';') lines.push_back(line);
        if (cr == std::string::npos) break;
        at = cr + 1;
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line, char separator = ' ') {
    std::vector<std::string> words;
    std::string w;
    for (char c : line + separator) {
        if (c == separator) {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return words;
}

// A header-match rule: "scope: [if <conditions>] set|reset|clear <parameter> [value] ...".
bool IsHeaderMatchRule(const std::string& line, std::string* parameter) {
    static const std::set<std::string> kParameters = {"allowhttptrace", "keepalivetimeout", "keepalive",
                                                      "maxsessidletime", "allowedauthmodes", "addauthmodes", "debuglevel",
                                                      "enablewebdavfeatures", "requirevalidationkeys"};
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::vector<std::string> w = Words(line.substr(colon + 1));
    size_t action = 0;
    while (action < w.size() && w[action] != "set" && w[action] != "reset" && w[action] != "clear") action++;
    if (action + 1 >= w.size() || (action > 0 && w[0] != "if") || (action == 1)) return false;
    *parameter = w[action + 1];
    return kParameters.count(*parameter) && (w[action] == "clear" || action + 2 < w.size());
}

}  // namespace

// The demo seed's web server, read by the loader: HTTP on with the default ports of form 84, two
// sites in the site table (rows 0 and 1 of group 5000 of form 83) that resolve to their folders in
// "WWW", each with its certificate and authority, and the five rule documents, whose lines read
// under their grammars.
TEST_F(LoaderCoreTest, SeedServesTwoWebSitesWithTheirCertificatesAndRuleDocuments) {
    FullLoad();
    int32_t on = 0;
    EXPECT_TRUE(GetCfgBool(loader.get(), &on, 80, 1016, 0));
    EXPECT_EQ(on, 1);
    EXPECT_EQ(Port(84, 2000), 8080);
    EXPECT_EQ(Port(84, 2014), 8443);
    struct Site {
        const char* host;
        uint32_t folder;
        int32_t row;
        const char* addresses;
        const char* languages;
        const char* certificate;
        int32_t mode, loginMode;
    } sites[] = {
        {"demo.example", 132, 0, "*;demo.example;localhost;127.0.0.1", "en,fr", "server", 2, 0},
        {"files.demo.example", 20710, 1, "*;files.demo.example", "en", "files", 2, 1},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.host);
        tCfgHTTPSiteData* found = loader->FindSite(site.host, "en");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->siteID, site.folder);
        char text[256];
        ASSERT_TRUE(GetCfgString(loader.get(), text, sizeof text, 83, 5001, site.row));
        EXPECT_STREQ(text, site.host);
        ASSERT_TRUE(GetCfgString(loader.get(), text, sizeof text, 83, 5002, site.row));
        EXPECT_STREQ(text, site.addresses);
        ASSERT_TRUE(GetCfgString(loader.get(), text, sizeof text, 83, 5004, site.row));
        EXPECT_STREQ(text, site.languages);
        ASSERT_TRUE(GetCfgString(loader.get(), text, sizeof text, 83, 5005, site.row));
        EXPECT_STREQ(text, site.certificate);
        int32_t value = -1;
        ASSERT_TRUE(GetCfgLong(loader.get(), &value, 83, 5006, site.row));
        EXPECT_EQ(value, site.mode);
        ASSERT_TRUE(GetCfgLong(loader.get(), &value, 83, 5008, site.row));
        EXPECT_EQ(value, site.loginMode);
        EXPECT_EQ(Port(83, 5007, site.row), 0);
        EXPECT_EQ(GetCfgCertificate(loader.get(), nullptr, nullptr, site.certificate), 1);
        EXPECT_EQ(GetCfgAuthority(loader.get(), nullptr, nullptr, (std::string("ca.") + site.certificate).c_str()), 1);
    }

    auto body = [&](const char* name) {
        DocSeen seen;
        EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, name), 7) << name;
        return seen.body;
    };
    // HeaderMatch: a rule that lets a request with the test header use TRACE, one that lets an
    // OAuth Authorization header use OAuth, and one that gives a request signing in by its
    // Authorization header the WebDAV, CalDAV and CardDAV features and no need of validation
    // keys, which every other request has.
    std::vector<std::string> rules = RuleLines(body("HeaderMatch"));
    ASSERT_EQ(rules.size(), 5u);
    std::string parameter;
    EXPECT_TRUE(IsHeaderMatchRule(rules[0], &parameter)) << rules[0];
    EXPECT_EQ(parameter, "allowhttptrace");
    EXPECT_NE(rules[0].find("if X-Allow-Trace == \"yes\""), std::string::npos) << rules[0];
    EXPECT_TRUE(IsHeaderMatchRule(rules[1], &parameter)) << rules[1];
    EXPECT_EQ(parameter, "addauthmodes");
    EXPECT_NE(rules[1].find("if Authorization == \"^OAuth\""), std::string::npos) << rules[1];
    EXPECT_TRUE(IsHeaderMatchRule(rules[2], &parameter)) << rules[2];
    EXPECT_EQ(parameter, "enablewebdavfeatures");
    EXPECT_TRUE(IsHeaderMatchRule(rules[3], &parameter)) << rules[3];
    EXPECT_EQ(parameter, "requirevalidationkeys");
    EXPECT_NE(rules[3].find("if Authorization == \".\""), std::string::npos) << rules[3];
    EXPECT_TRUE(IsHeaderMatchRule(rules[4], &parameter)) << rules[4];
    EXPECT_EQ(parameter, "requirevalidationkeys");
    EXPECT_EQ(rules[4].find(" if "), std::string::npos) << rules[4];
    // User.HeaderMatch: a section line, then rules.
    rules = RuleLines(body("User.HeaderMatch"));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], "POST:");
    EXPECT_TRUE(IsHeaderMatchRule(rules[1], &parameter)) << rules[1];
    // Aliases: "keyword site pattern target": literal aliases (the manual, and the well-known
    // addresses of calendar and contact homes) and one expression.
    std::map<std::string, std::string> literal;
    std::vector<std::string> expression;
    for (const std::string& line : RuleLines(body("Aliases"))) {
        std::vector<std::string> w = Words(line);
        ASSERT_EQ(w.size(), 4u) << line;
        EXPECT_TRUE(w[0] == "Alias" || w[0] == "AliasMatch" || w[0] == "ScriptAlias" || w[0] == "ScriptAliasMatch")
            << line;
        if (w[0] == "Alias") literal[w[2]] = w[3];
        if (w[0] == "AliasMatch") expression = w;
    }
    EXPECT_EQ(literal["/manual/"], "/docs/");
    EXPECT_EQ(literal["/.well-known/caldav"], "/Login/Calendar/");
    EXPECT_EQ(literal["/.well-known/carddav"], "/Login/Contacts/");
    ASSERT_EQ(expression.size(), 4u);
    EXPECT_NO_THROW(std::regex(expression[2], std::regex::extended));
    EXPECT_NE(expression[3].find("\\1"), std::string::npos);
    // AddHandler: blocks of "key: value" lines with the keys each kind of block takes.
    const std::set<std::string> typeKeys = {"site", "content-type", "exec", "isapi.ext", "tempates",
                                            "if-content-type", "plugin"};
    const std::set<std::string> urlKeys = {"site",    "content-type",    "index",  "templates",          "rewrite",
                                           "if-content-type", "plugin", "http-response-code", "custom-header"};
    std::map<std::string, std::map<std::string, std::string>> handlers;
    std::string open;
    for (const std::string& line : RuleLines(body("AddHandler"))) {
        if (line.rfind("<AddHandler ", 0) == 0 || line.rfind("<AddURLHandler ", 0) == 0) {
            ASSERT_TRUE(open.empty()) << line;
            ASSERT_EQ(line.back(), '>') << line;
            open = line;
        } else if (line == "</AddHandler>" || line == "</AddURLHandler>") {
            ASSERT_FALSE(open.empty()) << line;
            EXPECT_EQ(open.rfind(line.substr(0, 1) + line.substr(2, line.size() - 3), 0), 0u) << line;
            open.clear();
        } else {
            size_t colon = line.find(':');
            ASSERT_NE(colon, std::string::npos) << line;
            std::string key = line.substr(0, colon);
            EXPECT_TRUE((open.rfind("<AddHandler", 0) == 0 ? typeKeys : urlKeys).count(key)) << line;
            handlers[open][key] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(handlers["<AddHandler .py>"]["exec"], "/usr/bin/python3");
    ASSERT_TRUE(handlers.count("<AddURLHandler /readme.txt>"));
    EXPECT_EQ(handlers["<AddURLHandler /readme.txt>"]["custom-header"], "X-Demo-Handler: readme");
    // OAuth Services: site, description, consumer key and secret split by tabs, options after.
    rules = RuleLines(body("OAuth Services"));
    ASSERT_EQ(rules.size(), 1u);
    std::vector<std::string> columns = Words(rules[0], '\t');
    ASSERT_GE(columns.size(), 4u) << rules[0];
    EXPECT_EQ(columns[0], "demo.example");
    EXPECT_EQ(columns[2], "demo-consumer-key");
    EXPECT_EQ(columns[3], "demo-consumer-secret");
}

// The older form of the site table, one site a group of ten fields from 5010 on (row 0 of each),
// still reads: the seed's second site moved there (its row in group 5000 emptied) resolves to the
// same folder with the same settings.
class LoaderLegacySitesTest : public LoaderCoreTest {
protected:
    void Seed(std::string* text) override {
        *text +=
            "field 113 5001 1 text \n"
            "field 113 5004 1 text \n"
            "field 113 5011 0 text files.demo.example\n"
            "field 113 5012 0 text *;files.demo.example\n"
            "field 113 5014 0 text en\n"
            "field 113 5015 0 text files\n"
            "field 113 5016 0 long 2\n"
            "field 113 5018 0 long 1\n";
    }
};

TEST_F(LoaderLegacySitesTest, ASiteInALaterGroupResolvesToItsFolder) {
    FullLoad();
    tCfgHTTPSiteData* found = loader->FindSite("files.demo.example", "en");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->siteID, 20710u);
    ASSERT_EQ(loader->ServerMap.size(), 2u);
    EXPECT_STREQ(loader->ServerMap[0].host, "demo.example");
    EXPECT_STREQ(loader->ServerMap[1].host, "files.demo.example");
    char text[256];
    ASSERT_TRUE(GetCfgString(loader.get(), text, sizeof text, 83, 5012, 0));
    EXPECT_STREQ(text, "*;files.demo.example");
    int32_t value = -1;
    ASSERT_TRUE(GetCfgLong(loader.get(), &value, 83, 5018, 0));
    EXPECT_EQ(value, 1);
}

TEST_F(LoaderCoreTest, UnchangedCheckOpensNothing) {
    FullLoad();
    int64_t opens = server->Opens();
    CapturedLog().clear();
    EXPECT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_FALSE(loader->HasChanged());
    EXPECT_EQ(server->Opens(), opens);
    EXPECT_FALSE(LogContains("Logging In"));
    EXPECT_EQ(Control("opens"), "ok " + std::to_string(opens));
}

TEST_F(LoaderCoreTest, ChangedFormReloadsAloneAtTheRefresh) {
    FullLoad();
    ASSERT_EQ(Control("field 111 1500 -1 short 2526"), "ok");
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(1), 0);
    EXPECT_TRUE(loader->HasChanged());
    EXPECT_EQ(Port(81, 1500), 2526);
    EXPECT_EQ(Port(80, 3501), 5511);
    // Only form 81 was opened among the forms and documents.
    EXPECT_EQ(CountLines("Opening config form"), 1);
    EXPECT_TRUE(LogContains("Opening config form 81"));
    EXPECT_EQ(CountLines("Opening config document"), 0);
    EXPECT_EQ(CountLines("Opening filter document"), 0);
}

TEST_F(LoaderCoreTest, ChangedFormReloadsAloneOnItsChangeNotice) {
    FullLoad();
    ASSERT_EQ(Control("field 110 3501 -1 short 5599"), "ok");
    // The gateway link passes the notice's unique id on.
    loader->NotifyChanged(110);
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_EQ(Port(80, 3501), 5599);
    EXPECT_EQ(CountLines("Opening config form"), 1);
    EXPECT_TRUE(LogContains("Opening config form 80"));
    EXPECT_EQ(CountLines("Opening config document"), 0);
    // A notice of an id nobody holds starts nothing.
    loader->NotifyChanged(987654);
    int64_t opens = server->Opens();
    EXPECT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_EQ(server->Opens(), opens);
}

TEST_F(LoaderCoreTest, DeletedDocumentIsClearedAtTheEndOfTheRun) {
    FullLoad();
    ASSERT_TRUE(store.DeleteObject(154));  // "OAuth Services"
    loader->NotifyChanged(154);
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_TRUE(loader->HasChanged());
    DocSeen seen;
    EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "OAuth Services"), 7);
    EXPECT_TRUE(seen.body.empty());
    EXPECT_EQ(loader->FindDocSlot("OAuth Services")->UniqueID, 0u);
    // The others stay.
    EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "Aliases"), 7);
    EXPECT_FALSE(seen.body.empty());
}

TEST_F(LoaderCoreTest, FormInUseKeepsItsDataUntilReleased) {
    FullLoad();
    tCfgFormData* form = loader->FindFormSlot(81);
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(Control("field 111 1500 -1 short 2600"), "ok");
    loader->NotifyChanged(111);
    form->Retain();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    // The reader still sees the old value; the reload waits.
    EXPECT_EQ(Port(81, 1500), 2525);
    EXPECT_TRUE(form->flags & kCfgDirty);
    form->Release();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_EQ(Port(81, 1500), 2600);
}

TEST_F(LoaderCoreTest, DocumentDroppedWhileReadKeepsItsBodyUntilTheReaderLetsGo) {
    FullLoad();
    ASSERT_TRUE(store.DeleteObject(151));  // "Aliases"
    loader->NotifyChanged(151);
    struct Reader {
        CISCfgLoader* loader;
        std::string during, after;
    } r{loader.get(), {}, {}};
    // The reader's callback runs a check (as another task would while it yields).
    auto read = [](const char*, const uint8_t* body, size_t length, const uint8_t*, size_t, int16_t, uint32_t,
                   void* user, int, int) {
        auto* rd = static_cast<Reader*>(user);
        EXPECT_EQ(rd->loader->CheckForRiveruz(0), 0);
        rd->during.assign(reinterpret_cast<const char*>(body), length);
        return 1;
    };
    ASSERT_EQ(GetCfgDocument(loader.get(), read, &r, "Aliases"), 1);
    EXPECT_EQ(r.during, kAliasesBody);
    // Released: the document is empty now.
    DocSeen seen;
    EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "Aliases"), 7);
    EXPECT_TRUE(seen.body.empty());
}

// A log callback that hands the loader one change notice when the run logs a given line, as the
// link's task does while the run waits on the server.
struct MidRunNotice {
    static CISCfgLoader*& Loader() {
        static CISCfgLoader* loader = nullptr;
        return loader;
    }
    static uint32_t& Uid() {
        static uint32_t uid = 0;
        return uid;
    }
    static std::string& When() {
        static std::string line;
        return line;
    }
    static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void MidRunNotice::Log(int level, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    CapturedLog().push_back({level, buf});
    if (Loader() && Uid() && When() == buf) {
        const uint32_t uid = Uid();
        Uid() = 0;
        Loader()->NotifyChanged(uid);
    }
}

TEST_F(LoaderCoreTest, ANoticeForADocumentTheRunHasPassedIsLoadedAgainNotDropped) {
    loader = std::make_unique<CISCfgLoader>(MidRunNotice::Log);
    ASSERT_EQ(loader->SetFormList(kForms, 9), 0);
    ASSERT_EQ(loader->SetDocumentList(kDocuments, 7), 0);
    loader->SetClientKind(10);
    loader->SetConfigFolderType(kFolderConfig);
    FullLoad();
    ASSERT_EQ(Control("data 152 6 *: set timeout 7"), "ok");  // "HeaderMatch"
    // The notice of that change comes while the forced run reads the document after it.
    MidRunNotice::Loader() = loader.get();
    MidRunNotice::Uid() = 152;
    MidRunNotice::When() = "Found config item \"User.HeaderMatch\"";
    const int result = loader->CheckForRiveruz(1);
    const bool noticed = MidRunNotice::Uid() == 0;
    MidRunNotice::Loader() = nullptr;
    MidRunNotice::Uid() = 0;
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(noticed);
    DocSeen seen;
    ASSERT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "HeaderMatch"), 7);
    EXPECT_EQ(seen.body, "*: set timeout 7");
    // The next check reads it once more and keeps it.
    EXPECT_TRUE(loader->RiveruzPending());
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    ASSERT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "HeaderMatch"), 7);
    EXPECT_EQ(seen.body, "*: set timeout 7");
    // A document deleted while no run is under way still goes at the next run.
    ASSERT_TRUE(store.DeleteObject(152));
    loader->NotifyChanged(152);
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    ASSERT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "HeaderMatch"), 7);
    EXPECT_TRUE(seen.body.empty());
}

TEST_F(LoaderCoreTest, WithoutAChannelEveryCheckComparesEverything) {
    ASSERT_EQ(loader->LoadFullConfig(), 0);
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    // Every form was read again.
    EXPECT_EQ(CountLines("Opening config form"), 9);
}

TEST_F(LoaderCoreTest, RefusedLoginLeavesTheLoadedConfigurationInForce) {
    FullLoad();
    ASSERT_EQ(Control("silent on"), "ok");
    InetClientSetReplyTimeout(2);
    loader->NotifyChanged(0);
    EXPECT_NE(loader->CheckForRiveruz(0), 0);
    ASSERT_EQ(Control("silent off"), "ok");
    EXPECT_EQ(Port(81, 1500), 2525);
}

}  // namespace

namespace {

int gConverted = 0;
int ConvertBody(void** data, ZPErr error, int16_t objID, void* user) {
    auto* loader = static_cast<CCfgLoader*>(user);
    if (error || objID < 0) return 0;
    CInetObject* o = loader->GetInetObject(objID);
    if (!o || !o->BodyHandle) return 0;
    size_t n = size_t(ZPGetHandleSize64(o->BodyHandle));
    char* copy = static_cast<char*>(malloc(n + 1));
    memcpy(copy, ZPLockHandle(o->BodyHandle), n);
    ZPUnlockHandle(o->BodyHandle);
    copy[n] = 0;
    *data = copy;
    gConverted++;
    return 1;
}

TEST_F(LoaderCoreTest, AuxiliaryItemsAreFetchedByPathAndDroppedOnTheirNotice) {
    FullLoad();
    gConverted = 0;
    ASSERT_TRUE(AddAuxRequest(loader.get(), "Filters/Lists.blocked", ConvertBody, loader.get(), nullptr, nullptr,
                              nullptr, nullptr));
    ASSERT_TRUE(AddAuxRequest(loader.get(), "Signature", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(AddAuxRequest(loader.get(), "No such item", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_EQ(gConverted, 1);
    tCfgAuxHandle* list = GetAuxItemHandle(loader.get(), "filters/lists.blocked");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(static_cast<char*>(GetAuxItemData(list)), "spam.example\r\n");
    tCfgAuxHandle* sig = GetAuxItemHandle(loader.get(), "Signature");
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(memcmp(GetAuxItemData(sig), "--\r\nSent through", 16), 0);
    ReleaseAuxItemHandle(&sig);
    // The missing path stays asked for; the fetched ones are no longer requests.
    EXPECT_EQ(loader->AuxRequests().size(), 1u);
    EXPECT_TRUE(LogContains("Unable to open aux item, reason"));
    // The item's change notice drops it once its reader lets go.
    loader->NotifyChanged(127);
    EXPECT_FALSE(IsAuxItemKnown(loader.get(), "Filters/Lists.blocked"));
    EXPECT_STREQ(static_cast<char*>(GetAuxItemData(list)), "spam.example\r\n");
    ReleaseAuxItemHandle(&list);
}

}  // namespace

namespace {

TEST_F(LoaderCoreTest, UnchangedSiteResourceIsValidatedNotFetchedAgain) {
    FullLoad();
    EXPECT_EQ(loader->GetSiteResource(nullptr, nullptr, "demo.example", "en", "ICONS.rez"), 1);
    EXPECT_EQ(GetCfgResource(loader.get(), nullptr, nullptr, "icons.rez"), 0);  // not the folder's own
    // A second full load flags the site's resources and finds the file unchanged: it is kept
    // without its data being read again.
    CapturedLog().clear();
    ASSERT_EQ(loader->LoadFullConfig(), 0);
    bool valid = false;
    for (const auto& l : CapturedLog())
        valid = valid || (l.text.rfind("Resource \"icons.rez\", ID 135, ModDate ", 0) == 0 &&
                          l.text.find("is still valid") != std::string::npos);
    EXPECT_TRUE(valid);
    EXPECT_FALSE(LogContains("Loading data for site 132.en resource"));
    EXPECT_EQ(loader->GetSiteResource(nullptr, nullptr, "demo.example", "en", "icons.rez"), 1);
    // Changed on the server: read again.
    ASSERT_EQ(Control("data 135 12 changed"), "ok");
    CapturedLog().clear();
    ASSERT_EQ(loader->LoadFullConfig(), 0);
    EXPECT_TRUE(LogContains("Loading data for site 132.en resource \"icons.rez\""));
}

}  // namespace

namespace {

TEST_F(LoaderCoreTest, FilterDocumentsFollowTheirNoticesAndVanishWithTheirItems) {
    FullLoad();
    ASSERT_NE(loader->FindListDocument("Lists.blocked"), nullptr);  // now the last list found
    ASSERT_EQ(Control("data 126 6 10.9.9.9"), "ok");
    loader->NotifyChanged(126);
    ASSERT_TRUE(store.DeleteObject(127));  // "Lists.blocked"
    loader->NotifyChanged(127);
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_TRUE(loader->IsSPAMIPv4(0x0A090909, kServiceSMTP));
    EXPECT_FALSE(loader->IsSPAMIPv4(0xC0000242, kServiceSMTP));
    EXPECT_EQ(loader->FindListDocument("Lists.blocked"), nullptr);
    EXPECT_EQ(loader->LastListDoc, nullptr);
    EXPECT_TRUE(loader->ListDocs.empty());
    // Neither the forms nor the certificates were looked at again.
    EXPECT_EQ(CountLines("Opening config form"), 0);
    EXPECT_EQ(CountLines("Opening certificate"), 0);
}

}  // namespace

namespace {

int CountOf(const std::string& part) {
    int n = 0;
    for (const auto& l : CapturedLog())
        if (l.text.find(part) != std::string::npos) n++;
    return n;
}

// A refresh that logs in and compares every folder finds nothing changed: the server sees the
// folder opens the run logged and no open of any item.
TEST_F(LoaderCoreTest, ForcedRefreshWithNothingChangedOpensNoItem) {
    // The seed's three files in the configuration folder and the registry hold no resource fork;
    // they are refused at every load, so they are taken out here (see the next test).
    for (int64_t broken : {123, 124, 130}) ASSERT_TRUE(store.DeleteObject(broken));
    FullLoad();
    int64_t opens = server->Opens();
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(1), 0);
    ASSERT_TRUE(LogContains("Logging In"));
    ASSERT_TRUE(LogContains("Config complete, logging out"));
    int folders = CountOf("Scan Config Folder") + CountOf("Scan Filters Folder") + CountOf("Scan Certificates Folder") +
                  CountOf("Opened WWW Folder") + CountOf("Opened site folder") + CountOf("Scan Resource Regsitry") +
                  CountOf("Scan Dir Sync Folder");
    // Two sites, demo.example in English and French: each site folder is opened for each of its
    // languages and then that language's folder, which is the one scanned (and logged).
    EXPECT_EQ(folders, 8);
    EXPECT_EQ(CountOf("Opened site folder"), 3);
    EXPECT_EQ(server->Opens() - opens, folders + 3);
    EXPECT_EQ(Control("opens"), "ok " + std::to_string(server->Opens()));
    EXPECT_EQ(CountOf("Opening "), 0);
    EXPECT_FALSE(loader->HasChanged());
    EXPECT_EQ(Port(81, 1500), 2525);
}

// A file the list refused (no resource fork in it) is fetched again by every refresh that scans
// its folder; nothing else is.
TEST_F(LoaderCoreTest, RefusedResourceFilesAreTheOnlyItemsARefreshFetchesAgain) {
    FullLoad();
    ASSERT_EQ(CountOf("resource initialization failed"), 3);
    int64_t opens = server->Opens();
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(1), 0);
    int folders = CountOf("Scan Config Folder") + CountOf("Scan Filters Folder") + CountOf("Scan Certificates Folder") +
                  CountOf("Opened WWW Folder") + CountOf("Opened site folder") + CountOf("Scan Resource Regsitry");
    EXPECT_EQ(server->Opens() - opens, folders + 3 + 3);  // the sites' three language folders, three files
    EXPECT_EQ(CountOf("Opening config resource"), 2);
    EXPECT_EQ(CountOf("Opening global resource"), 1);
    EXPECT_EQ(CountOf("Opening config form"), 0);
    EXPECT_EQ(CountOf("Opening config document"), 0);
    EXPECT_EQ(CountOf("Opening filter document"), 0);
    EXPECT_EQ(CountOf("Opening certificate"), 0);
    EXPECT_EQ(CountOf("prefs form"), 0);
}

// A fatal connection code in the middle of a run ends it at once; what was loaded stays in force
// and the next run picks the change up.
TEST_F(LoaderCoreTest, FatalCodeMidRunEndsTheRunAndKeepsTheConfiguration) {
    FullLoad();
    ASSERT_EQ(Control("field 111 1500 -1 short 2700"), "ok");
    ASSERT_EQ(Control("fail 111 1011"), "ok");
    loader->NotifyChanged(111);
    CapturedLog().clear();
    EXPECT_EQ(loader->CheckForRiveruz(0), 1011);
    EXPECT_EQ(loader->State(), 0);
    EXPECT_TRUE(LogHas(1, "Configuration failed (reason 1011), logging out."));
    EXPECT_FALSE(LogContains("Config complete, logging out"));
    EXPECT_EQ(Port(81, 1500), 2525);
    EXPECT_EQ(Port(80, 3501), 5511);
    DocSeen seen;
    EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "Aliases"), 7);
    EXPECT_EQ(seen.body, kAliasesBody);
    EXPECT_EQ(loader->FilterDocs.size(), 1u);
    ASSERT_EQ(Control("fail 111 0"), "ok");
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_EQ(Port(81, 1500), 2700);
}

// Bad items in the folders: each is logged and passed over, the rest of the run goes on.
class LoaderBadInputTest : public LoaderCoreTest {
protected:
    void Seed(std::string* text) override {
        *text +=
            // A second attachment of "Global Signature".
            "object 160 155 FILE second.txt\n"
            "data 160 12 text SECOND\\n\n"
            // A resource file without data and one that is no resource fork.
            "object 161 102 FILE empty.rez\n"
            "object 162 102 FILE broken.mg\n"
            "data 162 12 text not a resource fork\\n\n"
            // Site rows: one naming no folder, one whose host is a number.
            "field 113 5031 -1 text nowhere.example\n"
            "field 113 5020 -1 long 132\n"
            "field 113 5021 -1 long 77\n"
            "field 113 5024 -1 text fr\n";
    }
};

TEST_F(LoaderBadInputTest, BadItemsAreLoggedAndSkipped) {
    ASSERT_EQ(Control("fail 156 1005"), "ok");  // "footer.txt" cannot be opened
    FullLoad();
    // The attachment that failed is left out (named from the document's attachment rows), the next
    // one is loaded.
    EXPECT_TRUE(LogHas(1, "Unable to open config document attachment \"footer.txt\", reason 1005"));
    EXPECT_EQ(CountCfgDocAttachments(loader.get(), "Global Signature", nullptr), 1);
    EXPECT_EQ(FindCfgDocAttachment(loader.get(), "Global Signature", "second.txt"), 0);
    // Resources without data or with bad data are not kept.
    EXPECT_TRUE(LogContains("Error loading config resource \"empty.rez\", no data"));
    EXPECT_TRUE(LogContains("Unable to add config resource \"broken.mg\" to map"));
    EXPECT_EQ(GetCfgResource(loader.get(), nullptr, nullptr, "empty.rez"), 0);
    EXPECT_EQ(GetCfgResource(loader.get(), nullptr, nullptr, "broken.mg"), 0);
    // The row naming no folder and the row whose host is no text are skipped; the site stays.
    EXPECT_TRUE(LogHas(1, "Error: site \"nowhere.example\", folder does not exist"));
    EXPECT_TRUE(LogContains("site row 5020"));
    EXPECT_EQ(loader->FindSite("", "fr"), nullptr);
    ASSERT_EQ(loader->ServerMap.size(), 2u);
    EXPECT_STREQ(loader->ServerMap[0].host, "demo.example");
    EXPECT_STREQ(loader->ServerMap[1].host, "files.demo.example");
    EXPECT_NE(loader->FindSite("demo.example", nullptr), nullptr);
    // Everything else is there.
    EXPECT_EQ(Port(81, 1500), 2525);
    DocSeen seen;
    EXPECT_EQ(GetCfgDocument(loader.get(), TakeDocument, &seen, "Aliases"), 7);
    EXPECT_EQ(seen.body, kAliasesBody);
    EXPECT_EQ(NameTranslationSyncCount(), 17);
}

// A document whose body went missing keeps its previous text; its attachments follow the listing.
TEST_F(LoaderBadInputTest, DocumentWithoutBodyKeepsItsText) {
    FullLoad();
    ASSERT_EQ(CountCfgDocAttachments(loader.get(), "Global Signature", nullptr), 2);
    ASSERT_EQ(Control("data 155 6 "), "ok");
    ASSERT_TRUE(store.DeleteObject(160));
    loader->NotifyChanged(155);
    CapturedLog().clear();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    EXPECT_TRUE(LogHas(2, "No body data for doc \"Global Signature\", previous data kept"));
    DocSeen sig;
    ASSERT_EQ(GetCfgDocument(loader.get(), TakeDocument, &sig, "Global Signature"), 7);
    EXPECT_EQ(sig.body, "--\r\nDemo Organisation\r\n");
    EXPECT_EQ(CountCfgDocAttachments(loader.get(), "Global Signature", nullptr), 1);
    EXPECT_EQ(FindCfgDocAttachment(loader.get(), "Global Signature", "footer.txt"), 0);
}

// Dir sync data without any line end is one line.
TEST_F(LoaderCoreTest, DirSyncDataWithoutLineEndsIsOneLine) {
    ASSERT_EQ(Control("data 131 6 carol,Demo Site"), "ok");
    ASSERT_EQ(loader->LoadDirSync(), 0);
    EXPECT_EQ(NameTranslationSyncCount(), 1);
}

}  // namespace

namespace {

// Resource files larger than a session may hold in memory arrive as streamed downloads; the
// loader reads them in pieces and keeps them like any other.
class LoaderStreamTest : public LoaderCoreTest {
protected:
    void TearDown() override {
        InetClientSetStreamThreshold(0);
        LoaderCoreTest::TearDown();
    }
};

TEST_F(LoaderStreamTest, OversizeResourcesAreReadInPieces) {
    InetClientSetStreamThreshold(100);
    FullLoad();
    // The site's icon set (a valid resource file of several hundred bytes) came as a stream.
    EXPECT_TRUE(LogContains("Warning: Oversize site 132.en resource (file=\"icons.rez\", size="));
    EXPECT_EQ(loader->GetSiteResource(nullptr, nullptr, "demo.example", "en", "icons.rez"), 1);
    auto text = [](const char*, CRezFmt* file, uint32_t, void* user) {
        ZPHandle h = file ? file->GetResourceCopy(ZPMakeFourCC("TEXT"), 1) : 0;
        int rc = h ? 1 : 0;
        if (rc) {
            static_cast<std::string*>(user)->assign(static_cast<const char*>(ZPLockHandle(h)),
                                                    size_t(ZPGetHandleSize64(h)));
            ZPUnlockHandle(h);
            ZPDisposeHandle(h);
        }
        return rc;
    };
    std::string data;
    EXPECT_EQ(loader->GetSiteResource(text, &data, "demo.example", "en", "icons.rez"), 1);
    EXPECT_EQ(data, "data");
    // The streamed configuration-folder files went through the same path (their data is no
    // resource fork, so the list refuses them as it would refuse them unstreamed).
    EXPECT_TRUE(LogContains("Warning: Oversize config resource (file=\"icons.rez\", size=5000)"));
    EXPECT_TRUE(LogContains("Unable to add config resource \"icons.rez\" to map"));
    // A second load finds the streamed site file unchanged.
    CapturedLog().clear();
    ASSERT_EQ(loader->LoadFullConfig(), 0);
    EXPECT_TRUE(LogContains("Resource \"icons.rez\", ID 135, ModDate "));
    EXPECT_EQ(loader->GetSiteResource(nullptr, nullptr, "demo.example", "en", "icons.rez"), 1);
}

}  // namespace

namespace {

// A filter document a reader holds while its change is seen keeps its tables for the reader; the
// end of the run makes it dirty again and the next run loads the change.
TEST_F(LoaderCoreTest, FilterDocumentInUseIsReloadedAfterItsReaderLetsGo) {
    FullLoad();
    ASSERT_EQ(loader->FilterDocs.size(), 1u);
    tCfgFilterData* filters = loader->FilterDocs[0].get();
    ASSERT_EQ(Control("data 126 6 10.9.9.9"), "ok");
    loader->NotifyChanged(126);
    filters->Retain();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    ASSERT_EQ(loader->FilterDocs.size(), 1u);
    EXPECT_EQ(loader->FilterDocs[0].get(), filters);
    EXPECT_TRUE(loader->IsSPAMIPv4(0xC0000242, kServiceSMTP));   // 192.0.2.66, the old table
    EXPECT_FALSE(loader->IsSPAMIPv4(0x0A090909, kServiceSMTP));  // 10.9.9.9 not yet
    EXPECT_TRUE(filters->flags & kCfgDirty);
    EXPECT_TRUE(loader->ItemChangesPending);
    filters->Release();
    ASSERT_EQ(loader->CheckForRiveruz(0), 0);
    ASSERT_EQ(loader->FilterDocs.size(), 1u);
    EXPECT_TRUE(loader->IsSPAMIPv4(0x0A090909, kServiceSMTP));
    EXPECT_FALSE(loader->IsSPAMIPv4(0xC0000242, kServiceSMTP));
}

}  // namespace

// The pictures of a document's styled text: the embedded attachments only, in order, with their
// data; a picture source that stops ends the walk.
class LoaderPicturesTest : public LoaderCoreTest {
protected:
    void Seed(std::string* text) override {
        *text +=
            "object 8760 155 FILE logo.png\n"
            "data 8760 12 hex 89504e470d0a1a0a\n"
            "status 8760 0x4\n"
            "object 8761 155 FILE seal.gif\n"
            "data 8761 12 text GIF89a\n"
            "status 8761 0x4\n";
    }
};

namespace {
struct PicturesSeen {
    std::vector<std::string> names, data;
    int stopAfter = 100;
};
int TakePicture(const char* name, const uint8_t* data, size_t length, void* user) {
    auto* seen = static_cast<PicturesSeen*>(user);
    seen->names.push_back(name);
    seen->data.emplace_back(reinterpret_cast<const char*>(data), length);
    return int(seen->names.size()) < seen->stopAfter ? 1 : 0;
}
}  // namespace

TEST_F(LoaderPicturesTest, EmbeddedAttachmentsAreTheDocumentsPictures) {
    FullLoad();
    int embedded = 0;
    ASSERT_EQ(CountCfgDocAttachments(loader.get(), "Global Signature", &embedded), 3);
    EXPECT_EQ(embedded, 2);
    PicturesSeen seen;
    EXPECT_EQ(ForEachCfgDocPicture(loader.get(), "Global Signature", TakePicture, &seen), 2);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"logo.png", "seal.gif"}));
    ASSERT_EQ(seen.data.size(), 2u);
    EXPECT_EQ(seen.data[0], std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(seen.data[1], "GIF89a");
    PicturesSeen first;
    first.stopAfter = 1;
    EXPECT_EQ(ForEachCfgDocPicture(loader.get(), "Global Signature", TakePicture, &first), 1);
    EXPECT_EQ(first.names, (std::vector<std::string>{"logo.png"}));
    EXPECT_EQ(ForEachCfgDocPicture(loader.get(), "Aliases", TakePicture, &seen), 0);
    EXPECT_EQ(ForEachCfgDocPicture(loader.get(), "No Such Document", TakePicture, &seen), 0);
}
