// The name maps filled by directory synchronisation lines, the map build with its conflict rules,
// live changes, and the resolving routines over them.
#include <gtest/gtest.h>

#include <cstring>
#include <strings.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mime/name_maps.h"
#include "mime/name_trans.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"

namespace {

// The configuration fields name translation reads.
class TestConfig : public ZPConfigSource {
  public:
    // Keyed by form and field. A key that is absent makes GetString return false, while a key
    // holding an empty text is found and returns true, so a test can tell an unset field from an
    // empty one.
    std::map<std::pair<int, int>, std::string> strings;
    std::map<std::pair<int, int>, int16_t> shorts;
    // A field the test has not set leaves *value untouched and returns false, so the caller's own
    // default stays in force.
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = shorts.find({form, field});
        if (it == shorts.end()) return false;
        *value = it->second;
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = strings.find({form, field});
        // A null buffer counts as not found, even when the field is set.
        if (it == strings.end() || !buf) return false;
        // With size 0 nothing is written but the field still counts as found. Otherwise snprintf
        // cuts a long value to size - 1 characters and ends it with a null.
        if (size) snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
};

// The hook lambdas capture nothing and so record into these globals. They outlive each fixture, so
// SetUp empties them before a test runs.
std::vector<std::string> gAdmin;
int gFlushes = 0;
// The first number is the list the account was filed in. ExternalMailAccounts gets 0, 1 and 2 for
// its three accepted accounts.
std::vector<std::pair<int, tImportAccount>> gAdded;
std::vector<std::pair<int, uint32_t>> gRemoved;

// The maps, translation settings, hooks and configuration source are shared by the whole process,
// not owned by the fixture. SetUp therefore starts from known values, and TearDown takes out
// whatever points back into the fixture. A test that changes other shared settings has to restore
// them itself.
class NameMapsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Read before the test source is installed, so that TearDown can put the earlier source
        // back.
        saved = ZPGetConfigSource();
        cfg.strings[{kCfgFormMain, kCfgMailDomain}] = "demo.example";
        cfg.strings[{kCfgFormMain, kCfgHostName}] = "mail.demo.example";
        // Field 1000 supplies the administrator's name: it comes back as adminName in the
        // settings, and mail to postmaster resolves to it.
        cfg.strings[{kCfgFormMain, 1000}] = "Admin User";
        ZPSetConfigSource(&cfg);
        NameMapClear();
        // Set after the clear, in the same order the tests use when they start over halfway
        // through.
        SetNameTransSiteName("Demo Site");
        gAdmin.clear();
        gFlushes = 0;
        gAdded.clear();
        gRemoved.clear();
        NameMapHooks h;
        // The text is copied into a string, so the pointer need not stay valid after the call.
        h.storeAdminError = [](const char* t) { gAdmin.push_back(t); };
        h.flushAdminErrors = [] { gFlushes++; };
        // Accepts whatever it is handed, so an account that does not show up in gAdded was turned
        // down before the hook was called.
        h.importAdd = [](int list, const tImportAccount& a) {
            gAdded.push_back({list, a});
            return true;
        };
        h.importRemoveUser = [](int list, const tImportAccount& a) { gRemoved.push_back({list, a.CID}); };
        SetNameMapHooks(h);
    }
    void TearDown() override {
        SetNameMapHooks(NameMapHooks());
        NameMapClear();
        // cfg is a member and dies with the fixture, so the process must not keep pointing at it.
        ZPSetConfigSource(saved);
    }
    // A whole synchronisation: the lines, then the end.
    static void Sync(const std::vector<std::string>& lines) {
        // The false marks a line as part of a synchronisation; the tests pass true for a live
        // change. Results are ignored here, so a test that cares about a line's return code has to
        // call NameSyncLine itself.
        for (const std::string& l : lines) NameSyncLine(l.c_str(), false);
        // A failed ASSERT leaves this helper only, not the test that called it, so the test would
        // go on with maps that were not built.
        ASSERT_EQ(NameSyncEnd(), 0);
    }
    static std::string Who(const char* address, int32_t mode = 0, tResolvedName* out = nullptr) {
        tResolvedName r;
        int32_t rc = ResolveRecipient(address, &r, mode);
        // Copied before the result code is looked at, so the caller can check the flags after a
        // failure too.
        if (out) *out = r;
        if (rc) return "rc " + std::to_string(rc);
        return std::string(r.userName) + "," + r.siteName + "," + std::to_string(r.CID);
    }
    // The opposite direction to Who: from a name, site and client id to the address, or "rc " with
    // the code on failure.
    static std::string Alias(const char* name, const char* site = "", uint32_t cid = 0) {
        tResolvedName r;
        int32_t rc = ResolveName(name, site, cid, &r, 0);
        return rc ? "rc " + std::to_string(rc) : std::string(r.fullAddress);
    }
    // Looks for a part of a message, so a test need not know how many errors were stored or in
    // what order.
    static bool Has(const std::string& text) {
        for (const std::string& a : gAdmin)
            if (a.find(text) != std::string::npos) return true;
        return false;
    }
    TestConfig cfg;
    ZPConfigSource* saved = nullptr;
};

// The demo directory: the store's own site, a far site of kind 'O', users, a remote user, a
// conference and a deleted entry.
const std::vector<std::string> kDemo = {
    "G\tDemo Site\tdemo.example",
    "A\tJane Doe\tjane,jd\tDemo Site\t1001\t1",
    "A\tBob Smith\t\tDemo Site\t1002\t3",
    "A\tWeb Only\twebby\tDemo Site\t1003\t2",
    "A\tFull Q\tfq@other.example\tDemo Site\t1004\t",
    "O\tFar Site\tfar.example",
    "R\tErin Far\terin\tFar Site\tskipped\t2001\t1",
    "C\tSales\tsales\t.\t3001",
    "*1999",
};

TEST_F(NameMapsTest, SyncLinesFillTheMaps) {
    EXPECT_EQ(NameMaps().state, kMapsEmpty);
    NameSyncLine(kDemo[0].c_str(), false);
    // One site line is enough to move the state from empty to initial synchronisation; ready is
    // reached at the end call.
    EXPECT_EQ(NameMaps().state, kMapsInitialSync);
    // Before the build only the sites are seen.
    tDirSite* site = nullptr;
    EXPECT_TRUE(NameMaps().FindSiteByDomain("demo.example", &site));
    tDirName* rec = nullptr;
    EXPECT_FALSE(NameMaps().FindAlias("jane", "demo.example", &rec));
    // Starts at the second entry because the first line was already fed above.
    Sync({kDemo.begin() + 1, kDemo.end()});
    CNameMaps& m = NameMaps();
    EXPECT_EQ(m.state, kMapsReady);
    ASSERT_TRUE(m.FindByCID(1001, &rec));
    EXPECT_STREQ(rec->name, "Jane Doe");
    EXPECT_EQ(rec->flags, kDirMailEnabled);
    ASSERT_TRUE(m.FindByCID(1002, &rec));
    // The last field is a set of bits: Jane's 1 gives mail only, Bob's 3 gives mail and web.
    EXPECT_EQ(rec->flags, kDirMailEnabled | kDirWebEnabled);
    ASSERT_TRUE(m.FindByCID(1004, &rec));
    EXPECT_EQ(rec->flags, kDirMailEnabled);  // an empty flags field: mail on
    ASSERT_TRUE(m.FindByCID(2001, &rec));
    // An R line has one field more than an A line, between the site and the client id. Finding the
    // record under 2001 shows that "skipped" was not taken as the id.
    EXPECT_EQ(rec->flags, kDirMailEnabled | kDirRemote);
    ASSERT_TRUE(m.FindByCID(3001, &rec));
    EXPECT_STREQ(rec->site, "Demo Site");  // '.' is the primary site
    EXPECT_EQ(rec->flags, kDirConference | kDirMailEnabled);
    // Domains are matched without regard to letter case; the line itself said "far.example".
    ASSERT_TRUE(m.FindSiteByDomain("FAR.example", &site));
    EXPECT_STREQ(site->name, "Far Site");
    EXPECT_EQ(site->flags, kSiteOther);
    // Aliases: plain ones in the site's domain, fully qualified in their own.
    ASSERT_TRUE(m.FindAlias("JD", "demo.example", &rec));
    EXPECT_STREQ(rec->name, "Jane Doe");
    ASSERT_TRUE(m.FindAlias("fq", "other.example", &rec));
    EXPECT_FALSE(m.FindAlias("fq", "demo.example", &rec));
    ASSERT_TRUE(m.FindAlias("erin", "far.example", &rec));
    // An empty domain, the local address and its bracketed form stand for the primary domain.
    const NameTransSettings& s = NameTransConfig();
    for (const char* d : {"", s.localAddress, s.localAddressBracketed}) EXPECT_TRUE(m.FindAlias("jane", d, &rec)) << d;
    EXPECT_FALSE(NameMaps().IsSyncing());
    // The demo directory has no conflicts, so an error stored here would be a false alarm.
    EXPECT_EQ(gAdmin.size(), 0u);
    EXPECT_EQ(gFlushes, 0);  // the initial synchronisation sends nothing
}

// The bracketed local address holds the longest dotted address ("[192.168.100.200]" was cut to
// "[192.168.100.20", and a domain literal of this machine did not count as local).
TEST_F(NameMapsTest, LongestLocalAddressKeepsItsBrackets) {
    // A copy, not a reference: the calls below change the shared settings, and a reference would
    // change with them.
    const NameTransSettings saved = NameTransConfig();
    Sync(kDemo);
    SetNameTransLocalAddress("192.168.100.200");
    const NameTransSettings& s = NameTransConfig();
    EXPECT_STREQ(s.localAddress, "192.168.100.200");
    EXPECT_STREQ(s.localAddressBracketed, "[192.168.100.200]");
    tDirName* rec = nullptr;
    EXPECT_TRUE(NameMaps().FindAlias("jane", "[192.168.100.200]", &rec));
    // The shorter literal is a different address and must not be taken for the primary domain
    // because it shares a beginning with the local one.
    EXPECT_FALSE(NameMaps().FindAlias("jane", "[192.168.100.20]", &rec));
    // Null resets the address to 0.0.0.0. The reference s shows the change without being fetched
    // again.
    SetNameTransLocalAddress(nullptr);
    EXPECT_STREQ(s.localAddressBracketed, "[0.0.0.0]");
    // SetUp does not set the local address, so the old settings are put back here to keep the
    // later tests unaffected.
    NameTransConfigMutable() = saved;
}

TEST_F(NameMapsTest, SettingsFromTheConfiguration) {
    EXPECT_EQ(LoadNameTranslationConfig(), 0);
    // A reference to the live settings, so the checks after each later load see the new values
    // through it.
    const NameTransSettings& s = NameTransConfig();
    EXPECT_STREQ(s.primaryDomain, "demo.example");
    // The host name "mail.demo.example" without the domain "demo.example" and the dot before it
    // leaves "mail".
    EXPECT_STREQ(s.hostPrefix, "mail");
    EXPECT_STREQ(s.adminName, "Admin User");
    // The replacement field has not been set at this point, so this is the default.
    EXPECT_STREQ(s.blanks, "_");
    cfg.strings[{kCfgFormLDAP, 1101}] = " x";
    cfg.strings[{kCfgFormMain, kCfgHostName}] = "demo.example";  // not longer than the domain
    EXPECT_EQ(LoadNameTranslationConfig(), 0);
    // The configured blank does not survive: " x" is held as "_x", so a replacement character is
    // never itself a blank here.
    EXPECT_STREQ(s.blanks, "_x");
    EXPECT_STREQ(s.hostPrefix, "");
    cfg.strings[{kCfgFormMain, kCfgMailDomain}] = "";
    EXPECT_EQ(LoadNameTranslationConfig(), kNameErrTooLong);
    // The domain is made valid again first, so the next failure can come only from the empty site
    // name.
    cfg.strings[{kCfgFormMain, kCfgMailDomain}] = "demo.example";
    SetNameTransSiteName("");
    EXPECT_EQ(LoadNameTranslationConfig(), kNameErrTooLong);
}

TEST_F(NameMapsTest, ResolveRecipientTable) {
    // Both characters stand for a blank, which lets "Bob_Smith" and "bob.smith" below reach the
    // same record. It is set before the synchronisation because this test makes no load call of
    // its own.
    cfg.strings[{kCfgFormLDAP, 1101}] = "_.";
    Sync(kDemo);
    struct Case {
        const char* address;
        int32_t mode;
        // The text Who returns: user name, site and client id. A name that was not found keeps its
        // local part and has id 0.
        const char* who;
        uint16_t flags;
    } cases[] = {
        {"Jane <JANE@demo.example>", 0, "Jane Doe,Demo Site,1001",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
        // The web flag decides in web mode.
        {"jane@demo.example", kNameModeWeb, "Jane Doe,Demo Site,1001",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameLocal | kNameHasDomain},
        {"webby@demo.example", kNameModeWeb, "Web Only,Demo Site,1003",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
        // The host prefix is this server.
        {"jd@mail.demo.example", 0, "Jane Doe,Demo Site,1001",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
        {"fq@other.example", 0, "Full Q,Demo Site,1004",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
        // A remote user is matched but not local and carries no client id.
        {"erin@far.example", 0, "Erin Far,Far Site,0",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameHasDomain},
        {"Postmaster@demo.example", 0, "Admin User,Demo Site,0",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameHasDomain},
        {"POSTMASTER@far.example", 0, "Admin User,Demo Site,0",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameHasDomain},
        // The local part as a directory name: quotes gone, replacement characters back to blanks.
        {"\"Bob_Smith\"@demo.example", 0, "Bob Smith,Demo Site,1002",
         kNameBlind | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
        {"bob.smith@demo.example", 0, "Bob Smith,Demo Site,1002",
         kNameBlind | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
        // Nobody of that name: known site, not deliverable.
        {"nobody@demo.example", 0, "nobody,Demo Site,0", kNameBlind | kNameSiteKnown | kNameHasDomain},
        {"someone@far.example", 0, "someone,Far Site,0", kNameBlind | kNameSiteKnown | kNameHasDomain},
        // Not served here.
        {"jane@elsewhere.example", 0, "jane,,0", kNameBlind | kNameHasDomain},
        {"jane@demo.example.evil", 0, "jane,,0", kNameBlind | kNameHasDomain},
        // No domain: the primary domain.
        {"jane", 0, "Jane Doe,Demo Site,1001",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameLocal},
        {"=?utf-8?q?JANE?=@demo.example", 0, "Jane Doe,Demo Site,1001",
         kNameBlind | kNameMatched | kNameSiteKnown | kNameDeliverable | kNameLocal | kNameHasDomain},
    };
    for (const Case& c : cases) {
        tResolvedName r;
        EXPECT_EQ(Who(c.address, c.mode, &r), c.who) << c.address;
        // The whole flag word is compared, so a bit that should be clear fails the case too: the
        // erin row lacks kNameLocal, and the web mode jane row lacks kNameDeliverable although she
        // is matched.
        EXPECT_EQ(r.flags, c.flags) << c.address;
        EXPECT_EQ(r.nameType, 1) << c.address;
    }
    tResolvedName r;
    EXPECT_EQ(ResolveRecipient(nullptr, &r, 0), kNameErrBadArg);
    EXPECT_EQ(ResolveRecipient("x@y", nullptr, 0), kNameErrBadArg);
    // Brackets with nothing in them hold no address, which gives -1 and not kNameErrBadArg; that
    // code is for null arguments.
    EXPECT_EQ(ResolveRecipient("<>", &r, 0), -1);
    std::string longLocal(300, 'a');
    EXPECT_EQ(ResolveRecipient((longLocal + "@demo.example").c_str(), &r, 0), -1);
    // The same 300 characters are harmless as a display name, because only the address in the
    // angle brackets is kept. As a local part they are refused above.
    EXPECT_EQ(ResolveRecipient(("\"" + longLocal + "\" <x@demo.example>").c_str(), &r, 0), 0);
    EXPECT_STREQ(r.fullAddress, "x@demo.example");
}

TEST_F(NameMapsTest, AliasModeTwoTakesNoLocalPartAsAName) {
    Sync(kDemo);
    // Set after the synchronisation and without a new load, yet it takes effect at once, so this
    // field is read when a name is resolved and not kept with the loaded settings.
    cfg.shorts[{kCfgFormLDAP, 1106}] = 2;
    tResolvedName r;
    // Bob has no alias, so his name is the only way to him, and in this mode it is not tried. The
    // underscore still becomes a blank, but the name stays as typed and the id is 0.
    EXPECT_EQ(Who("bob_smith@demo.example", 0, &r), "bob smith,Demo Site,0");
    EXPECT_EQ(r.flags & (kNameDeliverable | kNameLocal), 0);
    // Jane is found through her alias, which this mode leaves alone.
    EXPECT_EQ(Who("jane@demo.example", 0, &r), "Jane Doe,Demo Site,1001");
    EXPECT_TRUE(r.flags & kNameDeliverable);
    tResolvedName n;
    // The call succeeds with an empty address, so a zero result alone does not mean that there is
    // an address to use.
    EXPECT_EQ(ResolveName("No Alias", "", 0, &n, 0), 0);
    EXPECT_STREQ(n.fullAddress, "");
    // Web mode reads its own field.
    EXPECT_EQ(ResolveName("No Alias", "", 0, &n, kNameModeWeb), 0);
    EXPECT_STREQ(n.fullAddress, "No_Alias@demo.example");
    EXPECT_EQ(Who("nobody", kNameModeWeb), "nobody,Demo Site,0");
}

// With only the site line in, no user can be looked up yet, and an unknown local part of a served
// domain is taken as local and deliverable. After the build the same address loses both flags
// while the resolved text stays the same.
TEST_F(NameMapsTest, BeforeTheBuildALocalPartOfAServedDomainIsDeliverable) {
    NameSyncLine(kDemo[0].c_str(), false);
    tResolvedName r;
    EXPECT_EQ(Who("anyone_here@demo.example", 0, &r), "anyone here,Demo Site,0");
    EXPECT_EQ(r.flags & (kNameDeliverable | kNameLocal), kNameDeliverable | kNameLocal);
    ASSERT_EQ(NameSyncEnd(), 0);
    EXPECT_EQ(Who("anyone_here@demo.example", 0, &r), "anyone here,Demo Site,0");
    EXPECT_EQ(r.flags & (kNameDeliverable | kNameLocal), 0);
}

TEST_F(NameMapsTest, ResolveNameTable) {
    // The lines set up the edge cases: a site with two domains, an alias list with an empty first
    // item and stray blanks, a list of commas only, and a qualified alias in a domain other than
    // its site's.
    Sync({"G\tDemo Site\tdemo.example", "S\tMulti\tone.example,two.example\t77",
          "A\tJane Doe\t , jane , jd\tDemo Site\t1001\t1", "A\tM User\t\tMulti\t1010\t1",
          "A\tM Alias\tma\tMulti\t1011\t1", "A\tCorrupt\t,,\tDemo Site\t1012\t1",
          "A\tFar FQ\tff@far.example\tMulti\t1013\t1"});
    struct Case {
        const char* user;
        const char* site;
        // Zero means that no id is known. A nonzero id can find the record by itself: "Someone"
        // with 1001 gives Jane's address.
        uint32_t cid;
        // A usable alias comes first, then the name itself. Blanks become '_', as in John_Smith,
        // and a run of dots shrinks to one, so "a.. b" gives "a._b". A name with a comma or a
        // quote is put in quotes with its blanks kept, and a name that is already an address
        // passes unchanged.
        const char* address;
    } cases[] = {
        {"Jane Doe", "", 0, "jane@demo.example"},
        {"jane doe", "Demo Site", 0, "jane@demo.example"},
        {"Someone", "", 1001, "jane@demo.example"},
        // A client id that disagrees with the record found by name drops the record.
        {"Jane Doe", "", 4242, "Jane_Doe@demo.example"},
        {"John Smith", "", 0, "John_Smith@demo.example"},
        {"Smith, John", "", 0, "\"Smith, John\"@demo.example"},
        {"Say \"hi\"", "", 0, "\"Say \\\"hi\\\"\"@demo.example"},
        {"x@y.example", "", 0, "x@y.example"},
        {"Corrupt", "", 0, "Corrupt@demo.example"},
        {"a.. b", "", 0, "a._b@demo.example"},
        // A site with several domains gives its first one.
        {"M User", "Multi", 0, "M_User@one.example"},
        {"M Alias", "Multi", 0, "ma@one.example"},
        {"Far FQ", "Multi", 0, "ff@far.example"},
        {"New Person", "Unknown Site", 0, "New_Person@demo.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(Alias(c.user, c.site, c.cid), c.address) << c.user;
    tResolvedName r;
    EXPECT_EQ(ResolveName("Jane Doe", "", 0, &r, 0), 0);
    EXPECT_EQ(r.CID, 1001u);
    EXPECT_TRUE(r.flags & kNameMatched);
    // An unknown site is not an error: the call returns 0, and the clear kNameSiteKnown flag is
    // what tells the caller.
    EXPECT_EQ(ResolveName("M User", "Unknown Site", 0, &r, 0), 0);
    EXPECT_EQ(r.flags & kNameSiteKnown, 0);
    EXPECT_EQ(ResolveName(nullptr, "", 0, &r, 0), kNameErrBadArg);
    EXPECT_EQ(ResolveName("x", "", 0, nullptr, 0), kNameErrBadArg);
    // A plain alias that would pass 255 characters is refused.
    std::string longAlias(199, 'l');
    NameSyncLine(("A\tLong\t" + longAlias + "\tMulti\t1020\t1").c_str(), true);
    // The domain has 68 characters, so with the 199 of the alias and the '@' the address would
    // come to 268.
    std::string longDomain = std::string(60, 'd') + ".example";
    // The live line replaces Multi's domain list, so the plain alias stored before it is now
    // joined to the long domain.
    NameSyncLine(("S\tMulti\t" + longDomain + "\t77").c_str(), true);
    EXPECT_EQ(Alias("Long", "Multi"), "rc 7002");
    // With '.' as the replacement character, J. Smith gets J.Smith.
    cfg.strings[{kCfgFormLDAP, 1101}] = ".";
    // The replacement characters are held in the loaded settings, so the change above has no
    // effect until they are loaded again.
    LoadNameTranslationConfig();
    EXPECT_EQ(Alias("J. Smith"), "J.Smith@demo.example");
    char d[300];
    GetSiteDomain("Multi", d, sizeof d);
    EXPECT_EQ(std::string(d), longDomain);
    // A site that is not in the directory gives the primary domain instead of an error.
    GetSiteDomain("Nowhere", d, sizeof d);
    EXPECT_STREQ(d, "demo.example");
    // A null site gives the primary domain too. A buffer of 4 holds three characters and the
    // closing null.
    GetSiteDomain(nullptr, d, 4);
    EXPECT_STREQ(d, "dem");
    // With the maps cleared there is nothing to resolve against, which has its own code, distinct
    // from the 7002 of an address that is too long.
    NameMapClear();
    EXPECT_EQ(Alias("x"), "rc 7000");
}

TEST_F(NameMapsTest, NormalizeAddressStripsTheHostPrefix) {
    // Loads the domain and host prefix the function strips by. No synchronisation is needed, since
    // the settings alone decide.
    LoadNameTranslationConfig();
    struct Case {
        const char* in;
        int32_t rc;
        const char* out;
        // The first row expects "Jane" with a capital, the display name and not the local part
        // "jane". Without a display name the local part is given.
        const char* local;
    } cases[] = {
        {"Jane <jane@mail.demo.example>", 1, "jane@demo.example", "Jane"},
        {"x@MAIL.Demo.Example", 1, "x@Demo.Example", "x"},
        {"x@mailer.demo.example", 1, "x@mailer.demo.example", "x"},
        {"x@maildemo.example", 1, "x@maildemo.example", "x"},
        {"<plain@demo.example>", 1, "plain@demo.example", "plain"},
        {"nodomain", 1, "nodomain", "nodomain"},
        {"no address here <", 0, "", ""},
    };
    // The prefix goes only as a whole label in front of the primary domain: "mail.demo.example"
    // loses it, while "mailer.demo.example" and "maildemo.example" stay. The match ignores letter
    // case, but the rest of the domain keeps its spelling.
    for (const Case& c : cases) {
        char out[256], local[64];
        EXPECT_EQ(NormalizeAddress(c.in, out, sizeof out, local, sizeof local), c.rc) << c.in;
        // The buffers start uninitialised, so they are compared only when the call reports an
        // address.
        if (c.rc) {
            EXPECT_STREQ(out, c.out) << c.in;
            EXPECT_STREQ(local, c.local) << c.in;
        }
    }
}

TEST_F(NameMapsTest, FastNextAddressWalksAHeaderLine) {
    // A writable array, because the walk writes into the line: the semicolon ends up as a comma.
    char line[] = "a@x.example; Bee <b@y.example>,, c@z.example";
    char* pos = line;
    char buf[256];
    std::vector<std::string> got;
    int32_t rc;
    while ((rc = FastNextAddress(&pos, buf, sizeof buf)) == 1) got.push_back(buf);
    // Zero means the end of the line was reached, as opposed to -1 for an entry without an
    // address.
    EXPECT_EQ(rc, 0);
    // The empty entry between the two commas is passed over without a result of its own.
    EXPECT_EQ(got, (std::vector<std::string>{"a@x.example", "b@y.example", "c@z.example"}));
    // The commas are put back.
    EXPECT_STREQ(line, "a@x.example, Bee <b@y.example>,, c@z.example");
    // A quoted comma or semicolon does not separate; an entry without an address gives -1 and the
    // position moves past it.
    char second[] = "\"Doe, J; x\" <j@x.example>, <, k@x.example";
    pos = second;
    EXPECT_EQ(FastNextAddress(&pos, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "j@x.example");
    // A caller that stops at the first result other than 1 would miss the address after the bad
    // entry, which the next call returns.
    EXPECT_EQ(FastNextAddress(&pos, buf, sizeof buf), -1);
    EXPECT_EQ(FastNextAddress(&pos, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "k@x.example");
    EXPECT_EQ(FastNextAddress(&pos, buf, sizeof buf), 0);
    // A null position pointer, and below a pointer to a null position, both give -1, so neither
    // can be mistaken for a finished line.
    EXPECT_EQ(FastNextAddress(nullptr, buf, sizeof buf), -1);
    char* none = nullptr;
    EXPECT_EQ(FastNextAddress(&none, buf, sizeof buf), -1);
}

TEST_F(NameMapsTest, SplitDeliveryAddressTable) {
    // The far.example case depends on the directory: without the site line that domain would not
    // be known as served.
    Sync(kDemo);
    struct Case {
        const char* in;
        bool ok;
        // 1 means the mail goes out to the domain given, 0 that the domain is served here, in
        // which case the domain text is empty.
        int remote;
        const char* domain;
        const char* local;
    } cases[] = {
        {"a@remote.example", true, 1, "remote.example", "a"},
        {"a@#3232235777", true, 1, "192.168.1.1", "a"},
        {"a@#-1", true, 1, "255.255.255.255", "a"},
        {"a@[192.0.2.7]", true, 1, "192.0.2.7", "a"},
        {"a@[127.0.0.1]", true, 0, "", "a"},
        {"a@DEMO.example", true, 0, "", "a"},
        {"a@mail.demo.example", true, 0, "", "a"},
        {"a@far.example", true, 0, "", "a"},
        {"a@#2130706433", true, 0, "", "a"},
        {"nodomain", false, -1, "", ""},
        {"", false, -1, "", ""},
    };
    for (const Case& c : cases) {
        // Preset to a value that is neither answer, so a refused address shows that the variable
        // was left alone.
        int remote = -1;
        char dom[64] = "", local[64] = "";
        EXPECT_EQ(SplitDeliveryAddress(c.in, &remote, dom, sizeof dom, local, sizeof local), c.ok) << c.in;
        EXPECT_EQ(remote, c.remote) << c.in;
        EXPECT_STREQ(dom, c.domain) << c.in;
        EXPECT_STREQ(local, c.local) << c.in;
    }
}

// Both lines of a case claim "same" in demo.example, because a plain alias takes the domain of its
// site. The rules apply in the order of the table, a later one deciding only when the earlier ones
// tie.
TEST_F(NameMapsTest, AliasConflictRules) {
    struct Case {
        const char* first;
        const char* second;
        const char* winner;
    } cases[] = {
        // A fully-qualified alias beats a plain one, whatever the order.
        {"A\tPlain\tsame\tDemo Site\t10\t1", "A\tQualified\tsame@demo.example\tDemo Site\t20\t1", "Qualified"},
        {"A\tQualified\tsame@demo.example\tDemo Site\t20\t1", "A\tPlain\tsame\tDemo Site\t10\t1", "Qualified"},
        // Then a conference beats a user.
        {"A\tUser\tsame\tDemo Site\t10\t1", "C\tConf\tsame\tDemo Site\t20", "Conf"},
        // Then a local user beats a remote one.
        {"R\tRemote\tsame\tDemo Site\tx\t10\t1", "A\tLocal\tsame\tDemo Site\t20\t1", "Local"},
        // Then the smaller client id, as a signed number.
        {"A\tBig\tsame\tDemo Site\t20\t1", "A\tSmall\tsame\tDemo Site\t10\t1", "Small"},
        {"A\tPositive\tsame\tDemo Site\t5\t1", "A\tNegative\tsame\tDemo Site\t-5\t1", "Negative"},
    };
    for (const Case& c : cases) {
        // Each case starts from empty maps, otherwise the holders of "same" from earlier cases
        // would take part in the conflict.
        NameMapClear();
        SetNameTransSiteName("Demo Site");
        gAdmin.clear();
        Sync({"G\tDemo Site\tdemo.example", c.first, c.second});
        tDirName* rec = nullptr;
        ASSERT_TRUE(NameMaps().FindAlias("same", "demo.example", &rec)) << c.winner;
        EXPECT_STREQ(rec->name, c.winner);
        EXPECT_TRUE(Has("Error: Alias conflict")) << c.winner;
        EXPECT_TRUE(Has(std::string("Awarded conflict alias \"same@demo.example\" to (") + c.winner)) << c.winner;
        // One entry is left in the list.
        AliasByDomain* list = NameMaps().GetDomainAliasList("demo.example", false);
        ASSERT_NE(list, nullptr);
        int n = 0;
        // Adds 1 for each entry with this text, so a loser left behind in the list would give 2.
        for (const tAliasEntry& e : list->entries) n += e.text == "same";
        EXPECT_EQ(n, 1) << c.winner;
    }
    // The same record twice is no conflict.
    NameMapClear();
    SetNameTransSiteName("Demo Site");
    gAdmin.clear();
    // The two aliases differ only in letter case and belong to one record, so nobody has to lose.
    Sync({"G\tDemo Site\tdemo.example", "A\tTwice\tdup,DUP\tDemo Site\t1\t1"});
    EXPECT_TRUE(gAdmin.empty());
}

TEST_F(NameMapsTest, SiteConflicts) {
    // First holds one.example and two.example. Second loses TWO.example, since letter case is
    // ignored, and keeps three.example. Third loses both of its domains and is removed. The second
    // line for First is refused whole, so four.example belongs to nobody.
    Sync({"G\tDemo Site\tdemo.example", "S\tFirst\tone.example,two.example\t501", "S\tSecond\tTWO.example,three.example\t502",
          "S\tThird\tone.example,,two.example\t503", "O\tOther\tdemo.example", "S\tFirst\tfour.example\t504",
          "A\tU3\tu3\tThird\t1\t1"});
    CNameMaps& m = NameMaps();
    tDirSite* s = nullptr;
    ASSERT_TRUE(m.FindSiteByDomain("two.example", &s));
    EXPECT_STREQ(s->name, "First");
    ASSERT_TRUE(m.FindSite("Second", &s));
    EXPECT_STREQ(s->domains, "three.example");
    EXPECT_FALSE(m.FindSite("Third", &s));
    EXPECT_TRUE(Has("Error: Site \"Second\" has conflict for domain \"TWO.example\" with site \"First\"."));
    EXPECT_TRUE(Has("Error: Site \"Third\" has no valid domain names (all names were in conflict)."));
    EXPECT_TRUE(Has("Error: Duplicate site \"First\"."));
    EXPECT_FALSE(m.FindSiteByDomain("four.example", &s));
    // A site of kind 'O' that lists the primary domain does not share it.
    EXPECT_FALSE(m.primaryShared);
    // A user of the removed site falls back to the primary domain.
    tDirName* r = nullptr;
    EXPECT_TRUE(m.FindAlias("u3", "demo.example", &r));
    // The star after "Site List" appears in the dump when the primary domain is shared, so it must
    // be absent here.
    EXPECT_EQ(m.Dump().find("Site List*"), std::string::npos);

    NameMapClear();
    SetNameTransSiteName("Demo Site");
    // Here a site of kind 'S' lists the primary domain, which does make it shared. Far's own site
    // has no line at all, so that alias goes to the primary domain.
    Sync({"G\tDemo Site\tdemo.example", "S\tShare\tdemo.example,share.example\t9", "R\tFar\tfar\tGone Site\tx\t7\t1"});
    EXPECT_TRUE(NameMaps().primaryShared);
    EXPECT_NE(NameMaps().Dump().find("Rivorovovu Site List*:\n---------------------\n"), std::string::npos);
    tResolvedName res;
    Who("nobody_here@demo.example", 0, &res);
    EXPECT_FALSE(res.flags & kNameSharedDomain);  // nobody: not deliverable
    Who("far@demo.example", 0, &res);
    EXPECT_STREQ(res.userName, "Far");  // shared primary domain: the remote user's alias is there
    // This user has no alias and is found by name, with local_one read as "Local One".
    NameSyncLine("A\tLocal One\t\tDemo Site\t8\t1", true);
    Who("local_one@demo.example", 0, &res);
    // For a deliverable name in a shared primary domain the shared flag is set as well.
    EXPECT_EQ(res.flags & (kNameSharedDomain | kNameDeliverable), kNameSharedDomain | kNameDeliverable);
}

TEST_F(NameMapsTest, ClientIdConflictsKeepBothNames) {
    Sync({"G\tDemo Site\tdemo.example", "A\tFirst\tfirst\tDemo Site\t55\t1", "A\tSecond\tsecond\tDemo Site\t55\t1"});
    tDirName* r = nullptr;
    ASSERT_TRUE(NameMaps().FindByCID(55, &r));
    // The id leads to the record that came first. The second one stays reachable by name and by
    // alias, so code that looks up by id must not expect to meet every user.
    EXPECT_STREQ(r->name, "First");
    EXPECT_TRUE(NameMaps().FindByNameSite("Second", "Demo Site", &r));
    EXPECT_TRUE(NameMaps().FindAlias("second", "", &r));
    EXPECT_TRUE(Has("Error: User (Second,Demo Site) has client id conflict (55) with user (First,Demo Site)."));
}

TEST_F(NameMapsTest, NamesAreFoundInAnyLetterCase) {
    Sync({"G\tDemo Site\tdemo.example", "A\tAnna\ta1\tDemo Site\t1\t1", "A\tANNA\ta2\tDemo Site\t2\t1"});
    tDirName* r = nullptr;
    // Both spellings keep their own record; another spelling finds one of them.
    ASSERT_TRUE(NameMaps().FindByNameSite("Anna", "Demo Site", &r));
    // An exact spelling wins over one that differs in case, which is what keeps the two records
    // apart.
    EXPECT_EQ(r->CID, 1u);
    ASSERT_TRUE(NameMaps().FindByNameSite("ANNA", "Demo Site", &r));
    EXPECT_EQ(r->CID, 2u);
    ASSERT_TRUE(NameMaps().FindByNameSite("anna", "DEMO SITE", &r));
    EXPECT_EQ(strcasecmp(r->name, "anna"), 0);
    ASSERT_TRUE(NameMaps().FindByNameSite("aNnA", "", &r));
    // Either record may be returned, and both names begin with a capital A, so the check does not
    // depend on which one it is.
    EXPECT_EQ(r->name[0], 'A');
    // The start of a name is not a match.
    EXPECT_FALSE(NameMaps().FindByNameSite("Ann", "Demo Site", &r));
    EXPECT_FALSE(NameMaps().FindByNameSite("", "Demo Site", &r));
}

TEST_F(NameMapsTest, LiveChanges) {
    Sync(kDemo);
    CNameMaps& m = NameMaps();
    tDirName* r = nullptr;
    // A known client id with the same site: replaced in its slot with its new aliases.
    ASSERT_TRUE(m.FindByCID(1001, &r));
    // Kept as an index and not as a pointer, because r is filled again by the lookups that follow.
    ptrdiff_t slot = r - m.users.data();
    EXPECT_EQ(NameSyncLine("A\tJane Doe\tjanet\tDemo Site\t1001\t1", true), 0);
    ASSERT_TRUE(m.FindByCID(1001, &r));
    EXPECT_EQ(r - m.users.data(), slot);
    // The line carries the full alias list, so an alias it no longer names is dropped.
    EXPECT_FALSE(m.FindAlias("jane", "", &r));
    EXPECT_TRUE(m.FindAlias("janet", "", &r));
    EXPECT_EQ(Who("janet@demo.example"), "Jane Doe,Demo Site,1001");
    // Another site: the name/site key moves.
    NameSyncLine("S\tNew Site\tnew.example\t600", true);
    EXPECT_EQ(NameSyncLine("A\tJane Doe\tjanet\tNew Site\t1001\t1", true), 0);
    EXPECT_TRUE(m.FindByNameSite("Jane Doe", "New Site", &r));
    EXPECT_FALSE(m.FindByNameSite("Jane Doe", "Demo Site", &r));
    EXPECT_TRUE(m.FindAlias("janet", "new.example", &r));
    EXPECT_FALSE(m.FindAlias("janet", "demo.example", &r));
    // A new user.
    NameSyncLine("A\tNew Guy\tng\tDemo Site\t1100\t1", true);
    EXPECT_EQ(Who("ng@demo.example"), "New Guy,Demo Site,1100");
    // A live alias that another record holds stays with the holder.
    NameSyncLine("A\tThief\tsales\tDemo Site\t1101\t1", true);
    EXPECT_EQ(Who("sales@demo.example"), "Sales,Demo Site,3001");
    // Deleting the thief does not take the holder's alias away.
    NameSyncLine("*1101", true);
    // The deleted record named "sales" as well, so removal has to go by the owner of an entry and
    // not by its text alone.
    EXPECT_EQ(Who("sales@demo.example"), "Sales,Demo Site,3001");
    // A delete.
    NameSyncLine("* 1100", true);
    // The blank between the star and the number in the delete line does no harm.
    EXPECT_FALSE(m.FindByCID(1100, &r));
    EXPECT_FALSE(m.FindAlias("ng", "", &r));
    tResolvedName res;
    Who("new_guy@demo.example", 0, &res);
    // The name is gone along with the alias, so new_guy no longer reaches anyone either.
    EXPECT_FALSE(res.flags & kNameDeliverable);
    // A conference without aliases is removed.
    NameSyncLine("C\tSales\t\tDemo Site\t3001", true);
    EXPECT_FALSE(m.FindByCID(3001, &r));
    EXPECT_FALSE(m.FindAlias("sales", "", &r));
    // A site line with a new domain moves the plain aliases and keeps the qualified ones.
    NameSyncLine("A\tFar FQ\tffq@far.example,fplain\tFar Site\t2002\t1", true);
    NameSyncLine("O\tFar Site\tfar2.example", true);
    EXPECT_TRUE(m.FindAlias("erin", "far2.example", &r));
    EXPECT_FALSE(m.FindAlias("erin", "far.example", &r));
    EXPECT_TRUE(m.FindAlias("fplain", "far2.example", &r));
    // A qualified alias carries its own domain, so it stays in far.example although Far Site no
    // longer lists that domain.
    EXPECT_TRUE(m.FindAlias("ffq", "far.example", &r));
    // A site whose domain another site holds already is passed over.
    NameSyncLine("S\tCopycat\tfar2.example\t601", true);
    tDirSite* s = nullptr;
    EXPECT_FALSE(m.FindSite("Copycat", &s));
    EXPECT_GT(gFlushes, 0);
}

TEST_F(NameMapsTest, ManyDeletesCompactTheBag) {
    std::vector<std::string> lines = {"G\tDemo Site\tdemo.example"};
    for (int i = 1; i <= 40; i++)
        lines.push_back("A\tUser " + std::to_string(i) + "\tu" + std::to_string(i) + "\tDemo Site\t" +
                        std::to_string(i) + "\t1");
    Sync(lines);
    CNameMaps& m = NameMaps();
    ASSERT_EQ(m.users.size(), 40u);
    for (int i = 1; i <= 4; i++) NameSyncLine(("*" + std::to_string(i)).c_str(), true);
    // Four of 40 is exactly a tenth and not yet enough: the slots are only cleared, and the vector
    // keeps its size.
    EXPECT_EQ(m.clearedCount, 4);
    EXPECT_EQ(m.users.size(), 40u);
    NameSyncLine("*5", true);  // more than a tenth: compacted
    EXPECT_EQ(m.clearedCount, 0);
    // The fifth delete passes the tenth, so the cleared slots are squeezed out: 40 - 5 = 35.
    EXPECT_EQ(m.users.size(), 35u);
    tDirName* r = nullptr;
    // Compaction moves records to other slots, so the remaining aliases are looked up one by one
    // to show that they still lead to the right record.
    for (int i = 6; i <= 40; i++) {
        ASSERT_TRUE(m.FindAlias(("u" + std::to_string(i)).c_str(), "", &r)) << i;
        EXPECT_EQ(r->CID, uint32_t(i));
    }
    // A cleared slot is used again by the next new record.
    NameSyncLine("*40", true);  // the last slot: the bag shortens
    EXPECT_EQ(m.users.size(), 34u);
    NameSyncLine("*6", true);
    ASSERT_EQ(m.clearedCount, 1);
    // Noted before the refill, which uses up the hole.
    int32_t hole = m.firstCleared;
    NameSyncLine("A\tRefill\trefill\tDemo Site\t99\t1", true);
    ASSERT_TRUE(m.FindByCID(99, &r));
    EXPECT_EQ(r - m.users.data(), hole);
    EXPECT_EQ(m.clearedCount, 0);
}

TEST_F(NameMapsTest, ResyncReplacesTheMapsOnlyAtItsEnd) {
    std::vector<std::string> lines = {"G\tDemo Site\tdemo.example"};
    for (int i = 1; i <= 20; i++)
        lines.push_back("A\tUser " + std::to_string(i) + "\tu" + std::to_string(i) + "\tDemo Site\t" +
                        std::to_string(i) + "\t1");
    Sync(lines);
    // A second synchronisation: only the first user comes before the deletes.
    NameSyncLine("G\tDemo Site\tdemo.example", false);
    NameSyncLine("A\tUser 1\tu1\tDemo Site\t1\t1", false);
    // Synchronisation lines arriving at maps that are ready start a second synchronisation beside
    // the last build.
    EXPECT_EQ(NameMaps().state, kMapsReSync);
    for (int i = 10; i <= 14; i++) NameSyncLine(("*" + std::to_string(i)).c_str(), true);  // a rebuild is due
    EXPECT_EQ(NameMaps().state, kMapsReSync);
    // The lookups still see the last build, without the deleted users.
    EXPECT_EQ(Who("u2@demo.example"), "User 2,Demo Site,2");
    tResolvedName r;
    Who("u12@demo.example", 0, &r);
    EXPECT_FALSE(r.flags & kNameMatched);
    // Sends the rest of the users but leaves out 10 to 14, which were deleted in the meantime.
    for (int i = 2; i <= 20; i++)
        if (i < 10 || i > 14)
            NameSyncLine(("A\tUser " + std::to_string(i) + "\tu" + std::to_string(i) + "\tDemo Site\t" + std::to_string(i) + "\t1").c_str(), false);
    ASSERT_EQ(NameSyncEnd(), 0);
    EXPECT_EQ(NameMaps().state, kMapsReady);
    // 20 users less the 5 deleted ones.
    EXPECT_EQ(NameMaps().users.size(), 15u);
    EXPECT_EQ(Who("u20@demo.example"), "User 20,Demo Site,20");
    EXPECT_GT(gFlushes, 0);  // a re-synchronisation sends the stored errors
}

TEST_F(NameMapsTest, BadLinesArePassedOver) {
    // Longer than any of the fields it is put into, so the checks at the end show where each field
    // is cut.
    std::string huge(10000, 'h');
    struct Case {
        std::string line;
        // A line that lacks a needed field gives kNameErrTooLong. An unknown kind, an empty line
        // and a delete without a usable id give 0 and are passed over.
        int32_t rc;
    } cases[] = {
        {"A", kNameErrTooLong},
        {"A\t", kNameErrTooLong},
        {"A\tNo Site\talias", kNameErrTooLong},
        {"R\t\talias\tDemo Site", kNameErrTooLong},
        {"C\tConf\tc\tDemo Site", kNameErrTooLong},
        {"C\tConf\tc", kNameErrTooLong},
        {"C\t", kNameErrTooLong},
        {"G\tSite Only", kNameErrTooLong},
        {"S\t\tx.example\t5", kNameErrTooLong},
        {"M\thost", kNameErrTooLong},
        {"Z\twhatever", 0},
        {"", 0},
        {"*0", 0},
        {"*", 0},
        {"A\t" + huge + "\t" + huge + "\tDemo Site\t7\t1", 0},
        {"A\tHuge Site\thsa\t" + huge + "\t8\t1", 0},
        {"G\t" + huge + "\t" + huge, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(NameSyncLine(c.line.c_str(), false), c.rc) << c.line.substr(0, 40);
    // The refused lines do not spoil the synchronisation, which still ends well with the good
    // ones.
    ASSERT_EQ(NameSyncEnd(), 0);
    tDirName* r = nullptr;
    ASSERT_TRUE(NameMaps().FindByCID(7, &r));
    EXPECT_EQ(strlen(r->name), 128u);
    EXPECT_EQ(strlen(r->aliases), 200u);
    ASSERT_TRUE(NameMaps().FindByCID(8, &r));
    EXPECT_EQ(strlen(r->site), 64u);
    tDirSite* s = nullptr;
    // The site name is cut to 64 characters in the site line as well as in the user line, so the
    // two still agree.
    EXPECT_TRUE(NameMaps().FindSite(std::string(64, 'h').c_str(), &s));
    EXPECT_EQ(strlen(s->domains), 255u);
}

TEST_F(NameMapsTest, ExternalMailAccounts) {
    // An account before any user is refused.
    NameSyncLine("M\thost\tuid\tpw\tu@x.example\t0\t1\t2", false);
    // An account line names no directory user of its own; it belongs to the user line before it,
    // and there is none yet.
    EXPECT_TRUE(gAdded.empty());
    NameSyncLine("A\tJane Doe\tjane\tDemo Site\t1001\t1", false);
    NameSyncLine("M\tpop.example:1110\tjuid\tpw\tjane@x.example\t0\t3\t4", false);
    NameSyncLine("M\timap.example\tjuid2\tpw\tjane@x.example\t1\t0\t0", false);
    NameSyncLine("M\t!www.example:8080/feed/path\tweb\t\tjane@x.example\t0\t0\t0", false);
    NameSyncLine("M\tbad.example\tuid\tpw\tjane@x.example\t9\t0\t0", false);
    // The fourth line has 9 as its kind and is refused, so three of the four accounts arrive.
    ASSERT_EQ(gAdded.size(), 3u);
    EXPECT_EQ(gAdded[0].first, 0);
    EXPECT_STREQ(gAdded[0].second.hostName, "pop.example");
    // The port is split off the host name, which is left as "pop.example".
    EXPECT_EQ(gAdded[0].second.Port, 1110);
    EXPECT_EQ(gAdded[0].second.IconID, 3);
    EXPECT_EQ(gAdded[0].second.extra, 4);
    EXPECT_STREQ(gAdded[0].second.userName, "Jane Doe");
    EXPECT_EQ(gAdded[0].second.CID, 1001u);
    EXPECT_EQ(gAdded[1].first, 1);
    // No port was given, so kind 1 falls back to the IMAP port.
    EXPECT_EQ(gAdded[1].second.Port, 143);
    // A host beginning with '!' goes to list 2, although the kind field of its line is 0.
    EXPECT_EQ(gAdded[2].first, 2);
    // The port is taken out of the middle, so the path follows the host directly and the '!'
    // stays.
    EXPECT_STREQ(gAdded[2].second.hostName, "!www.example/feed/path");
    EXPECT_EQ(gAdded[2].second.Port, 8080);
    // The initial synchronisation removes nothing; a later user line replaces the user's accounts.
    EXPECT_TRUE(gRemoved.empty());
    ASSERT_EQ(NameSyncEnd(), 0);
    NameSyncLine("A\tJane Doe\tjane\tDemo Site\t1001\t1", true);
    // The user's accounts are removed from all three lists, even though no account line follows to
    // fill them again.
    EXPECT_EQ(gRemoved, (std::vector<std::pair<int, uint32_t>>{{0, 1001}, {1, 1001}, {2, 1001}}));
    gRemoved.clear();
    NameSyncLine("*1001", true);
    EXPECT_EQ(gRemoved.size(), 3u);
}

TEST_F(NameMapsTest, DumpShowsTheTables) {
    EXPECT_EQ(NameMaps().Dump(), "Name translation tables not initialised (current state 0)\n");
    Sync(kDemo);
    std::string d = NameMaps().Dump();
    EXPECT_NE(d.find("Name Translation Tables"), std::string::npos);
    EXPECT_NE(d.find("  Jane Doe,        Demo Site, jane,jd\n"), std::string::npos);
    EXPECT_NE(d.find("    n, jd\n"), std::string::npos);
    EXPECT_NE(d.find("    y, fq\n"), std::string::npos);
    EXPECT_NE(d.find("End of Name Tables"), std::string::npos);
}

TEST_F(NameMapsTest, AttachmentFileNames) {
    MIMEExtensionHook h;
    // Returning false means the type is not listed, and the extension passed by the caller is
    // used. A listed type wins over it, so "doc" with ".html" becomes "doc.lst".
    h.extensionFor = [](const char* type, char* out, size_t size) {
        if (strcmp(type, "text/x-listed") == 0) snprintf(out, size, "lst");
        else if (strcmp(type, "text/x-dotted") == 0) snprintf(out, size, ".dot");
        else return false;
        return true;
    };
    SetMIMEExtensionHook(h);
    struct Case {
        const char* base;
        const char* ext;
        const char* type;
        size_t size;
        // A missing dot is added and a given one is not doubled, so both "vcf" and ".dot" come out
        // with one. The size includes the closing null: "long-name.html" in 8 bytes leaves
        // "long-na", and "abc.html" in 7 leaves "abc.ht".
        const char* out;
    } cases[] = {
        {"body", ".html", "text/html", 64, "body.html"},
        {"card", "vcf", "text/unknown", 64, "card.vcf"},
        {"doc", ".html", "text/x-listed", 64, "doc.lst"},
        {"doc", "", "text/x-dotted", 64, "doc.dot"},
        {"plain", "", "text/unknown", 64, "plain"},
        {"long-name", ".html", "text/html", 8, "long-na"},
        {"abc", ".html", "text/html", 7, "abc.ht"},
    };
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_STREQ(MakeAttachmentFileName(c.base, c.ext, c.type, buf, c.size), c.out) << c.base;
    }
    // The fixture does not reset this hook, so it is taken out here to keep it from answering in
    // later tests.
    SetMIMEExtensionHook(MIMEExtensionHook());
}

}  // namespace
