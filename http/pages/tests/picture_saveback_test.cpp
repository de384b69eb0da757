// The save-back of converted pictures: where a destination goes (the request's folder, a path of
// this site, never another host), and what the folder holds afterwards over a store that keeps
// a session's marked deletions as the core server does: the old file replaced, refusals that
// change nothing, and failures that leave the old file for every later commit of the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/pages/picture_saveback.h"
#include "http/url_parser.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "zp/zp_mem.h"

namespace {

// The server path bytes as text: "|" before each element.
std::string SavedPathText(const uint8_t* path) {
    std::string text;
    for (size_t at = 0; path[at]; at += path[at] + 2u) text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
    return text;
}

// A logged-in request of /DAV/pic.pcx at demo.example.
void SaveBackRequest(CICHTTP& s) {
    s.isUserLogin = 1;
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    s.pURLParser = std::make_unique<CURLParser>("/DAV/pic.pcx");
}

TEST(PictureSaveBack, DestinationsAreTheRequestsFolderOrAPathOfThisSite) {
    struct Case {
        const char* dest;
        ZPErr code;
        const char* folder;
        const char* name;
    } cases[] = {
        {"x.png", 0, "|DAV", "x.png"},
        {"/Login/Docs/y.png", 0, "|DOCS", "y.png"},
        {"/Images/z.png", 0, "|__WWW|IMAGES", "z.png"},
        {"http://demo.example/Login/Docs/y.png", 0, "|DOCS", "y.png"},
        {"https://DEMO.example/Login/Docs/y.png", 0, "|DOCS", "y.png"},
        {"demo.example/Login/Docs/y.png", 0, "|DOCS", "y.png"},
        {"http://evil.example/Login/Docs/y.png", 1081, "", ""},
        {"https://demo.example.evil.example/Login/y.png", 1081, "", ""},
        {"www.evil.example/x.png", 1081, "", ""},
        {"http://demo.example", 1081, "", ""},
        {"a/b.png", 1081, "", ""},
        {"", 1081, "", ""},
        {"/Login/Docs/", 1081, "", ""},
        {"0123456789012345678901234567890123456789012345678901234567890.png", 1081, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        CICHTTP s;
        SaveBackRequest(s);
        uint8_t folder[4096] = {};
        std::string name;
        ASSERT_EQ(HTTPReadSaveDestination(s, c.dest, folder, sizeof folder, &name), c.code);
        if (c.code) continue;
        EXPECT_EQ(SavedPathText(folder), c.folder);
        EXPECT_EQ(name, c.name);
    }
}

// One folder of the core server as a session sees it: files by name, the session's marked
// deletions (made for good by a commit, taken back by an undo) and what each call did.
class FolderStore : public HTTPPictureStore {
  public:
    struct File {
        std::string data, preview;
        bool marked = false, made = false;
    };
    std::multimap<std::string, File> files;
    bool container = true;
    uint32_t rights = 0x4028;
    ZPErr failNew = 0, failUpload = 0, failConfirm = 0;  // failConfirm: refused at the upload's end
    bool embedded = false, attachment = false;
    std::vector<std::string> calls;
    File* open = nullptr;

    ZPErr OpenFolder(CICHTTP&, const uint8_t* path) override {
        calls.push_back("open " + SavedPathText(path));
        return 0;
    }
    void CloseFolder(CICHTTP&) override { calls.push_back("close"); }
    uint32_t FolderRights(CICHTTP&) override { return rights; }
    bool FolderIsContainer(CICHTTP&) override { return container; }
    ZPErr SessDeleteFiles(CICHTTP&, const char* name) override {
        ZPErr r = 1081;
        for (auto& [n, f] : files)
            if (n == name && !f.marked) {
                f.marked = true;
                r = 0;
            }
        return r;
    }
    ZPErr CommitDeletes(CICHTTP&) override {
        calls.push_back("commit");
        for (auto it = files.begin(); it != files.end();) it = it->second.marked ? files.erase(it) : std::next(it);
        return 0;
    }
    ZPErr UndoDeletes(CICHTTP&) override {
        calls.push_back("undo");
        for (auto& [n, f] : files) f.marked = false;
        return 0;
    }
    ZPErr NewFile(CICHTTP&, const char* name, uint32_t, bool asAttachment, bool asEmbedded) override {
        attachment = asAttachment;
        embedded = asEmbedded;
        if (failNew) return failNew;
        File f;
        f.made = true;
        open = &files.emplace(name, f)->second;
        return 0;
    }
    ZPErr Upload(CICHTTP&, const uint8_t* data, uint64_t length, int16_t fork, bool) override {
        if (!open) return 1005;
        if (fork == 12 && length && failUpload) return failUpload;
        (fork == 12 ? open->data : open->preview).append(reinterpret_cast<const char*>(data), size_t(length));
        return 0;
    }
    ZPErr ConfirmUpload(CICHTTP&) override { return open ? failConfirm : 1005; }
    void CloseUpload(CICHTTP&) override { open = nullptr; }
    // The data of every file of that name the session does not see as deleted.
    std::vector<std::string> Datas(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, f] : files)
            if (n == name && !f.marked) out.push_back(f.data);
        return out;
    }
};

// An 8 x 8 PNG (a preview can be made of it).
std::string SavedPicture() {
    CDIBitmap bm;
    if (!bm.Create(8, 8, kDIBDirect)) return std::string();
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 8; x++) bm.SetRGBA(x, y, uint8_t(x * 30), uint8_t(y * 30), 90, 255);
    uint64_t out = 0;
    if (bm.SaveAs(&out, kImagePNG, 95) != 0) return std::string();
    ZPHandle h = ZPHandle(out);
    std::string bytes(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    return bytes;
}
const std::string kSavedPicture = SavedPicture();

class SaveBackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(kSavedPicture.size(), 8u) << "the fixture picture was not made";
        HTTPSetPictureStore(&store);
    }
    void TearDown() override { HTTPSetPictureStore(nullptr); }
    ZPErr Save(const char* dest, bool* created, bool embed = false) {
        CICHTTP s;
        SaveBackRequest(s);
        return HTTPSavePictureBack(s, dest, embed, kSavedPicture.data(), kSavedPicture.size(), created);
    }
    FolderStore store;
};

TEST_F(SaveBackTest, ReplacesTheFileOfItsNameWithAPreview) {
    store.files.emplace("x.png", FolderStore::File{"old", "", false, false});
    bool created = false;
    ASSERT_EQ(Save("x.png", &created), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(store.Datas("x.png"), std::vector<std::string>{kSavedPicture});
    ASSERT_EQ(store.files.size(), 1u);
    EXPECT_FALSE(store.files.begin()->second.preview.empty()) << "no preview was uploaded";
    EXPECT_FALSE(store.attachment);
    EXPECT_EQ(store.calls.front(), "open |DAV");
    EXPECT_EQ(store.calls.back(), "close");
}

// Refusals store nothing and leave the folder as it was; a failure after the old file was marked
// takes the mark back, so that the session's next commit (a later save-back here) keeps it.
TEST_F(SaveBackTest, AFailedSaveBackLeavesTheOldFileForLaterCommits) {
    struct Case {
        const char* name;
        uint32_t rights;
        ZPErr failNew, failUpload, failConfirm;
        ZPErr code;
        bool created;
    } cases[] = {
        {"without the rights", 0x08, 0, 0, 0, 1030, false},
        {"the file is not made", 0x4028, 1019, 0, 0, 1019, false},
        {"its upload fails", 0x4028, 0, 1019, 0, 1019, true},
        {"its upload is refused at its end", 0x4028, 0, 0, 1019, 1019, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = FolderStore();
        store.files.emplace("x.png", FolderStore::File{"old", "", false, false});
        store.rights = c.rights;
        store.failNew = c.failNew;
        store.failUpload = c.failUpload;
        store.failConfirm = c.failConfirm;
        bool created = !c.created;
        EXPECT_EQ(Save("x.png", &created), c.code);
        EXPECT_EQ(created, c.created);
        auto olds = [&]() {
            const std::vector<std::string> d = store.Datas("x.png");
            return std::count(d.begin(), d.end(), std::string("old"));
        };
        EXPECT_EQ(olds(), 1);
        // A later save-back of the session commits its marked deletions.
        store.failNew = store.failUpload = store.failConfirm = 0;
        store.rights = 0x4028;
        ASSERT_EQ(Save("other.png", &created), 0);
        EXPECT_EQ(olds(), 1) << "a later commit lost the old file";
        EXPECT_EQ(store.Datas("other.png"), std::vector<std::string>{kSavedPicture});
    }
}

// In a message the picture becomes an attachment (embedded for "EmbedDest"); a message needs
// the right to add attachments.
TEST_F(SaveBackTest, InAMessageThePictureIsAttached) {
    store.container = false;
    store.rights = 0x20;
    bool created = false;
    ASSERT_EQ(Save("x.png", &created, true), 0);
    EXPECT_TRUE(store.attachment);
    EXPECT_TRUE(store.embedded);
    EXPECT_EQ(store.Datas("x.png"), std::vector<std::string>{kSavedPicture});
    store = FolderStore();
    store.container = false;
    store.rights = 0x4008;
    EXPECT_EQ(Save("y.png", &created), 1030);
    EXPECT_TRUE(store.files.empty());
}

}  // namespace
