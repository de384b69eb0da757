#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <string>

#include "log_test_util.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_task.h"

namespace {

time_t gNow = 0;
time_t FixedClock() { return gNow; }

time_t Local(int y, int mo, int d, int h = 10, int mi = 0, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

// The loaded configuration as the SMTP log reads it: a table of the fields the test sets.
class TableConfig : public ZPConfigSource {
public:
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = shorts.find({form, field});
        if (it == shorts.end()) return false;
        *value = it->second;
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = strings.find({form, field});
        if (it == strings.end()) return false;
        if (size == 0) return true;
        size_t n = std::min(it->second.size(), size - 1);
        memcpy(buf, it->second.data(), n);
        buf[n] = 0;
        return true;
    }
    std::map<std::pair<int, int>, int16_t> shorts;
    std::map<std::pair<int, int>, std::string> strings;
};

class SMTPLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SMTPLogClose();
        SyslogClose();
        ZPSetConfigSource(&cfg_);
        ZPConsoleLogClose();
        ZPSetProgramFolder(dir_.folder().c_str());
        ZPConsoleLogResetRun();
        ZPConsoleLogOpen(nullptr, false);  // the console messages land here
        SMTPLogSetClock(FixedClock);
        LogSetDateFormat("%Y-%m-%d %H:%M:%S");
    }
    void TearDown() override {
        SMTPLogClose();
        SyslogClose();
        ZPSetConfigSource(nullptr);
        SMTPLogConfigure();  // back to the defaults: off
        SMTPLogSetClock(nullptr);
        LogSetDateFormat("");
        ZPConsoleLogClose();
    }
    void Configure(int setting, const char* dest = nullptr, const char* file = nullptr, const char* archive = nullptr) {
        cfg_.shorts[{81, 1544}] = int16_t(setting);
        if (dest) cfg_.strings[{81, 1545}] = dest;
        if (file) cfg_.strings[{81, 1546}] = file;
        if (archive) cfg_.strings[{81, 1547}] = archive;
        SMTPLogConfigure();
    }
    void At(time_t t, const char* text) {
        gNow = t;
        SMTPLog(0, true, kSMTPLogReceive, text);
    }
    std::string F(const std::string& name) { return logtest::ReadFile(dir_.file(name)); }
    int Count(const std::string& s, const std::string& what) {
        int n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
        return n;
    }
    logtest::TempDir dir_;
    TableConfig cfg_;
};

int64_t gSmtpTaskNo = 0;

// A line received by the server in a task carries the task's number in its prefix.
TEST_F(SMTPLogTest, LineFormat) {
    Configure(1);
    gNow = Local(2024, 3, 1, 9, 5, 7);
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(65536,
                                     [](ZPTaskID self) {
                                         gSmtpTaskNo = ZPTaskNumber(self);
                                         LogTaskID id = LogTaskID(self.value);
                                         SMTPLog(id, true, kSMTPLogReceive, "EHLO example");
                                         SMTPLog(0, false, kSMTPLogSend, "MAIL FROM:<a@b>");
                                         SMTPLog(id, true, kSMTPLogID, "id");
                                         SMTPLog(id, true, 7, "sub");
                                     },
                                     nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    ASSERT_GT(gSmtpTaskNo, 0);
    std::string n = std::to_string(gSmtpTaskNo);
    std::string s = F("smtp.log");
    std::regex re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Server-)" + n + R"(: Rcv: EHLO example\n)"
                  R"(\[[^\]]+\] Client: Snd: MAIL FROM:<a@b>\n)"
                  R"(\[[^\]]+\] Server-)" + n + R"(:  ID: id\n)"
                  R"(\[[^\]]+\] Server-)" + n + R"(: Sub: sub\n)");
    EXPECT_TRUE(std::regex_match(s, re)) << s;
}

TEST_F(SMTPLogTest, OffWritesNothing) {
    Configure(0);
    At(Local(2024, 3, 1), "nothing");
    EXPECT_FALSE(logtest::Exists(dir_.file("smtp.log")));
}

TEST_F(SMTPLogTest, DailyRotation) {
    Configure(1);
    At(Local(2024, 3, 1, 10), "first");
    At(Local(2024, 3, 1, 23, 59, 59), "second");
    EXPECT_FALSE(logtest::Exists(dir_.file("smtp-20240301.log")));
    At(Local(2024, 3, 2, 0, 0, 1), "third");
    EXPECT_EQ(Count(F("smtp-20240301.log"), "Rcv: "), 2);
    EXPECT_NE(F("smtp-20240301.log").find("Rcv: second"), std::string::npos);
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 1);
    EXPECT_NE(F("smtp.log").find("Rcv: third"), std::string::npos);
    // The same day of a later month is another day too.
    At(Local(2024, 4, 2, 8), "april");
    EXPECT_NE(F("smtp-20240302.log").find("Rcv: third"), std::string::npos);
    EXPECT_NE(F("smtp.log").find("Rcv: april"), std::string::npos);
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 1);
}

TEST_F(SMTPLogTest, WeeklyRotationOnMondays) {
    Configure(2);
    At(Local(2024, 3, 1), "friday");   // 1 March 2024 is a Friday
    At(Local(2024, 3, 2), "saturday");
    At(Local(2024, 3, 5), "tuesday");  // no line on Monday the 4th: no new file
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 3);
    At(Local(2024, 3, 11), "monday");
    EXPECT_EQ(Count(F("smtp-20240301.log"), "Rcv: "), 3);
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 1);
    At(Local(2024, 3, 11, 18), "monday evening");
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 2);
}

TEST_F(SMTPLogTest, MonthlyRotationOnTheFirst) {
    Configure(3);
    At(Local(2024, 3, 5), "march a");
    At(Local(2024, 3, 20), "march b");
    At(Local(2024, 4, 1), "april");
    EXPECT_EQ(Count(F("smtp-20240305.log"), "Rcv: march"), 2);
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 1);
}

TEST_F(SMTPLogTest, FoldersAndDatedNames) {
    std::filesystem::create_directories(dir_.file("logs"));
    std::string file = dir_.file("logs/smtp-%Y%m.log");
    Configure(1, "local", file.c_str(), "old-%d.log");
    At(Local(2024, 3, 1), "one");
    At(Local(2024, 3, 2), "two");
    EXPECT_NE(F("logs/old-01.log").find("Rcv: one"), std::string::npos);  // archive beside the file
    EXPECT_NE(F("logs/smtp-202403.log").find("Rcv: two"), std::string::npos);
}

TEST_F(SMTPLogTest, OtherSettingNeverRotates) {
    Configure(4);
    At(Local(2024, 3, 1), "a");
    At(Local(2024, 3, 2), "b");
    At(Local(2024, 5, 9), "c");
    EXPECT_EQ(Count(F("smtp.log"), "Rcv: "), 3);
    EXPECT_EQ(Count(F("ZaruVevu.LOG"), "SMTPLog: invalid Start new log file setting: 4, ignoring.\n"), 2);
}

TEST_F(SMTPLogTest, OpenFailureDisablesUntilChanged) {
    std::string bad = dir_.file("missing/smtp.log");
    Configure(1, "local", bad.c_str());
    At(Local(2024, 3, 1), "lost");
    At(Local(2024, 3, 1), "lost too");
    EXPECT_EQ(Count(F("ZaruVevu.LOG"), "SMTPLog: unable to open log file '" + bad + "', error "), 1);
    EXPECT_NE(F("ZaruVevu.LOG").find(". Disabling logging.\n"), std::string::npos);
    Configure(1, "local", dir_.file("smtp.log").c_str());
    At(Local(2024, 3, 1), "kept");
    EXPECT_NE(F("smtp.log").find("Rcv: kept"), std::string::npos);
}

// A UDP socket on the loopback address that plays the syslog collector.
class Collector {
public:
    Collector() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Collector() { close(fd_); }
    uint16_t port() const { return port_; }
    std::string Receive(int timeoutMs = 2000) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::string();
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

TEST_F(SMTPLogTest, SyslogPacket) {
    Collector c;
    SyslogSetPort(c.port());
    SetLocalBindAddress("127.0.0.1");
    Configure(1, "127.0.0.1");
    At(Local(2024, 3, 1, 9, 5, 7), "EHLO example");
    std::string p = c.Receive();
    // Facility mail (2) times 8 plus severity 5 (notice).
    std::regex re(R"(<21>Mar  1 09:05:07 127\.0\.0\.1 mgis:\[[^\]]+\] Server: Rcv: EHLO example)");
    EXPECT_TRUE(std::regex_match(p, re)) << p;
    EXPECT_FALSE(logtest::Exists(dir_.file("smtp.log")));
    // Long messages are cut to 299 characters.
    std::string longText(500, 'z');
    At(Local(2024, 3, 12, 9, 5, 7), longText.c_str());
    p = c.Receive();
    size_t colon = p.find("mgis:");
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(p.size() - colon - 5, 299u);
    EXPECT_EQ(p.substr(0, 20), "<21>Mar 12 09:05:07 ");
    SyslogSetPort(514);
    SetLocalBindAddress("");
}

TEST_F(SMTPLogTest, SwitchingDestinations) {
    Collector c;
    SyslogSetPort(c.port());
    Configure(1);
    At(Local(2024, 3, 1), "to file 1");
    Configure(1, "127.0.0.1");
    At(Local(2024, 3, 1), "to syslog");
    EXPECT_NE(c.Receive().find("Rcv: to syslog"), std::string::npos);
    Configure(1, "local");
    At(Local(2024, 3, 1), "to file 2");
    std::string f = F("smtp.log");
    EXPECT_NE(f.find("Rcv: to file 1"), std::string::npos);
    EXPECT_NE(f.find("Rcv: to file 2"), std::string::npos);
    EXPECT_EQ(f.find("to syslog"), std::string::npos);
    // Back to syslog: a new socket is opened on the next line.
    Configure(1, "127.0.0.1");
    At(Local(2024, 3, 1), "syslog again");
    EXPECT_NE(c.Receive().find("Rcv: syslog again"), std::string::npos);
    SyslogSetPort(514);
}

TEST_F(SMTPLogTest, SyslogUserFacility) {
    Collector c;
    SyslogSetPort(c.port());
    SyslogSetHost("127.0.0.1");
    SyslogInit("test", kSyslogFlagUDP, kSyslogFacilityUser);
    gNow = Local(2024, 3, 1);
    EXPECT_EQ(SyslogSend(3, "n=%d", 5), 0);
    std::string p = c.Receive();
    EXPECT_EQ(p.substr(0, 4), "<11>");
    EXPECT_NE(p.find(" test:n=5"), std::string::npos);
    SyslogClose();
    SyslogSetPort(514);
}

}  // namespace
