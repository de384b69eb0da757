// The command line, the local settings file, the registry file and the stack budget of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "app/program.h"
#include "image/cdibmp.h"
#include "console_capture.h"
#include "zp/zp_log.h"
#include "zp/zp_mailaddr.h"

namespace {

// One command line with the complete state expected after it. Options that the line does not
// mention must keep their starting values, a depth of 5 and a send buffer of 262144, so a case
// also shows that an option leaves the others alone.
struct LineCase {
    const char* line;
    bool cachingOff;
    const char* bind;  // null: no bind address set
    int depth;
    int sendBuffer;
    // Null means the console text is not checked, not that nothing is printed.
    const char* printed;  // a text the console must show, or null
};

TEST(CommandLine, ParsesTheOptions) {
    // The least obvious rules: -ef without a number sets 0 but -ef -3 keeps 5, and -tcpsnd counts
    // in units of 1024 bytes, so 64 becomes 65536. Unknown options are skipped along with a stray
    // word, and a tab separates as well as a blank. The longest address accepted has 45
    // characters; one more is refused for its length.
    const LineCase cases[] = {
        {"-ip 10.0.0.1", false, "10.0.0.1", 5, 262144, "IP Bind Address set to 10.0.0.1"},
        // IPv6 addresses are kept whole (more than 16 characters).
        {"-ip 2001:db8:1234:5678:9abc:def0:1234:5678", false, "2001:db8:1234:5678:9abc:def0:1234:5678", 5, 262144,
         "IP Bind Address set to 2001:db8:1234:5678:9abc:def0:1234:5678"},
        {"-ip 0000:0000:0000:0000:0000:ffff:192.168.100.200", false, "0000:0000:0000:0000:0000:ffff:192.168.100.200",
         5, 262144, nullptr},
        {"-ip not-an-address", false, nullptr, 5, 262144, "IP Bind Address refused (not an IP address): not-an-address"},
        {"-ip 0000:0000:0000:0000:0000:ffff:192.168.100.200x", false, nullptr, 5, 262144,
         "IP Bind Address refused (more than 45 characters)"},
        {"-ip", false, nullptr, 5, 262144, nullptr},
        {"-ef -3", false, nullptr, 5, 262144, nullptr},
        {"-ef 12", false, nullptr, 12, 262144, nullptr},
        {"-ef", false, nullptr, 0, 262144, nullptr},
        {"-tcpsnd 0", false, nullptr, 5, 0, nullptr},
        {"-tcpsnd 64", false, nullptr, 5, 65536, nullptr},
        {"-tcpsnd 256", false, nullptr, 5, 262144, nullptr},
        {"-dcx -ip 1.2.3.4", true, "1.2.3.4", 5, 262144, "HTTP caching disabled"},
        {"-dc", true, nullptr, 5, 262144, "HTTP caching disabled"},
        {"-x -q word -tcpsnd\t8", false, nullptr, 5, 8192, nullptr},
        {"", false, nullptr, 5, 262144, nullptr},
    };
    for (const LineCase& c : cases) {
        // A new capture and new options for each line, so that neither text nor values from an
        // earlier case can satisfy this one.
        ConsoleCapture console;
        CommandLineOptions o;
        ParseCommandLine(c.line, &o);
        EXPECT_EQ(o.httpCachingDisabled, c.cachingOff) << c.line;
        EXPECT_EQ(o.bindAddressGiven, c.bind != nullptr) << c.line;
        if (c.bind) EXPECT_STREQ(o.bindAddress, c.bind) << c.line;
        EXPECT_EQ(o.tracebackDepth, c.depth) << c.line;
        EXPECT_EQ(o.tcpSendBuffer, c.sendBuffer) << c.line;
        if (c.printed) EXPECT_NE(console.Text().find(c.printed), std::string::npos) << c.line << "\n" << console.Text();
    }
}

// The settings are one record shared by the whole process, so they are reset before and after each
// test. The console member serves twice: it captures the output and its scratch folder holds the
// settings files.
class LocalSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetLocalSettings(); }
    void TearDown() override {
        ResetLocalSettings();
        LogSetDateFormat("");
    }
    void Write(const std::string& name, const std::string& text) {
        // The name may contain a folder, as in config/zaruvevu.cf, so the parent is created first.
        // The temporary stream closes at the end of its statement, which makes the file complete
        // before Read() opens it.
        std::filesystem::create_directories(std::filesystem::path(console.dir().file(name)).parent_path());
        std::ofstream(console.dir().file(name), std::ios::binary) << text;
    }
    ZPErr Read() { return ReadLocalSettingsFrom(console.dir().path().c_str()); }
    ConsoleCapture console;
};

TEST_F(LocalSettingsTest, WithoutAFileEveryValueKeepsItsStart) {
    // 4105 reports that no settings file was found; it is not fatal, and the starting values stay
    // in force.
    EXPECT_EQ(Read(), 4105);
    EXPECT_FALSE(Settings().fileFound);
    // This start of 100 holds only while no file is found. A file that lacks the key sets it to 0,
    // as the next test shows.
    EXPECT_EQ(Settings().cmdStrmBackoffStage1, 100);
    EXPECT_TRUE(Settings().consoleOn);
    EXPECT_FALSE(Settings().loggingOn);
    EXPECT_EQ(Settings().notifyChannelWait, 60);
    EXPECT_EQ(GetImagePixelLimit(), 100000000u);
}

TEST_F(LocalSettingsTest, ValuesAndTheirLimits) {
    Write("zaruvevu.cf",
          "[Config]\n"
          "SET_MaxMGPPipeConns = 3000\n"
          "SET_AttachmentDownloadRequestTimeout = 1\n"
          "SET_WorkerPriority = high\n"
          "SET_HTTPObjectPrefix = objects-prefix-long\n"
          "SET_NumWorkerThreads = 12\n"
          "SET_ListenerResetTime = 2\n"
          "SET_PortBase = 24000\n"
          "SET_NotifyChannelWait = 5\n"
          "SET_InetCli2PacketBurstSize = 8\n"
          "SET_ImagePixelLimit = 4000000\n"
          "[debug]\n"
          "DBG_ICIMAP4 = 0\n"
          "DBG_IMAP4 = 3\n"
          "DropOut = 4000\n");
    EXPECT_EQ(Read(), 0);
    LocalSettings& s = Settings();
    EXPECT_TRUE(s.fileFound);
    EXPECT_EQ(s.cmdStrmBackoffStage1, 0);  // a file without the key
    // 3000 is above the maximum, so the value is cut to 2500 and the console says so, rather than
    // the setting being dropped.
    EXPECT_EQ(s.maxMGPPipeConns, 2500);
    EXPECT_NE(console.Text().find("Configured number of local pipe connections exceeds maximum (2500)"),
              std::string::npos);
    // The field holds seconds, not the file's number: 1 is stored as 7200 here, and the listener
    // reset time of 2 as 120 below.
    EXPECT_EQ(s.attachmentDownloadSeconds, 7200);
    EXPECT_EQ(s.workerPriority, 2);
    // The prefix is cut to its first 9 characters instead of being refused.
    EXPECT_STREQ(s.httpObjectPrefix, "objects-p");
    EXPECT_EQ(s.numWorkerThreads, 12);
    EXPECT_EQ(s.listenerResetSeconds, 120);
    EXPECT_EQ(s.portBase, 24000);
    EXPECT_EQ(s.notifyChannelWait, 5);
    EXPECT_EQ(s.packetBurst, 8);
    EXPECT_EQ(s.imagePixelLimit, 4000000);
    EXPECT_EQ(GetImagePixelLimit(), 4000000u);
    CDIBitmap image;
    // The limit is inclusive: 2000 x 2000 is exactly 4000000 pixels and passes, while 2000 x 2001
    // is 4002000 and fails. Reading the file therefore has to reach the image code as well as the
    // settings record.
    EXPECT_TRUE(image.Create(2000, 2000, kDIBMono));
    EXPECT_FALSE(image.Create(2000, 2001, kDIBMono));
    EXPECT_EQ(gLogModules[kLogIMAP4].level, 3);
    EXPECT_EQ(s.dropOut, 4000);
    EXPECT_EQ(s.dropOutCheck, 50);
}

TEST_F(LocalSettingsTest, ConsoleAndLoggingSwitches) {
    struct Case {
        const char* text;
        bool console, logging;
        // Whether each console line must appear. Switching the console off turns logging on unless
        // the file sets Logging = 0, and in that last case neither line is printed. A negative
        // Console value counts as on.
        bool disabledLine, enabledLine;
    } cases[] = {
        {"[Config]\nConsole = 0\n", false, true, true, true},
        {"[Config]\nConsole = 0\nLogging = 0\n", false, false, false, false},
        {"[Config]\nLogging = 1\n", true, true, false, true},
        {"[Debug]\nDEBUG = 1\n", true, true, false, true},
        {"[Config]\nConsole = -4\n", true, false, false, false},
    };
    for (const Case& c : cases) {
        // Without this reset a switch from the previous case would carry over, since a file
        // changes just the switches it names or implies.
        ResetLocalSettings();
        // Collects the output of this case alone. The settings file still goes to the scratch
        // folder of the fixture's console, which is the folder read below.
        ConsoleCapture local;
        Write("zaruvevu.cf", c.text);
        ASSERT_EQ(ReadLocalSettingsFrom(console.dir().path().c_str()), 0) << c.text;
        EXPECT_EQ(Settings().consoleOn, c.console) << c.text;
        EXPECT_EQ(Settings().loggingOn, c.logging) << c.text;
        std::string text = local.Text();
        EXPECT_EQ(text.find("Console disabled") != std::string::npos, c.disabledLine) << c.text;
        EXPECT_EQ(text.find("Logging enabled") != std::string::npos, c.enabledLine) << c.text;
    }
}

TEST_F(LocalSettingsTest, BadValuesAndOtherPlaces) {
    // The "config" folder is the second place; a value that is not a whole number keeps the
    // default, unknown priorities leave 1, a prefix starting with % is ignored, a wait is kept in range.
    Write("config/zaruvevu.cf",
          "[Config]\nSET_NumWorkerThreads = many\nSET_WorkerPriority = idle\nSET_HTTPObjectPrefix = %x\n"
          "SET_NotifyChannelWait = -9\nSET_InetCli2PacketBurstSize = 12abc\nSET_ImagePixelLimit = -5\n");
    EXPECT_EQ(Read(), 0);
    // The word many has no leading digits, so the default of 64 stays, whereas 12abc below still
    // yields 12.
    EXPECT_EQ(Settings().numWorkerThreads, 64);
    EXPECT_EQ(Settings().workerPriority, 1);
    EXPECT_STREQ(Settings().httpObjectPrefix, "#");
    EXPECT_EQ(Settings().notifyChannelWait, 0);
    EXPECT_EQ(Settings().packetBurst, 12);  // the leading number, as atoi reads it
    // A value of -5 does not lift the limit; the image code keeps the 100000000 it has without a
    // file.
    EXPECT_EQ(GetImagePixelLimit(), 100000000u);  // no limit at or below 0
}

TEST_F(LocalSettingsTest, RestartFileIsReadWhole) {
    std::string id(300, 'm');
    Write("messageid.restart", "<" + id + ">");
    // The result is ignored because there is no settings file here; the restart file is read all
    // the same. The id has 302 characters with its brackets, and the first 255 are kept.
    Read();
    EXPECT_EQ(strlen(Settings().restartMessageID), 255u);
    EXPECT_EQ(Settings().restartMessageID[0], '<');
    // A control character of the id is escaped in the log line.
    gLogModules[kLogInetCfg].level = 1;
    Write("messageid.restart", "<a\x1b[2Jb@x>");
    Read();
    // The stored id keeps the raw control character; the escaping applies just to the log line, so
    // the value stays usable as an id.
    EXPECT_STREQ(Settings().restartMessageID, "<a\x1b[2Jb@x>");
    EXPECT_NE(console.Text().find("Found restart file for message-id: <a\\x1B[2Jb@x>"), std::string::npos)
        << console.Text();
}

TEST(LogHook, LinesUpToTheInetSvcLevel) {
    ConsoleCapture console;
    ZPLogHookProc old = ZPSetLogHook(ProgramLogHook);
    gLogModules[kLogInetSvc].level = 1;
    EXPECT_EQ(ZPLogHook(1, "volume %s mounted", "root"), 1);
    EXPECT_EQ(ZPLogHook(2, "detail %d", 7), 0);
    // A null format prints nothing and asks whether the level is enabled: with the module at 1,
    // level 3 answers 0 and level 0 answers 1.
    EXPECT_EQ(ZPLogHook(3, nullptr), 0);
    EXPECT_EQ(ZPLogHook(0, nullptr), 1);
    // The previous hook goes back before the checks, so later tests do not log through this one.
    ZPSetLogHook(old);
    std::string text = console.Text();
    EXPECT_NE(text.find("ZP: volume root mounted"), std::string::npos) << text;
    EXPECT_EQ(text.find("detail 7"), std::string::npos) << text;
}

TEST(StackBudget, DefaultsGiveTheDocumentedSize) { EXPECT_EQ(StackBudget(20, 10), 5678048u); }

TEST(RegistryFile, ParametersAndDefaults) {
    ConsoleCapture console;  // the program folder is its scratch folder
    ServiceParameters p;
    ReadServiceParameters(&p, kParametersKey);
    EXPECT_EQ(p.keyPath[0], 0);  // no file: the record keeps its content
    EXPECT_EQ(p.options, 4u);
    StoreProgramLocation(kParametersKey);
    char where[4096];
    ASSERT_TRUE(ReadProgramLocation(kParametersKey, where, sizeof where));
    EXPECT_NE(std::string(where).find("app_tests"), std::string::npos);
    // The appended keys carry no section header, so they belong to the section that
    // StoreProgramLocation has just left at the end of the file. Appending before that call would
    // put them outside it.
    std::ofstream(console.dir().file("zaruvevu.reg"), std::ios::app) << "Options = 5\nNTLogLevel = 0x3\nMinStack = bad\n";
    ReadServiceParameters(&p, kParametersKey);
    // The record keeps at most 63 characters of the key, so the expected text is cut the same way.
    EXPECT_STREQ(p.keyPath, std::string(kParametersKey).substr(0, 63).c_str());
    EXPECT_EQ(p.options, 5u);
    // Numbers may be hexadecimal, so 0x3 reads as 3; the unreadable MinStack gives 0 rather than
    // an error.
    EXPECT_EQ(p.ntLogLevel, 3u);
    EXPECT_EQ(p.minStack, 0u);
    p.options = 1;
    // With a null key the write must still land in the section that the next read finds under
    // kParametersKey.
    WriteServiceParameters(&p, nullptr);
    ServiceParameters q;
    ReadServiceParameters(&q, kParametersKey);
    EXPECT_EQ(q.options, 1u);
    ASSERT_TRUE(ReadProgramLocation(kParametersKey, where, sizeof where));  // kept by the write
}

TEST(UnitFile, InstallAndUninstall) {
    ConsoleCapture console;
    // The last argument redirects the unit file to the scratch folder, so the test leaves the
    // system's own services alone.
    ASSERT_EQ(InstallNTService("zaruvevu-test", "Zirodozi Riravove", nullptr, true, console.dir().path().c_str()), 1);
    std::ifstream in(console.dir().file("zaruvevu-test.service"));
    // The extra brackets round the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Type=notify"), std::string::npos);
    // $MAINPID must reach the file unexpanded, because systemd fills in the process id when it
    // runs the reload command.
    EXPECT_NE(text.find("ExecReload=/bin/kill -HUP $MAINPID"), std::string::npos);
    EXPECT_NE(console.Text().find("NT Service installed."), std::string::npos);
    EXPECT_EQ(UninstallNTService("zaruvevu-test", console.dir().path().c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(console.dir().file("zaruvevu-test.service")));
    // The file is already gone, so a second removal reports 0 instead of success.
    EXPECT_EQ(UninstallNTService("zaruvevu-test", console.dir().path().c_str()), 0);
}

}  // namespace
