// Child programs on pipes: what they get (argv, environment, folder, input), what comes back
// (output bounded, standard error apart), and that nothing of theirs outlives a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "task_test_util.h"
#include "zp/zp_child.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zr_temp_dir.h"

using tasktest::RunKernel;
using tasktest::Spawn;

namespace {

// Orphans of the children (what a program leaves running) come to this process while a test
// runs, so that the test can wait for them and see how they ended.
class ChildTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // Waits for an orphan and answers the signal that ended it (0: it exited).
    static int OrphanEndSignal(pid_t pid) {
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r != pid) return -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    // The child was reaped: no zombie of it is left.
    static void ExpectReaped(pid_t pid) {
        int status;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    static ZPChildSpec Sh(const std::string& script) { return {"/bin/sh", {"sh", "-c", script}, {}, ""}; }

    struct Outcome {
        ZPErr start = -1;
        ZPChildEnd end = ZPChildEnd::kNotStarted;
        std::string out;
        std::vector<std::string> errors;
        int status = -1;
        pid_t pid = -1;
    };

    // Runs the program on a task of the kernel (taskSide) or on the plain thread.
    static Outcome RunChild(const ZPChildSpec& spec, std::string input, ZPChildLimits limits, bool taskSide) {
        static Outcome o;
        static const ZPChildSpec* s;
        static std::string* in;
        static ZPChildLimits* lim;
        o = Outcome();
        s = &spec;
        in = &input;
        lim = &limits;
        static std::function<void()> body = [] {
            ZPChildProcess child;
            o.start = child.Start(*s);
            if (o.start) return;
            o.pid = child.Pid();
            o.end = child.Run(*in, *lim, &o.out, [](std::string_view line) { o.errors.emplace_back(line); });
            o.status = child.ExitStatus();
        };
        if (taskSide)
            RunKernel([&] { Spawn(&body); });
        else
            body();
        return o;
    }
};

class ChildBothSides : public ChildTest, public testing::WithParamInterface<bool> {};

// Without a sink of the caller's, the program's standard error goes to the log as warnings: the
// event log takes them only where it is set to take warnings.
TEST_F(ChildTest, StandardErrorWithoutASinkIsLoggedAsWarnings) {
    static std::vector<std::pair<int, std::string>> events;
    SetEventLogSink([](int level, int, const char* line) { events.emplace_back(level, line); });
    struct Case {
        int eventLogLevel;
        size_t reported;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 2}}) {
        events.clear();
        SetEventLogLevel(c.eventLogLevel);
        ZPChildProcess child;
        ASSERT_EQ(child.Start(Sh("echo first >&2; echo second >&2")), 0);
        std::string out;
        EXPECT_EQ(child.Run("", {.millis = 60000}, &out), ZPChildEnd::kExited);
        ASSERT_EQ(events.size(), c.reported) << c.eventLogLevel;
        for (size_t i = 0; i < events.size(); i++) {
            EXPECT_EQ(events[i].first, 2);
            EXPECT_NE(events[i].second.find(i == 0 ? "first" : "second"), std::string::npos) << events[i].second;
        }
    }
    SetEventLogSink(nullptr);
    SetEventLogLevel(0);
}

TEST_P(ChildBothSides, InputReachesTheProgramAndItsOutputComesBackWhole) {
    // More than a pipe holds either way, so that both directions wait for each other.
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; i++) input += "line " + std::to_string(i) + "\n";
    Outcome o = RunChild({"/bin/cat", {}, {}, ""}, input, {.millis = 60000, .maxOutput = 8 << 20}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_TRUE(o.out == input) << o.out.size() << " of " << input.size() << " bytes";
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 0);
    ExpectReaped(o.pid);
}

TEST_P(ChildBothSides, ArgumentsReachTheProgramAsTheyAreWithNoShell) {
    std::vector<std::string> args = {"printf", "<%s>\\n", "a;b", "$(id)", "`id`", "x y", "*", "", "'q'"};
    Outcome o = RunChild({"/usr/bin/printf", args, {}, ""}, "", {}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_EQ(o.out, "<a;b>\n<$(id)>\n<`id`>\n<x y>\n<*>\n<>\n<'q'>\n");
}

TEST_P(ChildBothSides, TheEnvironmentIsExactlyTheOneGiven) {
    setenv("ZR_CHILD_TEST_LEAK", "1", 1);
    Outcome o = RunChild({"/usr/bin/env", {"env"}, {"A=1", "B=x y", "C="}, ""}, "", {}, GetParam());
    unsetenv("ZR_CHILD_TEST_LEAK");
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.out, "A=1\nB=x y\nC=\n");
}

TEST_P(ChildBothSides, TheProgramRunsInItsFolder) {
    zrtest::TempDir dir("zpchild");
    ASSERT_FALSE(dir.path().empty());
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    // A relative program path is taken in the folder too.
    {
        std::ofstream f(dir / "where.sh");
        f << "#!/bin/sh\npwd -P\n";
    }
    ASSERT_EQ(chmod((dir / "where.sh").c_str(), 0755), 0);
    Outcome o = RunChild({"where.sh", {"where.sh"}, {}, dir.path()}, "", {}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.out, std::string(real) + "\n");
}

TEST_P(ChildBothSides, StandardErrorGoesToTheSinkOnlyLineByLine) {
    Outcome o = RunChild(Sh("echo out; echo err1 >&2; echo more; printf 'err2\\r\\nerr3' >&2"), "", {}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.out, "out\nmore\n");
    EXPECT_EQ(o.errors, (std::vector<std::string>{"err1", "err2", "err3"}));
}

TEST_P(ChildBothSides, StandardInputIsClosedWhenThereIsNoInput) {
    // cat ends at the end of its input; an input left open would hold it until the time-out.
    Outcome o = RunChild({"/bin/cat", {}, {}, ""}, "", {.millis = 60000}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_EQ(o.out, "");
    // And a program reads its end of input where it expects it.
    o = RunChild(Sh("wc -c"), "12345", {.millis = 60000}, GetParam());
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_EQ(o.out, "5\n");
}

TEST_P(ChildBothSides, AProgramThatReadsNothingOfALargeInputEndsNormally) {
    std::string input(32 << 20, 'x');
    Outcome o = RunChild(Sh("echo done"), input, {.millis = 60000}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_EQ(o.out, "done\n");
    ASSERT_TRUE(WIFEXITED(o.status));
}

TEST_P(ChildBothSides, TheTimeOutKillsTheWholeGroup) {
    // The program starts a helper that keeps the output pipe open, prints its id and waits.
    Outcome o = RunChild(Sh("sleep 1000 & echo $!; wait"), "", {.millis = 300}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kTimedOut);
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(WTERMSIG(o.status), SIGKILL);
    ExpectReaped(o.pid);
    pid_t helper = atoi(o.out.c_str());
    ASSERT_GT(helper, 0) << o.out;
    EXPECT_EQ(OrphanEndSignal(helper), SIGKILL);
}

TEST_P(ChildBothSides, WhatAProgramLeavesRunningEndsWithIt) {
    // The helper holds the output pipe: the run ends when the program does, not at the time-out.
    Outcome o = RunChild(Sh("sleep 1000 & echo $!; exit 3"), "", {.millis = 120000}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 3);
    pid_t helper = atoi(o.out.c_str());
    ASSERT_GT(helper, 0) << o.out;
    EXPECT_EQ(OrphanEndSignal(helper), SIGKILL);
}

TEST_P(ChildBothSides, OutputPastTheLimitKillsTheProgram) {
    Outcome o = RunChild({"/usr/bin/yes", {"yes"}, {}, ""}, "", {.millis = 120000, .maxOutput = 1 << 20},
                         GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kTooMuchOutput);
    EXPECT_LE(o.out.size(), size_t(1 << 20));
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(WTERMSIG(o.status), SIGKILL);
    ExpectReaped(o.pid);
    // Exactly the limit is still an answer.
    o = RunChild(Sh("head -c 1000 /dev/zero"), "", {.maxOutput = 1000}, GetParam());
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_EQ(o.out.size(), 1000u);
}

TEST_P(ChildBothSides, AProgramThatEndsWithoutOutputGivesAnEmptyAnswer) {
    Outcome o = RunChild({"/bin/false", {"false"}, {}, ""}, "", {}, GetParam());
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.end, ZPChildEnd::kExited);
    EXPECT_EQ(o.out, "");
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 1);
}

// A named pipe the test writes and the program reads ("cat" of it): the program's output is
// whatever the test puts there, when the test puts it. The test holds both ends, so the program
// never sees the end of its input until the test closes it.
class Feed {
public:
    Feed() : fDir("zpfeed") {
        fPath = fDir / "feed";
        if (mkfifo(fPath.c_str(), 0600) == 0) fFd = open(fPath.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Feed() { Close(); }
    bool Ready() const { return fFd >= 0; }
    const std::string& Path() const { return fPath; }
    bool Put(const std::string& text) { return fFd >= 0 && write(fFd, text.data(), text.size()) == ssize_t(text.size()); }
    void Close() {
        if (fFd >= 0) close(fFd);
        fFd = -1;
    }

private:
    zrtest::TempDir fDir;
    std::string fPath;
    int fFd = -1;
};

// Runs body on a kernel task (taskSide) or on the plain thread.
void OnSide(bool taskSide, const std::function<void()>& run) {
    static const std::function<void()>* current;
    static std::function<void()> body = [] { (*current)(); };
    current = &run;
    if (taskSide)
        RunKernel([&] { Spawn(&body); });
    else
        body();
}

// The silence limit counts from the program's last output: a program that keeps writing runs
// on past it; once it stops writing it is killed that long after.
TEST_P(ChildBothSides, TheSilenceLimitCountsFromTheLastOutput) {
    constexpr int64_t kSilence = 600;  // ms
    Feed feed;
    ASSERT_TRUE(feed.Ready());
    ZPErr start = -1;
    ZPChildEnd end = ZPChildEnd::kNotStarted;
    int64_t begun = 0, lastOutput = 0, ended = 0;
    size_t pieces = 0;
    int status = -1;
    OnSide(GetParam(), [&] {
        ZPChildProcess child;
        start = child.Start({"/bin/sh", {"sh", "-c", "exec 3<\"$0\"; echo go; exec cat <&3", feed.Path()}, {}, ""});
        if (start) return;
        begun = ZPMicroseconds();
        // Each piece of output asks for the next one at once, for three times the limit;
        // then the program hears nothing more and falls silent.
        end = child.Run("", {.millis = 0, .silenceMillis = uint64_t(kSilence)}, [&](std::string_view) {
            lastOutput = ZPMicroseconds();
            pieces++;
            if (lastOutput - begun < 3 * kSilence * 1000) feed.Put("tick\n");
            return true;
        });
        ended = ZPMicroseconds();
        status = child.ExitStatus();
    });
    ASSERT_EQ(start, 0);
    EXPECT_EQ(end, ZPChildEnd::kTimedOut);
    EXPECT_GT(pieces, 2u);
    EXPECT_GE(lastOutput - begun, 3 * kSilence * 1000);  // it ran well past one silence
    EXPECT_GE(ended - lastOutput, kSilence * 1000);      // and ended a whole silence after its last word
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// With a sink the output arrives piece by piece while the program runs, nothing is kept, and the
// sink can stop the program.
TEST_P(ChildBothSides, AnOutputSinkGetsTheOutputAsItArrives) {
    Feed feed;
    ASSERT_TRUE(feed.Ready());
    std::vector<std::string> pieces;
    ZPChildEnd end = ZPChildEnd::kNotStarted;
    int status = -1;
    OnSide(GetParam(), [&] {
        ZPChildProcess child;
        if (child.Start({"/bin/sh", {"sh", "-c", "exec 3<\"$0\"; echo first; exec cat <&3", feed.Path()}, {}, ""})) return;
        // The second piece is only written once the first has come back: the first cannot
        // have waited for the program's end. (The program holds the pipe open before it writes,
        // so that what the test puts there and closes is not lost.)
        end = child.Run("", {}, [&](std::string_view bytes) {
            pieces.emplace_back(bytes);
            if (pieces.size() == 1) {
                feed.Put("second\n");
                feed.Close();
            }
            return true;
        });
        status = child.ExitStatus();
    });
    EXPECT_EQ(end, ZPChildEnd::kExited);
    EXPECT_EQ(pieces, (std::vector<std::string>{"first\n", "second\n"}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The output limit is for kept output only: 3 MB pass a sink under a limit of 1 KB, in
    // pieces of at most one read.
    size_t total = 0, largest = 0;
    OnSide(GetParam(), [&] {
        ZPChildProcess child;
        if (child.Start(Sh("head -c 3145728 /dev/zero"))) return;
        end = child.Run("", {.maxOutput = 1024}, [&](std::string_view bytes) {
            total += bytes.size();
            largest = std::max(largest, bytes.size());
            return true;
        });
    });
    EXPECT_EQ(end, ZPChildEnd::kExited);
    EXPECT_EQ(total, 3145728u);
    EXPECT_LE(largest, 65536u);

    // A sink that refuses more ends the program.
    pid_t pid = -1;
    OnSide(GetParam(), [&] {
        ZPChildProcess child;
        if (child.Start({"/usr/bin/yes", {"yes"}, {}, ""})) return;
        pid = child.Pid();
        end = child.Run("", {}, [](std::string_view) { return false; });
        status = child.ExitStatus();
    });
    EXPECT_EQ(end, ZPChildEnd::kStopped);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ExpectReaped(pid);
}

INSTANTIATE_TEST_SUITE_P(TaskAndThread, ChildBothSides, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "OnATask" : "OnAThread"; });

TEST_F(ChildTest, AMissingOrNonExecutableProgramIsNotStarted) {
    zrtest::TempDir dir("zpchild");
    ASSERT_FALSE(dir.path().empty());
    {
        std::ofstream f(dir / "plain");
        f << "#!/bin/sh\necho hi\n";
    }
    ASSERT_EQ(chmod((dir / "plain").c_str(), 0644), 0);
    EXPECT_EQ(RunChild({dir / "none", {}, {}, ""}, "", {}, false).start, ENOENT);
    EXPECT_EQ(RunChild({dir / "plain", {}, {}, ""}, "", {}, false).start, EACCES);
    EXPECT_EQ(RunChild({"/bin/true", {}, {}, dir / "none"}, "", {}, false).start, ENOENT);
    ZPChildProcess never;
    std::string out;
    EXPECT_EQ(never.Run("", {}, &out), ZPChildEnd::kNotStarted);
}

// The task sleeps while the program runs: a run of half a second costs a handful of scheduler
// passes, where a loop of yields over the pipes would make thousands.
TEST_F(ChildTest, ATaskSleepsUntilThePipesOrTheExitWakeIt) {
    static uint64_t passes;
    static Outcome o;
    static std::function<void()> body = [] {
        ZPChildProcess child;
        o.start = child.Start(Sh("sleep 0.3; echo a; sleep 0.3; echo b"));
        if (o.start) return;
        uint64_t before = ZPTaskHeartbeat().passes;
        o.end = child.Run("", {}, &o.out);
        passes = ZPTaskHeartbeat().passes - before;
    };
    RunKernel([&] { Spawn(&body); });
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.out, "a\nb\n");
    EXPECT_LT(passes, 100u);
}

// Many programs at once on tasks of one kernel each get their own output.
TEST_F(ChildTest, ManyProgramsRunSideBySide) {
    constexpr int kCount = 40;
    static std::string outs[kCount];
    static ZPChildEnd ends[kCount];
    static std::function<void()> bodies[kCount];
    for (int i = 0; i < kCount; i++) {
        outs[i].clear();
        ends[i] = ZPChildEnd::kNotStarted;
        bodies[i] = [i] {
            ZPChildProcess child;
            if (child.Start({"/bin/sh", {"sh", "-c", "read x; sleep 0.1; echo $x $x"}, {}, ""})) return;
            ends[i] = child.Run(std::to_string(i) + "\n", {}, &outs[i]);
        };
    }
    RunKernel([&] {
        for (int i = 0; i < kCount; i++) Spawn(&bodies[i]);
    });
    for (int i = 0; i < kCount; i++) {
        EXPECT_EQ(ends[i], ZPChildEnd::kExited) << i;
        EXPECT_EQ(outs[i], std::to_string(i) + " " + std::to_string(i) + "\n") << i;
    }
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no child of ours is left
}

// Dropping a running program's object kills and reaps it.
TEST_F(ChildTest, TheObjectsEndKillsARunningProgram) {
    pid_t pid;
    {
        ZPChildProcess child;
        ASSERT_EQ(child.Start(Sh("exec sleep 1000")), 0);
        pid = child.Pid();
    }
    ExpectReaped(pid);
}

}  // namespace
