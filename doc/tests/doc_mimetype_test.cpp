// MIME type of a file from the loaded "MIME Types" list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/cfg_mime.h"
#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "doc/mimetype.h"

namespace {

// Packs four characters into one number, the first in the top byte, so "TEXT" gives 0x54455854.
// The array bound of 5 (four characters and the NUL) makes a literal of another length fail to
// compile, so the trailing space in "PDF " has to be written out.
constexpr uint32_t Code(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

class MIMETypeForFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Setting a null lookup is also how the current one is read; it has to happen before the
        // hook is installed, or TearDown would restore the wrong function.
        savedLookup_ = SetMIMETypeLookup(nullptr);
        InstallMIMETypeHook();
        savedDefault_ = CfgDefaultLoader();
        loader_ = std::make_unique<CISCfgLoader>();
        loader_->MIMETypesDoc = std::make_unique<tCfgMIMEData>();
        // Each line holds MIME type, file type, creator and extension. The quotes keep the space
        // that belongs to "PDF ".
        const std::string doc =
            "text/plain TEXT ttxt .txt\n"
            "image/png PNGf ogle .png\n"
            "application/pdf \"PDF \" CARO .pdf\n"
            "application/x-long LONG ???? .abcdefg\n";
        ASSERT_EQ(1, loader_->MIMETypesDoc->Load(doc.data(), doc.size(), nullptr, 0));
    }
    void TearDown() override {
        // The loader goes first, so the saved default is set last and stands whatever the
        // destructor does.
        loader_.reset();
        CfgSetDefaultLoader(savedDefault_);
        SetMIMETypeLookup(savedLookup_);
    }
    std::unique_ptr<CISCfgLoader> loader_;
    CCfgLoader* savedDefault_ = nullptr;
    MIMETypeLookupFn savedLookup_ = nullptr;
};

}  // namespace

TEST_F(MIMETypeForFile, ExtensionThenTypeAndCreator) {
    struct Case {
        const char* name;
        uint32_t type, creator;
        int32_t rc;
        const char* want;
    } cases[] = {
        {"notes.TXT", 0, 0, 0, "text/plain"},
        {"archive.tar.png", 0, 0, 0, "image/png"},           // from the last dot
        {"x.abcdefg", 0, 0, 0, "application/x-long"},        // 8 characters with the dot
        {"x.abcdefgh", 0, 0, 1081, "untouched"},             // 9: not looked up by extension
        {"x.abcdefgh", Code("PDF "), Code("CARO"), 0, "application/pdf"},
        {"nodot", Code("TEXT"), Code("ttxt"), 0, "text/plain"},
        {"nodot", 0, 0, 1081, "untouched"},
        {"a.unknown", 0, 0, 1081, "untouched"},
    };
    // The buffer is refilled for each case, so "untouched" after 1081 shows that a failed lookup
    // writes nothing.
    for (const auto& c : cases) {
        char out[64] = "untouched";
        EXPECT_EQ(c.rc, GetMIMETypeForFile(c.name, c.type, c.creator, out, sizeof out - 1)) << c.name;
        EXPECT_STREQ(c.want, out) << c.name;
    }
}

TEST_F(MIMETypeForFile, OutputBoundedBySizePlusNul) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    // The size leaves out the NUL: five characters fill out[0] to out[4], the NUL goes to out[5],
    // and out[6] must keep its 'Z'.
    ASSERT_EQ(0, GetMIMETypeForFile("a.pdf", 0, 0, out, 5));
    EXPECT_STREQ("appli", out);
    EXPECT_EQ('Z', out[6]);
}

TEST(MIMETypeForFileNoList, WithoutAListThereIsNoType) {
    MIMETypeLookupFn saved = SetMIMETypeLookup(nullptr);
    InstallMIMETypeHook();
    char out[16] = "untouched";
    EXPECT_EQ(1081, GetMIMETypeForFile("a.txt", 0, 0, out, 15));
    EXPECT_STREQ("untouched", out);
    // The checks above are EXPECTs, so this restore runs even when they fail; a failing ASSERT
    // would return before it.
    SetMIMETypeLookup(saved);
}

TEST_F(MIMETypeForFile, WithoutTheProgramsLookupThereIsNoType) {
    // The list is loaded, but nothing connects this layer to it.
    SetMIMETypeLookup(nullptr);
    char out[16] = "untouched";
    EXPECT_EQ(1081, GetMIMETypeForFile("a.txt", 0, 0, out, 15));
    EXPECT_STREQ("untouched", out);
    // Only the hook changes between the two calls, so the list itself was usable all along.
    InstallMIMETypeHook();
    EXPECT_EQ(0, GetMIMETypeForFile("a.txt", 0, 0, out, 15));
    EXPECT_STREQ("text/plain", out);
}
