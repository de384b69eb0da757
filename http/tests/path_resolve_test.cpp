// The path resolver over a scripted tree of core-server objects: elements found by item id, by
// message id, by place in the listing, by name and by calendar resource name; whole paths opened
// container by container with every object let go again, the refusals (1081, 1015) and the
// outputs reset on failure.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"

namespace {

struct Node {
    std::string name;
    uint32_t sysID = 0, msgID = 0, siteID = 0;
    std::string ics;            // field 1165
    std::vector<int> children;  // node numbers
    uint16_t form = 0;          // the entry's form (field 8121 of its row)
};

// ObjIDs of open objects are 100 plus the node number.
class Tree : public CICHTTP {
  public:
    std::vector<Node> nodes;
    std::vector<int> stack;  // open nodes, the current one last
    int opens = 0, closes = 0, yields = 0;
    size_t listPos = 0;
    MLItem item;

    int Add(int parent, const std::string& name, uint32_t sysID = 0, uint32_t msgID = 0, uint32_t siteID = 0,
            const std::string& ics = "") {
        nodes.push_back(Node{name, sysID, msgID, siteID, ics, {}});
        int n = int(nodes.size()) - 1;
        if (parent >= 0) nodes[size_t(parent)].children.push_back(n);
        return n;
    }
    int Current() const { return stack.empty() ? -1 : stack.back(); }
    int16_t CoreCurrentObjID() override { return stack.empty() ? -1 : int16_t(100 + stack.back()); }
    bool CoreFindByName(const char* name, int16_t* objID, int32_t* index, uint32_t, bool) override {
        int c = Current();
        if (c < 0) return false;
        const std::vector<int>& kids = nodes[size_t(c)].children;
        for (size_t i = 0; i < kids.size(); i++)
            if (strcasecmp(nodes[size_t(kids[i])].name.c_str(), name) == 0) {
                *objID = int16_t(100 + c);
                *index = int32_t(i);
                return true;
            }
        return false;
    }
    bool CoreFindByIDs(int16_t* objID, int32_t* index, int32_t, uint32_t, uint32_t siteID, uint32_t msgID,
                       uint32_t sysID, uint32_t, uint32_t, bool) override {
        int c = Current();
        if (c < 0) return false;
        const std::vector<int>& kids = nodes[size_t(c)].children;
        for (size_t i = 0; i < kids.size(); i++) {
            const Node& n = nodes[size_t(kids[i])];
            if ((sysID && n.sysID == sysID) || (msgID && n.msgID == msgID && n.siteID == siteID)) {
                *objID = int16_t(100 + c);
                *index = int32_t(i);
                return true;
            }
        }
        return false;
    }
    bool CoreFindOpenObject(int16_t* objID, int16_t parent, int32_t index) override {
        int p = parent - 100;
        if (p < 0 || size_t(p) >= nodes.size() || index < 0 || size_t(index) >= nodes[size_t(p)].children.size())
            return false;
        int child = nodes[size_t(p)].children[size_t(index)];
        for (int s : stack)
            if (s == child) {
                *objID = int16_t(100 + child);
                return true;
            }
        return false;
    }
    ZPErr CoreOpenEntry(int16_t objID, int32_t index) override {
        int p = objID - 100;
        if (p < 0 || size_t(p) >= nodes.size()) return 1005;
        if (index == -1) {
            stack.push_back(p);
            return 0;
        }
        if (size_t(index) >= nodes[size_t(p)].children.size()) return 1081;
        opens++;
        stack.push_back(nodes[size_t(p)].children[size_t(index)]);
        listPos = 0;
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    ZPErr CoreCloseObject(int32_t) override {
        if (stack.empty()) return 1015;
        closes++;
        stack.pop_back();
        return 0;
    }
    ZPErr CoreCloseParent(int32_t) override {
        if (stack.size() < 2) return 1015;
        closes++;
        stack.erase(stack.end() - 2);
        return 0;
    }
    ZPErr CoreGetDeletedItems() override { return 0; }
    ZPErr CoreYield() override {
        yields++;
        return 0;
    }
    int32_t CoreListEntry(bool first, bool, MLItem** out) override {
        if (first) listPos = 0;
        int c = Current();
        if (c < 0 || listPos >= nodes[size_t(c)].children.size()) return 3;
        const Node& n = nodes[size_t(nodes[size_t(c)].children[listPos])];
        MLItem::Clear(&item);
        item.Index = int32_t(listPos);
        item.name[0] = uint8_t(n.name.size());
        memcpy(item.name + 1, n.name.data(), n.name.size());
        if (!n.ics.empty()) MLItem::SetField(&item, 1165, n.ics.data(), n.ics.size(), 0);
        listPos++;
        *out = &item;
        return 0;
    }
    // A row of the current listing, its form as a field as the core server sends it.
    MLItem row;
    MLItem* CoreListItemAt(int32_t at) override {
        int c = Current();
        if (c < 0 || at < 0 || size_t(at) >= nodes[size_t(c)].children.size()) return nullptr;
        const Node& n = nodes[size_t(nodes[size_t(c)].children[size_t(at)])];
        MLItem::Clear(&row);
        row.Index = at;
        row.name[0] = uint8_t(n.name.size());
        memcpy(row.name + 1, n.name.data(), n.name.size());
        if (n.form) MLItem::SetFieldLong(&row, 8121, n.form);
        return &row;
    }
};

// A site folder with a folder two levels deep, a file found by its ids, and a calendar.
struct Site {
    Tree t;
    int root, docs, sub, guide, deep, cal;
    Site() {
        root = t.Add(-1, "site");
        docs = t.Add(root, "docs");
        guide = t.Add(docs, "guide.txt", 0x1F, 0x50E2, 0x1092);
        sub = t.Add(docs, "sub");
        deep = t.Add(sub, "deep.txt", 0x2A);
        cal = t.Add(root, "Calendar");
        t.Add(cal, "Standup", 0x40, 0, 0, "standup-1.ics");
        t.Add(cal, "Review", 0x41, 0, 0, "Review-2.ics");
        t.stack.push_back(root);
        t.settings.urlSpaceVersion = 2;
    }
};

TEST(HTTPPathResolve, OneElementByEachOfItsForms) {
    SetObjIDServerSiteSource([]() -> uint32_t { return 0x1092; });
    struct Case {
        const char* element;
        bool ok;
        int16_t objID;  // 100 + the container's node, or -1
        int32_t index;
        int16_t attIdx;
        size_t endAt;  // characters of the element consumed
    } cases[] = {
        {"I0000001F", true, 101, 0, -1, 9},
        {"i0000001f", false, -1, -1, -1, 0},           // "i" is no item-id form, and no name
        {"I0000001F/rest", true, 101, 0, -1, 9},
        {"000050E2-00001092", true, 101, 0, -1, 17},
        {"S000050E2", true, 101, 0, -1, 9},            // this server's own site
        {"I0000001F.3", true, 101, 0, 3, 11},
        {"00000000-00000000.4", true, -1, -1, 4, 19},  // an index alone resolves at once
        {"__OPENNDX1", true, 101, 1, -1, 10},
        {"__openndx1.2", true, 101, 1, 2, 12},
        {"__OPENNDX", false, -1, -1, -1, 0},
        {"sub", true, 101, 1, -1, 3},
        {"SUB/deep.txt", true, 101, 1, -1, 3},
        {"I0000001Fjunk", false, -1, -1, -1, 0},       // ids that run into more text name nothing
        {"I000000000000000000000000000001", false, -1, -1, -1, 0},
        {"I00000099", false, -1, -1, -1, 0},
        {"", false, -1, -1, -1, 0},
        {"/", false, -1, -1, -1, 0},
    };
    for (const Case& c : cases) {
        Site s;
        s.t.stack.push_back(s.docs);
        int16_t objID = 7, att = 7;
        int32_t index = 7;
        const char* end = nullptr;
        bool ok = s.t.ResolvePathObject(c.element, &objID, &index, &att, &end, 0, true);
        EXPECT_EQ(ok, c.ok) << c.element;
        EXPECT_EQ(objID, c.objID) << c.element;
        EXPECT_EQ(index, c.index) << c.element;
        EXPECT_EQ(att, c.attIdx) << c.element;
        EXPECT_EQ(size_t(end - c.element), c.endAt) << c.element;
    }
    // The old URL space names the place "OpenIndex".
    Site old;
    old.t.settings.urlSpaceVersion = 1;
    old.t.stack.push_back(old.docs);
    int16_t objID = -1, att = -1;
    int32_t index = -1;
    EXPECT_TRUE(old.t.ResolvePathObject("openindex1", &objID, &index, &att, nullptr, 0, true));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(old.t.ResolvePathObject("__OPENNDX1", &objID, &index, &att, nullptr, 0, true));
    SetObjIDServerSiteSource(nullptr);
}

TEST(HTTPPathResolve, CalendarNamesAreFoundByTheirResourceNameExactly) {
    struct Case {
        const char* element;
        bool ok;
        int32_t index;
    } cases[] = {
        {"standup-1.ics", true, 0},
        {"Standup-1.ics", false, -1},  // letters compared as they are
        {"Review-2.ics", true, 1},     // the name itself is an entry's resource name ...
        {"Review", true, 1},           // ... and a name is a name
        {"other.ics", false, -1},
        {"standup-1.vcf", false, -1},  // a contact's name is another field
    };
    for (const Case& c : cases) {
        Site s;
        s.t.stack.push_back(s.cal);
        int16_t objID = -1, att = -1;
        int32_t index = -1;
        bool ok = s.t.ResolvePathObject(c.element, &objID, &index, &att, nullptr, 0, true);
        EXPECT_EQ(ok, c.ok) << c.element;
        EXPECT_EQ(index, c.index) << c.element;
        EXPECT_EQ(objID, ok ? 100 + s.cal : -1) << c.element;
    }
}

// The href a listing gives an entry without a stored resource name (its name and the extension
// of its kind) finds that entry again; a name with an extension that is no such href finds nothing.
TEST(HTTPPathResolve, AListedHrefFindsItsEntry) {
    Tree t;
    const int book = t.Add(-1, "Contacts"), cal = t.Add(-1, "Calendar");
    for (auto [name, form] : {std::pair<const char*, uint16_t>{"Erin Example", 105}, {"Alice Wonder", 0},
                              {"Demo friends", 106}})
        t.nodes[size_t(t.Add(book, name))].form = form;
    t.nodes[size_t(t.Add(cal, "Planning"))].form = 161;
    t.nodes[size_t(t.Add(cal, "Chores"))].form = 163;
    t.nodes[size_t(t.Add(cal, "Notes"))].form = 0;
    struct Case {
        int folder;
        const char* element;
        int32_t index;  // -1: not found
    } cases[] = {
        {book, "Erin Example.vcf", 0},
        {book, "erin example.VCF", 0},  // the name in any case, as names are found
        {book, "Alice Wonder.vcf", -1},  // no contact: its href has no extension
        {book, "Demo friends.vcf", -1},  // nor a group's
        {book, "Erin Example.ics", -1},  // an extension of the other kind
        {cal, "Planning.ics", 0},
        {cal, "Chores.ics", 1},
        {cal, "Notes.ics", -1},
        {cal, "Planning.vcf", -1},
        {cal, ".ics", -1},
    };
    for (const Case& c : cases) {
        t.stack = {c.folder};
        int16_t objID = -1, att = -1;
        int32_t index = -1;
        const bool ok = t.ResolvePathObject(c.element, &objID, &index, &att, nullptr, 0, true);
        EXPECT_EQ(ok, c.index >= 0) << c.element;
        EXPECT_EQ(index, c.index) << c.element;
        EXPECT_EQ(objID, ok ? 100 + c.folder : -1) << c.element;
    }
}

TEST(HTTPPathResolve, ALongListingYieldsEveryThousandEntries) {
    Tree t;
    int cal = t.Add(-1, "Calendar");
    for (int i = 0; i < 2500; i++) t.Add(cal, "e" + std::to_string(i), 0, 0, 0, "uid-" + std::to_string(i) + ".ics");
    t.stack.push_back(cal);
    int16_t objID = -1, att = -1;
    int32_t index = -1;
    ASSERT_TRUE(t.ResolvePathObject("uid-2400.ics", &objID, &index, &att, nullptr, 0, true));
    EXPECT_EQ(index, 2400);
    EXPECT_EQ(t.yields, 2);
}

TEST(HTTPPathResolve, APathOpensEachContainerAndLetsThemGo) {
    SetObjIDServerSiteSource([]() -> uint32_t { return 0x1092; });
    struct Case {
        const char* path;
        uint32_t flags;
        ZPErr result;
        int16_t objID;
        int32_t index;
        int16_t attIdx;
        int opens;
    } cases[] = {
        {"/docs/sub/deep.txt", 0, 0, 103, 0, -1, 2},
        {"/Login/docs/sub/I0000002A", 0, 0, 103, 0, -1, 2},
        {"https://demo.example/docs/sub/deep.txt", 0, 0, 103, 0, -1, 2},
        {"http://demo.example:8080/Login/docs/__OPENNDX1/deep.txt", 0, 0, 103, 0, -1, 2},
        {"/docs/guide.txt", 0, 0, 101, 0, -1, 1},
        {"/docs/", 0, 0, 100, 0, -1, 0},
        {"docs/I0000001F.2/ignored", 0, 0, 101, 0, 2, 1},  // an index ends the walk
        {"/docs/nothing/deep.txt", 0, 1081, -1, -1, -1, 1},
        {"/docs/sub/nothing", 0, 1081, -1, -1, -1, 2},
        {"/docs/%2e%2e/guide.txt", 0, 1081, -1, -1, -1, 1},
        {"/../docs/guide.txt", 0, 1081, -1, -1, -1, 0},
        {"", 0, 0, -1, -1, -1, 0},
    };
    for (const Case& c : cases) {
        Site s;
        int16_t objID = 7, att = 7;
        int32_t index = 7;
        ZPErr r = s.t.ResolveURLPath(c.path, &objID, &index, &att, true, c.flags);
        EXPECT_EQ(r, c.result) << c.path;
        EXPECT_EQ(objID, c.objID) << c.path;
        EXPECT_EQ(index, c.index) << c.path;
        EXPECT_EQ(att, c.attIdx) << c.path;
        EXPECT_EQ(s.t.opens, c.opens) << c.path;
        // Whatever the walk opened is let go: only the starting folder stays.
        EXPECT_EQ(s.t.stack, std::vector<int>{s.root}) << c.path;
    }
    int16_t objID = -1, att = -1;
    int32_t index = -1;
    Site s;
    EXPECT_EQ(s.t.ResolveURLPath(nullptr, &objID, &index, &att, true, 0), 1081);
    SetObjIDServerSiteSource(nullptr);
}

TEST(HTTPPathResolve, WithoutOpeningAContainerOnTheWayIsRefused) {
    Site s;
    int16_t objID = 7, att = 7;
    int32_t index = 7;
    EXPECT_EQ(s.t.ResolveURLPath("/docs/sub/deep.txt", &objID, &index, &att, false, 0), 1015);
    EXPECT_EQ(objID, -1);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(att, -1);
    EXPECT_EQ(s.t.opens, 0);
    // The last element needs no open.
    EXPECT_EQ(s.t.ResolveURLPath("/docs", &objID, &index, &att, false, 0), 0);
    EXPECT_EQ(objID, 100 + s.root);
    EXPECT_EQ(index, 0);
    // A container open already is shared, not opened again.
    s.t.stack.push_back(s.docs);
    s.t.stack.push_back(s.root);
    EXPECT_EQ(s.t.ResolveURLPath("/docs/guide.txt", &objID, &index, &att, false, 0), 0);
    EXPECT_EQ(objID, 100 + s.docs);
    EXPECT_EQ(s.t.opens, 0);
}

TEST(HTTPPathResolve, TheLastContainerStaysOpenWhenAsked) {
    Site s;
    int16_t objID = -1, att = -1;
    int32_t index = -1, left = -1;
    ASSERT_EQ(s.t.ResolveURLPath("docs/sub/deep.txt", &objID, &index, &att, true,
                                 CICHTTP::kResolveNoLastElement | CICHTTP::kResolveKeepOpen, &left),
              0);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(s.t.stack, (std::vector<int>{s.root, s.sub}));
    EXPECT_EQ(s.t.closes, 1);  // "docs", once "sub" was open
    // A failure keeps nothing open.
    Site f;
    EXPECT_EQ(f.t.ResolveURLPath("docs/sub/none/x", &objID, &index, &att, true, CICHTTP::kResolveKeepOpen, &left), 1081);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(f.t.stack, std::vector<int>{f.root});
}

TEST(HTTPPathResolve, TwoHundredSegmentsEndAtTheFirstMissingOne) {
    Site s;
    std::string path;
    for (int i = 0; i < 200; i++) path += "/docs";
    int16_t objID = -1, att = -1;
    int32_t index = -1;
    EXPECT_EQ(s.t.ResolveURLPath(path.c_str(), &objID, &index, &att, true, 0), 1081);
    EXPECT_EQ(s.t.opens, 1);
    EXPECT_EQ(s.t.stack, std::vector<int>{s.root});
}

}  // namespace
