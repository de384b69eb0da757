#include "zp/zp_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "zr_temp_dir.h"

namespace {

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_ / "ZaruVevu.INI";
    }
    void TearDown() override { ZPSetSettingsFilePath(nullptr); }
    void Write(const char* text) {
        FILE* f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
        ZPSetSettingsFilePath(path_.c_str());
    }
    zrtest::TempDir dir_{"zp_settings_"};
    std::string path_;
};

TEST_F(SettingsFile, NoFileGivesTheDefaults) {
    ZPSetSettingsFilePath(path_.c_str()); // not created
    EXPECT_EQ(ZPReadSettingInt("MGSetup", "MaxWorkers", 64), 64);
    EXPECT_EQ(ZPReadSettingInt("MGSetup", "Sleep", -1), -1);
    char buf[80];
    EXPECT_EQ(ZPReadSettingString("MGSetup", "SkipVol", "", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ZPReadSettingString("Console", "Font", "Courier", buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "Courier");
}

TEST_F(SettingsFile, ValuesSectionsAndNumbers) {
    Write("; comment line\n"
          "[MGSetup]\n"
          "MaxWorkers = 12\n"
          "HotLimit=0x20\n"
          "Sleep = -5\n"
          "Tracebacks = on\n"
          "CrashDump = 7 extra\n"
          "Empty =\n"
          "SkipVol = \" Q: \"\r\n"
          "[DEBUG]\n"
          "LinkFailures = 3\n"
          "[ Debug ]\n"
          "Tasks = 4\n"
          "LinkFailures = 9\n"
          "[Console]\n"
          "font = Lucida Console\n");
    struct {
        const char* section;
        const char* key;
        int32_t dflt;
        int32_t want;
    } ints[] = {
        {"MGSetup", "MaxWorkers", 64, 12}, {"mgsetup", "MAXWORKERS", 64, 12}, // names ignore case
        {"MGSetup", "HotLimit", 100, 32},  {"MGSetup", "Sleep", -1, -5},
        {"MGSetup", "Tracebacks", 1, 0}, // not a number: 0, not the default
        {"MGSetup", "CrashDump", 1, 7},    {"MGSetup", "Empty", 5, 5},
        {"MGSetup", "Missing", 77, 77},    {"Nowhere", "MaxWorkers", 3, 3},
        {"Debug", "LinkFailures", 0, 3}, // "DEBUG" and "Debug" are one section
        {"DEBUG", "Tasks", 0, 4},
    };
    for (auto& c : ints)
        EXPECT_EQ(ZPReadSettingInt(c.section, c.key, c.dflt), c.want) << c.section << "/" << c.key;

    char buf[80];
    EXPECT_EQ(ZPReadSettingString("MGSetup", "SkipVol", "", buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, " Q: ");
    EXPECT_EQ(ZPReadSettingString("Console", "Font", "", buf, sizeof buf), 14u);
    EXPECT_STREQ(buf, "Lucida Console");
    EXPECT_EQ(ZPReadSettingString("Console", "Font", "", buf, 7), 6u);
    EXPECT_STREQ(buf, "Lucida");
    EXPECT_EQ(ZPReadSettingString("Console", "Font", "", nullptr, 7), 0u);
}

TEST_F(SettingsFile, EveryReadSeesTheFileAsItIsNow) {
    Write("[MGSetup]\nDEBUG=1\n");
    EXPECT_EQ(ZPReadSettingInt("MGSetup", "DEBUG", 0), 1);
    Write("[MGSetup]\nDEBUG=0\n");
    EXPECT_EQ(ZPReadSettingInt("MGSetup", "DEBUG", 1), 0);
}

TEST_F(SettingsFile, ProgramFolderIsTheDefaultPlace) {
    ZPSetSettingsFilePath(nullptr);
    char path[4096];
    size_t n = ZPGetSettingsFilePath(path, sizeof path);
    ASSERT_GT(n, 0u);
    std::string p(path);
    EXPECT_EQ(p.substr(p.size() - 13), "/ZaruVevu.INI");
    EXPECT_EQ(p[0], '/');
}

TEST_F(SettingsFile, OtherProfileFiles) {
    std::string heap = dir_ / "heap.ini";
    FILE* f = fopen(heap.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("\xEF\xBB\xBF[Debug]\nFillMem=1\n", f);
    fclose(f);
    EXPECT_EQ(ZPReadProfileInt(heap.c_str(), "Debug", "FillMem", -1), 1);
    unlink(heap.c_str());
}

} // namespace
