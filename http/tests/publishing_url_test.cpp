// The web-publishing URL of an object over a scripted set of open objects: the site's address
// asked of the core server once and kept in the objects below it, the highest level the core
// server may be asked for, a user's home pages, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"

namespace {

class Objects : public CICHTTP {
  public:
    struct Obj {
        MLItem item;
        uint16_t type = 1;
        bool hasField = false;
        std::string field;
    };
    std::map<int16_t, Obj> objs;
    std::map<int16_t, std::string> siteURLs;  // what the core server answers, by object
    ZPErr siteError = 1081;                   // its answer for the others
    std::vector<int16_t> asked;
    std::map<int16_t, std::string> profile;
    int16_t current = -1;

    void Add(int16_t id, int16_t container, const std::string& name, uint8_t subtype = 0, uint16_t type = 1,
             uint16_t flags = 0) {
        Obj& o = objs[id];
        o.item.ObjID = container;
        o.item.OpenObjID = id;
        o.item.SubType = subtype;
        o.item.flags = flags;
        o.item.name[0] = uint8_t(name.size());
        memcpy(o.item.name + 1, name.data(), name.size());
        o.type = type;
    }
    MLItem* CoreObjectItemOf(int16_t id) override {
        auto it = objs.find(id);
        return it == objs.end() ? nullptr : &it->second.item;
    }
    uint16_t CoreObjectTypeOf(int16_t id) override { return objs.count(id) ? objs[id].type : 0; }
    bool CorePublishingField(int16_t id, std::string* url) override {
        auto it = objs.find(id);
        if (it == objs.end() || !it->second.hasField) return false;
        *url = it->second.field;
        return true;
    }
    void CoreKeepPublishingField(int16_t id, const std::string& url) override {
        objs[id].hasField = true;
        objs[id].field = url;
    }
    ZPErr CoreSitePublishingURL(int16_t id, char* buffer, size_t size) override {
        asked.push_back(id);
        auto it = siteURLs.find(id);
        if (it == siteURLs.end()) return siteError;
        // The core server's answer is kept as the object's field.
        CoreKeepPublishingField(id, it->second);
        snprintf(buffer, size, "%s", it->second.c_str());
        return 0;
    }
    int16_t CoreCurrentObjID() override { return current; }
    const uint8_t* GetSysProfileString(int16_t field) override {
        auto it = profile.find(field);
        return it == profile.end() ? nullptr : reinterpret_cast<const uint8_t*>(it->second.c_str());
    }
    std::string URL(int16_t id, ZPErr* r, size_t size = 4096) {
        std::vector<char> buffer(size, '#');
        *r = GetPublishingURL(buffer.data(), size, id);
        return buffer.data();
    }
};

std::string Counted(const std::string& text) { return std::string(1, char(text.size())) + text; }

// A file in a folder of a site's home-page container, on a desktop.
void SiteTree(Objects& o) {
    o.Add(20, 21, "a b.txt");
    o.Add(21, 22, "docs");
    o.Add(22, 23, "demo", 53);
    o.Add(23, 0, "desktop", 0, 0);
}

TEST(HTTPPublishingURL, TheSitesAddressIsAskedOnceAndKeptBelowIt) {
    Objects o;
    SiteTree(o);
    o.siteURLs[22] = "http://demo.example/";
    ZPErr r = -1;
    EXPECT_EQ(o.URL(20, &r), "http://demo.example/docs/a%20b.txt");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o.asked, (std::vector<int16_t>{22}));
    EXPECT_EQ(o.objs[21].field, "http://demo.example/docs");
    EXPECT_EQ(o.objs[20].field, "http://demo.example/docs/a%20b.txt");
    // The next request finds it at once; the current object stands for -1.
    o.current = 20;
    EXPECT_EQ(o.URL(-1, &r), "http://demo.example/docs/a%20b.txt");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o.asked.size(), 1u);
    // An object beside it finds the folder's address.
    o.Add(24, 21, "c.txt");
    EXPECT_EQ(o.URL(24, &r), "http://demo.example/docs/c.txt");
    EXPECT_EQ(o.asked.size(), 1u);
}

TEST(HTTPPublishingURL, TheCoreServerIsAskedFromTheMarkedLevelDown) {
    Objects o;
    SiteTree(o);
    // The folder's item says it may be asked; the site container above it is not asked.
    o.objs[21].item.flags = 0x1000;
    o.siteURLs[21] = "http://files.demo.example/x";
    o.siteURLs[22] = "http://demo.example/";
    ZPErr r = -1;
    EXPECT_EQ(o.URL(20, &r), "http://files.demo.example/x/a%20b.txt");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o.asked, (std::vector<int16_t>{21}));

    // A refusal tries the level below; a connection error ends the walk.
    Objects p;
    SiteTree(p);
    p.siteURLs[21] = "http://demo.example/docs";
    EXPECT_EQ(p.URL(20, &r), "http://demo.example/docs/a%20b.txt");
    EXPECT_EQ(p.asked, (std::vector<int16_t>{22, 21}));
    Objects q;
    SiteTree(q);
    q.siteError = 7103;
    q.siteURLs[21] = "http://demo.example/docs";
    q.URL(20, &r);
    EXPECT_EQ(r, 1081);
    EXPECT_EQ(q.asked, (std::vector<int16_t>{22}));
    // An object in no site: the core server's empty address.
    Objects none;
    SiteTree(none);
    none.siteURLs[22] = "";
    none.URL(20, &r);
    EXPECT_EQ(r, 1081);
}

TEST(HTTPPublishingURL, AUsersHomePages) {
    Objects o;
    o.Add(30, 31, "me.html");
    o.Add(31, 32, "Home Pages", 15);
    o.Add(32, 0, "desktop", 0, 0);
    o.profile[7013] = Counted("home.example");
    o.profile[7014] = Counted("~demo");
    ZPErr r = -1;
    // Without a Host header the profile's host; with one, the request's.
    EXPECT_EQ(o.URL(30, &r), "http://home.example/~demo/Home%20Pages/me.html");
    EXPECT_EQ(r, 0);
    o.reqHeaders.Set("host", "demo.example");
    o.isSecure = 1;
    EXPECT_EQ(o.URL(30, &r), "https://demo.example/~demo/Home%20Pages/me.html");
    EXPECT_TRUE(o.asked.empty());
    o.profile[7014] = Counted("");
    o.URL(30, &r);
    EXPECT_EQ(r, 1081);
}

TEST(HTTPPublishingURL, Refusals) {
    Objects o;
    SiteTree(o);
    o.siteURLs[22] = "http://demo.example/";
    EXPECT_EQ(o.GetPublishingURL(nullptr, 0, 20), 7001);
    char small[10];
    EXPECT_EQ(o.GetPublishingURL(small, 0, 20), 7001);
    ZPErr r = -1;
    o.current = -1;
    o.URL(-1, &r);
    EXPECT_EQ(r, 1015);
    o.URL(99, &r);
    EXPECT_EQ(r, 1081);
    // A short buffer holds what fits.
    EXPECT_EQ(o.URL(20, &r, 10), "http://de");
    EXPECT_EQ(r, 0);
    // Nine folders of 250 characters: past 2046 characters before the last part.
    Objects deep;
    std::string name(250, 'x');
    for (int16_t id = 40; id < 49; id++) deep.Add(id, int16_t(id + 1), name);
    deep.Add(49, 50, "site", 53);
    deep.siteURLs[49] = "http://demo.example/";
    deep.URL(40, &r);
    EXPECT_EQ(r, 1002);
}

}  // namespace
