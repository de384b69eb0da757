// Body bytes in a connection's log: hex lines of 32 bytes and escaped text lines under the
// connection's module name, written only when the connection's level reaches the line's.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_thread.h"
#include "zr_temp_dir.h"

namespace {

// Gives each test a log file of its own in a temporary folder, which Lines reads back.
class FormLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // A log left open by earlier code is closed first, and the program folder is set before
        // the log opens, because Lines looks for the file in that folder.
        ZPConsoleLogClose();
        ZPConsoleSetOutput(0);
        ZPSetProgramFolder(dir_.folder().c_str());
        ZPConsoleLogResetRun();
        ZPConsoleLogOpen(nullptr, false);
        ASSERT_TRUE(ZPConsoleLogIsOpen());
        ZPRecordKernelThread();
    }
    void TearDown() override { ZPConsoleLogClose(); }
    // Rereads the whole file at each call. Lines without the module name are dropped, and so is
    // everything before it, such as a prefix that changes from run to run.
    std::vector<std::string> Lines() {
        std::ifstream in(dir_.file("ZaruVevu.LOG"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> out;
        std::string line;
        std::istringstream lines(ss.str());
        while (std::getline(lines, line)) {
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            const size_t at = line.find("FORMLOG: ");
            // 9 is the length of "FORMLOG: ", so only the message is kept.
            if (at != std::string::npos) out.push_back(line.substr(at + 9));
        }
        return out;
    }
    zrtest::TempDir dir_{"formlog"};
};

TEST_F(FormLog, HexAndTextBlocksFollowTheConnectionLevel) {
    CICHTTP s;
    s.logModule = "FORMLOG";
    uint8_t bytes[40];
    // The cast wraps past 255: byte 29 is 261 - 256 = 5. That mixes high bytes with values below
    // 16, which need their leading zero in the hex text.
    for (int i = 0; i < 40; i++) bytes[i] = uint8_t(i * 9);
    std::string first32;
    char h[3];
    for (int i = 0; i < 32; i++) {
        snprintf(h, sizeof h, "%02x", bytes[i]);
        first32 += h;
    }
    s.logLevel = 7;
    s.LogHexData(8, "SndData (out)", bytes, sizeof bytes);  // above the connection's level
    s.LogTextData(8, "SndData (in)", "hidden", 6);
    EXPECT_TRUE(Lines().empty());
    s.logLevel = 8;
    // 40 bytes make one line of 32 and one of 8, and only the first carries the label. The text
    // line has level 5, below the connection's 8, so it is written too.
    s.LogHexData(8, "SndData (out)", bytes, sizeof bytes);
    s.LogTextData(5, "Request Body:", "a=1\r\nb\\2", 8);
    std::string tail;
    for (int i = 32; i < 40; i++) {
        snprintf(h, sizeof h, "%02x", bytes[i]);
        tail += h;
    }
    const std::vector<std::string> want = {"SndData (out)=\"" + first32 + "\"", "\"" + tail + "\"",
                                           "Request Body:=\"a=1\\r\\nb\\\\2\""};
    EXPECT_EQ(Lines(), want);
}

}  // namespace
