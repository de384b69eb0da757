// Explorer views on the scripted peer: sorted nodes with equal names in row order, expansion along
// "#hex" and "@n" path elements (the entries opened through the peer), entries that move with
// their subtree when renamed, paths naming missing entries, collapse with an empty path, and the
// pre-order walk of the navigation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_explorer.h"
#include "inetcli/inet_object.h"
#include "inet_hook_session.h"
#include "mgp_conn_fake.h"

namespace {

MLItem Folder(int32_t index, const char* name, uint32_t itemID = 0, uint8_t type = 2) {
    MLItem m;
    m.Index = index;
    m.ObjType = type;
    m.typeBlock[0] = type;
    m.name[0] = uint8_t(strlen(name));
    memcpy(m.name + 1, name, strlen(name));
    if (itemID) MLItem::SetFieldLong(&m, 40, int32_t(itemID));
    return m;
}

std::string Name(const MLItem* m) { return std::string(reinterpret_cast<const char*>(m->name + 1), m->name[0]); }

std::vector<uint8_t> Path(std::initializer_list<const char*> elements) {
    std::vector<uint8_t> p;
    for (const char* e : elements) {
        p.push_back(uint8_t(strlen(e)));
        p.insert(p.end(), e, e + strlen(e));
        p.push_back(0);
    }
    p.push_back(0);
    return p;
}

class ExplorerTest : public PeerSessionTest {
protected:
    void SetUp() override {
        PeerSessionTest::SetUp();
        session.SetConnection(c);
        root = new CInetObject(c, 2, nullptr);
        root->ObjID = 71;
        root->fObjType = 2;
        root->fOwnItem.ObjType = 2;
        root->fItemStore = new CMessageListData(160, nullptr);
        MLItem rows[] = {Folder(0, "beta", 0x1A), Folder(1, "Alpha"), Folder(2, "note", 0, 4), Folder(3, "alpha"),
                         Folder(4, "gamma")};
        for (auto& r : rows) root->StoreItem(&r);
        root->State.state = kObjReady;
        session.fCurrent = root;
        // Objects the peer opens get their listings here, as the server's fill would bring them.
        session.afterStep = [this]() {
            for (auto& [id, rows] : listings) {
                CInetObject* o = c->FindInetObject(id);
                if (!o || filled.count(o)) continue;
                filled[o] = true;
                if (!o->fItemStore) o->fItemStore = new CMessageListData(160, nullptr);
                for (auto& r : rows) o->StoreItem(&r);
                o->State.state = kObjReady;
                o->TellListenersFill();
            }
        };
    }
    void TearDown() override {
        session.fCurrent = nullptr;
        root->Release();
        session.Logout(0, 0);
        PeerSessionTest::TearDown();
    }
    static std::vector<uint8_t> OpenReply(int objID) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        r[2] = 2;
        ZPStore16(r.data() + 4, uint16_t(objID));
        return r;
    }
    std::vector<int32_t> Rows(CInetExplorer* e) {
        std::vector<int32_t> rows;
        for (int32_t i = 0; i < e->NodeCount(); i++) rows.push_back(e->GetNodeRow(i));
        return rows;
    }
    // Names handed out by the navigation walk, each with its level and node state.
    std::vector<std::string> Walk() {
        std::vector<std::string> out;
        MLItem* item = nullptr;
        int32_t r = session.GetFirstMLItemPtr(&item, 1, nullptr);
        while (r == 0) {
            int32_t v = MLItem::GetFieldLong(item, 35);
            out.push_back(Name(item) + "/" + std::to_string(v >> 16) + "/" + std::to_string(v & 0xFFFF));
            r = session.GetNextMLItemPtr(&item, 1, nullptr);
        }
        EXPECT_EQ(r, 3);
        return out;
    }
    HookSession session;
    CInetObject* root = nullptr;
    std::map<int16_t, std::vector<MLItem>> listings;
    std::map<CInetObject*, bool> filled;
};

TEST_F(ExplorerTest, NodesSortOnNamesWithEqualNamesInRowOrder) {
    ASSERT_EQ(session.OpenExplorerView(nullptr, -1), 0);
    CInetExplorer* e = session.RootExplorer();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->Filled());
    EXPECT_EQ(Rows(e), (std::vector<int32_t>{1, 3, 0, 4}));  // the message is no container
    // A descending key reverses the values and the order of the equal ones.
    DeleteExplorerRoot(root);
    session.fViewFilter.ShowFlags |= ViewFilter::kRowMapView;
    session.fViewFilter.ShowFlags &= uint16_t(~ViewFilter::kAscending);
    session.fViewFilter.SortColumn = kColumnNameAndObjType;
    ASSERT_EQ(session.OpenExplorerView(nullptr, -1), 0);
    EXPECT_EQ(Rows(session.RootExplorer()), (std::vector<int32_t>{4, 0, 3, 1}));
    session.fViewFilter.Reset();
}

TEST_F(ExplorerTest, PathExpandsAlongItemIDAndIndexElements) {
    listings[81] = {Folder(0, "b0"), Folder(1, "b1"), Folder(2, "b2"), Folder(3, "b3")};
    listings[82] = {Folder(0, "deep")};
    s->Reply(7, OpenReply(81));
    s->Reply(7, OpenReply(82));
    auto path = Path({"#1A", "@3"});
    ASSERT_EQ(session.OpenExplorerPath(path.data(), nullptr, -1), 0);
    EXPECT_EQ(s->Count(7), 2);
    EXPECT_EQ(session.GetInetObject(-1), root);  // the opens were handed to the explorers
    CInetExplorer* e = session.RootExplorer();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->NodeState(0, 0, false), CInetExplorerNode::kExpanded);  // "beta", item id 0x1A
    CInetExplorer* beta = e->GetNode(e->FindNode(0))->child;
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->Object()->ObjID, 81);
    EXPECT_EQ(beta->NodeState(3, 0, false), CInetExplorerNode::kExpanded);
    // The walk: pre-order, each entry with its level and state; branches follow their node.
    session.fViewFilter.ShowFlags |= ViewFilter::kLinkKinds;
    EXPECT_EQ(Walk(), (std::vector<std::string>{"Alpha/1/1", "alpha/1/1", "beta/1/2", "b0/2/1", "b1/2/1", "b2/2/1",
                                                "b3/2/2", "deep/3/1", "gamma/1/1"}));
    session.fViewFilter.Reset();
    // A path element naming nothing, or an Index without a node, gives 1081.
    auto missing = Path({"nothere"});
    EXPECT_EQ(session.OpenExplorerPath(missing.data(), nullptr, -1), 1081);
    auto noNode = Path({"@2"});  // the message: no node
    EXPECT_EQ(session.OpenExplorerPath(noNode.data(), nullptr, -1), 1081);
    auto deeper = Path({"#1A", "@9"});
    EXPECT_EQ(session.OpenExplorerPath(deeper.data(), nullptr, -1), 1081);
    EXPECT_EQ(s->Count(7), 2);  // nothing more opened
}

TEST_F(ExplorerTest, RenamedEntryMovesWithItsSubtree) {
    listings[81] = {Folder(0, "inside")};
    s->Reply(7, OpenReply(81));
    auto path = Path({"beta"});
    ASSERT_EQ(session.OpenExplorerPath(path.data(), nullptr, -1), 0);
    CInetExplorer* e = session.RootExplorer();
    ASSERT_EQ(Rows(e), (std::vector<int32_t>{1, 3, 0, 4}));
    CInetExplorer* child = e->GetNode(2)->child;
    ASSERT_NE(child, nullptr);
    MLItem renamed = Folder(0, "zeta", 0x1A);
    root->StoreListItem(&renamed, true, nullptr, 0);
    EXPECT_EQ(Rows(e), (std::vector<int32_t>{1, 3, 4, 0}));
    EXPECT_EQ(e->GetNode(3)->child, child);
    EXPECT_EQ(e->GetNode(3)->state, CInetExplorerNode::kExpanded);
    // A row that stops being a container loses its node; a new folder gets one at its place.
    MLItem nowMessage = Folder(4, "gamma", 0, 4), added = Folder(5, "b");
    root->StoreListItem(&nowMessage, true, nullptr, 4);
    root->StoreListItem(&added, false, nullptr, 5);
    EXPECT_EQ(Rows(e), (std::vector<int32_t>{1, 3, 5, 0}));
}

TEST_F(ExplorerTest, EmptyPathsCollapseAndExpandTheRoot) {
    listings[81] = {Folder(0, "inside")};
    s->Reply(7, OpenReply(81));
    auto path = Path({"#1A"});
    ASSERT_EQ(session.OpenExplorerPath(path.data(), nullptr, -1), 0);
    CInetExplorer* e = session.RootExplorer();
    CInetExplorer* child = e->GetNode(e->FindNode(0))->child;
    ASSERT_TRUE(child->Shared());
    int32_t refs = child->Object()->RefCount;
    auto empty = Path({});
    ASSERT_EQ(session.CloseExplorerPath(empty.data(), 0), 0);
    EXPECT_EQ(root->ExplorerRoot->state, CInetExplorerNode::kCollapsed);
    // The branch gave its reference on the object back (the explorer may have gone with it).
    CInetExplorer* after = e->GetNode(e->FindNode(0))->child;
    EXPECT_TRUE(!after || !after->Shared());
    CInetObject* obj = c->FindInetObject(81);
    EXPECT_LT(obj ? obj->RefCount : 0, refs);
    ASSERT_EQ(session.OpenExplorerPath(nullptr, nullptr, -1), 0);
    EXPECT_EQ(root->ExplorerRoot->state, CInetExplorerNode::kExpanded);
}

TEST_F(ExplorerTest, ContainerWithoutSubContainersShowsAnEmptyNode) {
    listings[81] = {Folder(0, "just a message", 0, 4)};
    s->Reply(7, OpenReply(81));
    auto path = Path({"gamma"});
    ASSERT_EQ(session.OpenExplorerPath(path.data(), nullptr, -1), 0);
    CInetExplorer* e = session.RootExplorer();
    int32_t at = e->FindNode(4);
    CInetExplorer* child = e->GetNode(at)->child;
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->NodeCount(), 0);
    EXPECT_EQ(e->GetNode(at)->state, CInetExplorerNode::kEmpty);
    // A folder appearing in it raises the node to collapsed.
    MLItem sub = Folder(1, "sub");
    child->Object()->StoreListItem(&sub, false, nullptr, 1);
    EXPECT_EQ(child->NodeCount(), 1);
    EXPECT_EQ(e->GetNode(at)->state, CInetExplorerNode::kCollapsed);
}

}  // namespace
