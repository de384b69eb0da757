// Command lines from a pipe (standard input) and from the control socket, the latter driven by
// socat(1) as an administrator's script would.
#include "app/command_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zr_temp_dir.h"

namespace {

std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<int32_t> Drain(CommandSource& source) {
    std::vector<int32_t> ids;
    int32_t id;
    while (source.Next(&id)) ids.push_back(id);
    return ids;
}

TEST(CommandLine, Parsing) {
    struct Case {
        const char* line;
        bool ok;
        int32_t id;
    } cases[] = {
        {"1100", true, 1100},   {"  1205\t", true, 1205}, {"0", true, 0},          {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-5", false, 0},       {"12a", false, 0},       {"", false, 0},
        {"1 2", false, 0},      {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        int32_t id = -7;
        EXPECT_EQ(CommandSource::ParseLine(c.line, &id), c.ok) << c.line;
        if (c.ok) EXPECT_EQ(id, c.id) << c.line;
    }
}

TEST(CommandSource, LinesFromAPipeAreQueuedInOrder) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CommandSource source;
    ASSERT_TRUE(source.StartReader(fds[0]));
    std::string text = "1100\r\nnonsense\n1205\n" + std::string(500, '7') + "\n1116\n";
    ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    close(fds[1]);
    // The reader ends at the end of the pipe; the ids wait for the kernel side.
    std::vector<int32_t> ids;
    int32_t id;
    while (ids.size() < 3 && source.WaitNext(&id, 5000)) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<int32_t>{1100, 1205, 1116}));
    source.Stop();
    close(fds[0]);
}

TEST(CommandSource, ControlSocketAnswersEachLine) {
    zrtest::TempDir dir("zrctl");
    std::string path = dir / "zaruvevu.ctl";
    CommandSource source;
    ASSERT_TRUE(source.StartSocket(path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may steer the program";
    std::string reply = Shell("printf '1100\\n1205\\nfoo\\n' | socat -t 2 - UNIX-CONNECT:'" + path + "'");
    EXPECT_EQ(reply, "OK 1100\nOK 1205\nERR bad command\n");
    std::string second = Shell("printf '1118\\n' | socat -t 2 - UNIX-CONNECT:'" + path + "'");
    EXPECT_EQ(second, "OK 1118\n");
    EXPECT_EQ(Drain(source), (std::vector<int32_t>{1100, 1205, 1118}));
    source.Stop();
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket file is removed at the end";
}

TEST(CommandSource, AFullQueueRefusesInsteadOfGrowing) {
    zrtest::TempDir dir("zrctl");
    std::string path = dir / "c.ctl";
    CommandSource source;
    ASSERT_TRUE(source.StartSocket(path.c_str()));
    std::string lines;
    for (int i = 0; i < CommandSource::kMaxQueued + 3; ++i) lines += "1100\n";
    std::ofstream(dir / "in") << lines;
    std::string reply = Shell("socat -t 2 - UNIX-CONNECT:'" + path + "' < '" + (dir / "in") + "'");
    size_t busy = 0;
    for (size_t at = 0; (at = reply.find("ERR busy\n", at)) != std::string::npos; ++at) ++busy;
    EXPECT_EQ(busy, 3u) << reply;
    EXPECT_EQ(Drain(source).size(), size_t(CommandSource::kMaxQueued));
    source.Stop();
}

TEST(CommandSource, AnotherKindOfFileAtThePathIsLeftAlone) {
    zrtest::TempDir dir("zrctl");
    std::string path = dir / "notasocket";
    std::ofstream(path) << "keep me";
    CommandSource source;
    EXPECT_FALSE(source.StartSocket(path.c_str()));
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_FALSE(source.StartSocket(std::string(200, 'x').c_str()));  // longer than a socket path
}

} // namespace
