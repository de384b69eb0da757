// The entries of a listing chosen by their view kind ("TOOLBAR[n]", "DROPDOWN[n]", "MENU[n]"):
// counted from 0 over the rows of that kind, deleted rows left out by the row's status word.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/ml_data.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"

namespace {

struct Entry {
    const char* name;
    uint8_t viewKind;    // the kind in the view flags (field 51), 0 none
    uint16_t status;     // the row's status word (0x10: deleted)
    uint32_t nameAttrs;  // what a directory entry keeps beside its name (not the status word)
};

class ToolbarItems : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
        s.isUserLogin = 1;
        item = tagtest::Item("Page", 1);
    }
    void TearDown() override {
        s.fCurrent = nullptr;
        if (folder) folder->Release();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    // The current object: a folder listing the entries in order.
    void List(const std::vector<Entry>& entries) {
        folder = new CInetObject(conn, 2, nullptr);
        folder->ObjID = 71;
        folder->fObjType = 2;
        folder->fOwnItem.ObjType = 2;
        folder->fItemStore = new CMessageListData(160, nullptr);
        int32_t index = 0;
        for (const Entry& e : entries) {
            MLItem m = tagtest::Item(e.name, 7);
            m.Index = index++;
            if (e.viewKind) {
                uint8_t flags[2] = {0, uint8_t(e.viewKind << 4)};
                MLItem::SetField(&m, 51, flags, sizeof flags, 122);
            }
            MLItem::SetStatus(&m, e.status);
            m.status = e.nameAttrs;
            folder->StoreItem(&m);
        }
        folder->State.state = kObjReady;
        s.fCurrent = folder;
    }
    std::string Run(const std::string& text) {
        return tagtest::RunText(s, text, LegacyListTagTable, &item, 1);
    }
    CICHTTP s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
    CInetObject* folder = nullptr;
};

// A deleted toolbar entry is passed over; an entry whose other word happens to hold the deleted
// bit (a directory entry's name attributes) is a live entry and is counted.
TEST_F(ToolbarItems, DeletedEntriesAreToldByTheStatusWord) {
    List({
        {"Reply", 3, 0, 0},
        {"Old reply", 3, 0x10, 0},
        {"Menu entry", 5, 0, 0},
        {"Forward", 3, 0, 0x10},
        {"Print", 3, 0x80, 0},
        {"Drop", 4, 0, 0},
    });
    struct Row {
        const char* tag;
        const char* want;
    } rows[] = {
        {"<X-MG-LIST-ITEM TOOLBAR[0] Name>", "Reply"},
        {"<X-MG-LIST-ITEM TOOLBAR[1] Name>", "Forward"},
        {"<X-MG-LIST-ITEM TOOLBAR[2] Name>", "Print"},
        {"<X-MG-LIST-ITEM TOOLBAR[3] Name>", ""},
        {"<X-MG-LIST-ITEM MENU[0] Name>", "Menu entry"},
        {"<X-MG-LIST-ITEM MENU[1] Name>", ""},
        {"<X-MG-LIST-ITEM DROPDOWN[0] Name>", "Drop"},
    };
    for (const Row& r : rows) EXPECT_EQ(Run(r.tag), r.want) << "row: " << r.tag;
}

}  // namespace
