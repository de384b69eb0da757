#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_task.h"

namespace {

class TaskList : public ::testing::Test {
protected:
    void SetUp() override {
        Empty();
        ZPConsoleLogClose();
        ZPSetProgramFolder(dir_.folder().c_str());
        ZPConsoleLogResetRun();
        ZPConsoleLogOpen(nullptr, false);
        gLogModules[kLogTaskList].level = 0;
    }
    void TearDown() override {
        Empty();
        ZPConsoleLogClose();
        gLogModules[kLogTaskList].level = 0;
        TaskListSetAbuseHooks(nullptr, nullptr);
    }
    static void Empty() {
        int lv = gLogModules[kLogTaskList].level;
        gLogModules[kLogTaskList].level = -1;
        TaskListEntry e;
        while (GetTaskEntryByIndex(&e, 0) > 0) DeleteTaskEntry(e.TID);
        gLogModules[kLogTaskList].level = lv;
    }
    std::string Log() { return logtest::ReadFile(dir_.file("ZaruVevu.LOG")); }
    static TaskListInfo Info() {
        TaskListInfo i{};
        TaskListGetInfo(&i);
        return i;
    }
    logtest::TempDir dir_;
};

const uint32_t kHTTP = ZPMakeFourCC("HTTP");

TEST_F(TaskList, AscendingAddsNeedNoSort) {
    for (uint64_t t = 1; t <= 30; t++) ASSERT_EQ(AddTaskEntry(t * 16, kHTTP), 0);
    TaskListInfo i = Info();
    EXPECT_EQ(i.count, 30);
    EXPECT_EQ(i.sortedCount, 30);
    EXPECT_EQ(i.highestSorted, 480u);
    EXPECT_EQ(i.sorts, 0);
    TaskListEntry e;
    EXPECT_EQ(GetTaskEntry(160, &e), 1);
    EXPECT_EQ(e.TID, 160u);
    EXPECT_EQ(GetTaskEntry(161, &e), 0);
}

TEST_F(TaskList, DescendingAddsSortOnTheEleventh) {
    for (uint64_t t = 100; t > 90; t--) AddTaskEntry(t, kHTTP);
    EXPECT_EQ(Info().sorts, 0);
    EXPECT_EQ(Info().sortedCount, 1);
    AddTaskEntry(90, kHTTP);
    TaskListInfo i = Info();
    EXPECT_EQ(i.sorts, 1);
    EXPECT_EQ(i.sortedCount, 11);
    EXPECT_EQ(i.highestSorted, 100u);
    // Every entry is still found, in the sorted part and in a new tail.
    AddTaskEntry(50, kHTTP);
    for (uint64_t t = 90; t <= 100; t++) EXPECT_EQ(GetTaskEntry(t, nullptr), 1) << t;
    EXPECT_EQ(GetTaskEntry(50, nullptr), 1);
    TaskListEntry e;
    EXPECT_EQ(GetTaskEntryByIndex(&e, 0), 1);
    EXPECT_EQ(e.TID, 50u);
    EXPECT_EQ(GetTaskEntryByIndex(&e, 11), 12);
    EXPECT_EQ(e.TID, 100u);
    EXPECT_EQ(GetTaskEntryByIndex(&e, 12), -1);
    EXPECT_EQ(GetTaskEntryByIndex(&e, -1), -1);
}

uint64_t Bytes(void* d) { return *static_cast<uint64_t*>(d); }

TEST_F(TaskList, ReAddClearsTheEntry) {
    AddTaskEntry(7, kHTTP);
    ZPIPAddr a;
    IPAddrParse(a, "10.1.2.3");
    ResetTaskEntry(7, a, 4321, 5, 6, "busy %d", 1);
    uint64_t n = 99;
    SetBytesXFerredCB(7, Bytes, &n);
    SetAuthStatus(7, 3);
    AddTaskEntry(7, ZPMakeFourCC("SCon"));
    EXPECT_EQ(Info().count, 1);
    TaskListEntry e;
    ASSERT_EQ(GetTaskEntry(7, &e), 1);
    EXPECT_EQ(e.type, ZPMakeFourCC("SCon"));
    EXPECT_TRUE(IPAddrIsAny(e.addr));
    EXPECT_EQ(e.port, 0);
    EXPECT_EQ(e.startTime, 0u);
    EXPECT_EQ(e.TD1, 0);
    EXPECT_EQ(e.TD2, 0);
    EXPECT_STREQ(e.status, "");
    EXPECT_EQ(e.authStatus, 0u);
    EXPECT_EQ(e.bytesCB, nullptr);
}

TEST_F(TaskList, LifecycleOfTheList) {
    AddTaskEntry(1, kHTTP);
    EXPECT_EQ(Info().capacity, 50);
    DeleteTaskEntry(1);
    TaskListInfo i{};
    EXPECT_FALSE(TaskListGetInfo(&i));  // disposed with its last entry
    for (uint64_t t = 1; t <= 50; t++) AddTaskEntry(t, kHTTP);
    EXPECT_EQ(Info().capacity, 50);
    AddTaskEntry(51, kHTTP);
    EXPECT_EQ(Info().capacity, 100);
    EXPECT_EQ(Info().count, 51);
    DeleteTaskEntry(25);
    DeleteTaskEntry(1000);  // no entry: nothing moves
    EXPECT_EQ(Info().count, 50);
    EXPECT_EQ(GetTaskEntry(25, nullptr), 0);
    EXPECT_EQ(GetTaskEntry(26, nullptr), 1);
}

TEST_F(TaskList, LogLines) {
    gLogModules[kLogTaskList].level = 1;
    AddTaskEntry(0x1234567890ull, kHTTP);
    DeleteTaskEntry(0xabcdef);
    UpdateTaskEntry(0xabcdef, 1, 2, "x");
    SetAuthStatus(0xabcdef, 1);
    ClearAuthStatus(0xabcdef, "u");
    IncrementAuthAttempts(0xabcdef, "u");
    SetBytesXFerredCB(0xabcdef, nullptr, nullptr);
    ZPIPAddr a;
    IPAddrParse(a, "10.0.0.1");
    ResetTaskEntry(0x1234567890ull, a, 25, 1, 2, "level 3 line not written");
    std::string log = Log();
    for (const char* want :
         {"TaskList: Added entry for TID 34567890 (task 0), Type 'HTTP'", "TaskList: Deleted entry for TID 00abcdef (task 0)",
          "TaskList: UpdateTaskEntry: Unknown TID 11259375", "TaskList: Set Auth Status: Unknown TID 11259375",
          "TaskList: ClearAuthStatus: Unknown TID 11259375", "TaskList: IncrementAuthAttempts: Unknown TID 11259375",
          "TaskList: SetBytesXFerredCB: Unknown TID 11259375"})
        EXPECT_NE(log.find(want), std::string::npos) << want;
    EXPECT_EQ(log.find("Reset:"), std::string::npos);
    gLogModules[kLogTaskList].level = 4;
    ResetTaskEntry(0x1234567890ull, a, 25, 1, 2, "hello");
    UpdateTaskEntry(0x1234567890ull, 3, 4, nullptr);
    log = Log();
    EXPECT_NE(log.find("Reset: TID=34567890; task=0; Type='HTTP'; Addr=10.0.0.1:25, TD1=1; TD2=2; TS=\"hello\""),
              std::string::npos);
    EXPECT_NE(log.find("Update: TID=34567890; task=0; Type='HTTP'; TD1=3; TD2=4; TS=\"\""), std::string::npos);
}

TEST_F(TaskList, StatusTextIsCut) {
    AddTaskEntry(5, kHTTP);
    std::string longText(300, 's');
    UpdateTaskEntry(5, 0, 0, "%s", longText.c_str());
    TaskListEntry e;
    GetTaskEntry(5, &e);
    EXPECT_EQ(std::string(e.status), std::string(255, 's'));
}

TEST_F(TaskList, ConsoleListing) {
    ZPIPAddr a, b, c;
    IPAddrParse(a, "192.168.1.20");
    IPAddrParse(b, "::1");
    IPAddrParse(c, "2001:db8::7");
    uint64_t bytesA = 0x123456789ull, bytesC = 42;
    AddTaskEntry(300, ZPMakeFourCC("SCon"));
    AddTaskEntry(100, kHTTP);
    AddTaskEntry(200, ZPMakeFourCC("IMAP"));
    ResetTaskEntry(300, a, 25, 1, -2, "DATA");
    ResetTaskEntry(100, b, 80, 0, 0, "GET /%s", "index.html");
    ClearTaskEntry(200, 143, "idle");
    SetBytesXFerredCB(300, Bytes, &bytesA);
    SetBytesXFerredCB(100, Bytes, &bytesC);
    TaskListEntry e;
    GetTaskEntry(200, &e);
    e.startTime = 0;
    // Seconds since the start: now - start; the peer; the bytes as sixteen hex digits.
    GetTaskEntry(300, &e);
    std::string l = TaskEntryLine(&e, e.startTime + 65);
    EXPECT_EQ(l, "[~   0] SCon-192.168.1.20:  25,   65, 0x0000000123456789,  1, -2, DATA");
    GetTaskEntry(200, &e);
    e.startTime = 0;
    EXPECT_EQ(std::string(TaskEntryLine(&e, 1000)), "[~   0] IMAP-0.0.0.0: 143,    0, 0x0000000000000000,  0,  0, idle");
    ResetTaskEntry(200, c, 993, 0, 0, "v6");
    GetTaskEntry(200, &e);
    EXPECT_EQ(std::string(TaskEntryLine(&e, e.startTime)), "[~   0] IMAP-2001:db8::7: 993,    0, 0x0000000000000000,  0,  0, v6");

    TaskListPrint(LogLocalSecs1904(time(nullptr)));
    std::string log = Log();
    size_t h = log.find("[   ID] Type- IP Address    :Port, Time,  Bytes Transferred, D1, D2, Comment\n" +
                        std::string(76, '-') + "\n");
    ASSERT_NE(h, std::string::npos);
    size_t p100 = log.find("HTTP-127.0.0.1:  80,", h);  // ::1 is shown as 127.0.0.1
    size_t p200 = log.find("IMAP-2001:db8::7: 993,", h);
    size_t p300 = log.find("SCon-192.168.1.20:  25,", h);
    ASSERT_NE(p100, std::string::npos);
    ASSERT_NE(p200, std::string::npos);
    ASSERT_NE(p300, std::string::npos);
    EXPECT_LT(p100, p200);  // ascending task ids
    EXPECT_LT(p200, p300);
    EXPECT_NE(log.find("0x000000000000002A,  0,  0, GET /index.html"), std::string::npos);
}

std::string gLineSelf, gLineSleeper;
int64_t gNoSelf = 0, gNoSleeper = 0;
ZPTaskID gSleeper;

// Entries of live tasks show the kernel's state letter and the task's number.
TEST_F(TaskList, LinesOfLiveTasks) {
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        gSleeper = ZPTaskCreate(65536,
                                                [](ZPTaskID self) {
                                                    gNoSleeper = ZPTaskNumber(self);
                                                    AddTaskEntry(self.value, ZPMakeFourCC("SCon"));
                                                    ZPTaskYieldMillis(30, false);
                                                    DeleteTaskEntry(self.value);
                                                },
                                                nullptr);
                        ZPTaskCreate(65536,
                                     [](ZPTaskID self) {
                                         gNoSelf = ZPTaskNumber(self);
                                         AddTaskEntry(self.value, ZPMakeFourCC("HTTP"));
                                         ZPTaskYield();  // the other task starts its sleep
                                         TaskListEntry e;
                                         GetTaskEntry(self.value, &e);
                                         gLineSelf = TaskEntryLine(&e, 0);
                                         GetTaskEntry(gSleeper.value, &e);
                                         gLineSleeper = TaskEntryLine(&e, 0);
                                         DeleteTaskEntry(self.value);
                                     },
                                     nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    char want[64];
    snprintf(want, sizeof want, "[ %4d] HTTP-0.0.0.0:   0,", int(gNoSelf));
    EXPECT_EQ(gLineSelf.substr(0, strlen(want)), want) << gLineSelf;
    snprintf(want, sizeof want, "[s%4d] SCon-0.0.0.0:   0,", int(gNoSleeper));
    EXPECT_EQ(gLineSleeper.substr(0, strlen(want)), want) << gLineSleeper;
    TaskListInfo info{};
    EXPECT_FALSE(TaskListGetInfo(&info));  // both entries deleted: the list is gone
}

std::vector<std::string> gAbuse;
void CountFailure(const ZPIPAddr& a, const char* user) {
    char t[64];
    IPAddrToText(t, sizeof t, a, 0);
    gAbuse.push_back(std::string("fail ") + t + " " + user);
}
void ClearFailures(const ZPIPAddr& a, const char* user) {
    char t[64];
    IPAddrToText(t, sizeof t, a, 0);
    gAbuse.push_back(std::string("clear ") + t + " " + (user ? user : "(none)"));
}

TEST_F(TaskList, AuthenticationGoesToTheAbuseMonitor) {
    gAbuse.clear();
    TaskListSetAbuseHooks(CountFailure, ClearFailures);
    ZPIPAddr a;
    IPAddrParse(a, "10.9.8.7");
    AddTaskEntry(11, ZPMakeFourCC("POP3"));
    ResetTaskEntry(11, a, 110, 0, 0, "auth");
    IncrementAuthAttempts(11, "bob");
    SetAuthStatus(11, 2);
    TaskListEntry e;
    GetTaskEntry(11, &e);
    EXPECT_EQ(e.authStatus, 2u);
    ClearAuthStatus(11, "alice");
    GetTaskEntry(11, &e);
    EXPECT_EQ(e.authStatus, 0u);
    ASSERT_EQ(gAbuse.size(), 2u);
    EXPECT_EQ(gAbuse[0], "fail 10.9.8.7 bob");
    EXPECT_EQ(gAbuse[1], "clear 10.9.8.7 alice");
}

TEST(TaskListPoll, BackoffSequence) {
    // spin 10, maximum 100, from 0: eleven yields, ten 1-microsecond sleeps, then 1, 2, 3 ... ms;
    // from 100 on the counter stays and every wait is 80 ms.
    int32_t counter = 0;
    std::vector<std::pair<int, uint32_t>> waits;
    for (int i = 0; i < 120; i++) {
        uint32_t amount;
        int kind = PollBackoffWait(counter, 10, &amount);
        waits.emplace_back(kind, amount);
        if (counter < 100) counter++;
    }
    for (int i = 0; i <= 10; i++) EXPECT_EQ(waits[i].first, kPollYield) << i;
    for (int i = 11; i <= 20; i++) EXPECT_EQ(waits[i], std::make_pair(int(kPollMicros), 1u)) << i;
    for (int i = 21; i <= 100; i++) EXPECT_EQ(waits[i], std::make_pair(int(kPollMillis), uint32_t(i - 20))) << i;
    for (int i = 101; i < 120; i++) EXPECT_EQ(waits[i], std::make_pair(int(kPollMillis), 80u)) << i;
    // PollBackoff itself counts up to the maximum and stops there.
    int32_t c = 0;
    for (int i = 0; i < 25; i++) PollBackoff(&c, 10, 22);
    EXPECT_EQ(c, 22);
}

TEST(TaskListTypes, ServerTypes) {
    for (const char* t : {"FTP ", "HTPS", "HTTP", "IMAP", "IMPS", "LDAP", "LDPS", "POP3", "POPS", "PRXY", "SCon",
                          "XMPP", "XMPS"})
        EXPECT_TRUE(IsServerTaskType(ZPMakeFourCC(t[0], t[1], t[2], t[3]))) << t;
    for (const char* t : {"FTP_", "SCln", "scon", "Idle", "    "})
        EXPECT_FALSE(IsServerTaskType(ZPMakeFourCC(t[0], t[1], t[2], t[3]))) << t;
}

}  // namespace
