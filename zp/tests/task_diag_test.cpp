// Per-task diagnostics of crash reports: the writer registered for the running task's type gets
// that task's owner object; handles are dumped as hex lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_taskdiag.h"
#include "zp/zp_tasklist.h"
#include "zr_kernel.h"

namespace {

std::string gOut;
void Collect(const char* text) { gOut += text; }

struct Owner {
    const char* name;
};
void WriteOwner(void* owner, ZPOutputFn out) {
    out("owner ");
    out(static_cast<Owner*>(owner)->name);
    out("\n");
}

constexpr uint32_t Tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

TEST(DumpHandleHex, ThirtyTwoBytesALineWithTheName) {
    uint8_t bytes[40];
    for (int i = 0; i < 40; i++) bytes[i] = uint8_t(i * 7);
    ZPHandle h = ZPNewHandle(40);
    ASSERT_NE(h, 0u);
    std::memcpy(ZPLockHandle(h), bytes, 40);
    ZPUnlockHandle(h);
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"Body",
         "Body: 00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\n"
         "Body: e0e7eef5fc030a11\n"},
        {nullptr,
         "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\n"
         "e0e7eef5fc030a11\n"},
    };
    for (const Case& c : cases) {
        gOut.clear();
        DumpHandleHex(h, c.name, Collect);
        EXPECT_EQ(gOut, c.want) << (c.name ? c.name : "(no name)");
    }
    // The handle is unlocked again: it can still be resized.
    EXPECT_EQ(ZPSetHandleSize(h, 10), 0);
    ZPDisposeHandle(h);
    // An empty handle writes nothing; no handle says so.
    ZPHandle empty = ZPNewHandle(0);
    gOut.clear();
    DumpHandleHex(empty, "StyleData", Collect);
    EXPECT_EQ(gOut, "");
    ZPDisposeHandle(empty);
    gOut.clear();
    DumpHandleHex(0, "StyleData", Collect);
    EXPECT_EQ(gOut, "exception caught trying to dump StyleData data: p=(nil), n=0\n");
}

TEST(DumpTaskDiagnostics, TheRunningTasksWriterGetsItsOwner) {
    const uint32_t kType = Tag('T', 'D', 'G', '1'), kOther = Tag('T', 'D', 'G', '2');
    ZPRegisterTaskDiagnostics(kType, WriteOwner);
    Owner owner{"of the first task"};
    struct Result {
        bool ran = false;
        std::string out;
    } withOwner, otherType, noEntry;
    auto probe = [](Result* r) {
        gOut.clear();
        r->ran = DumpTaskDiagnostics(Collect);
        r->out = gOut;
    };
    std::function<void()> a = [&] {
        uint64_t me = ZPTaskCurrent().value;
        probe(&noEntry);
        AddTaskEntry(me, kType);
        ZPTaskSetObject(&owner);
        probe(&withOwner);
        ZPTaskSetObject(nullptr);
        DeleteTaskEntry(me);
    };
    std::function<void()> b = [&] {
        uint64_t me = ZPTaskCurrent().value;
        AddTaskEntry(me, kOther);
        ZPTaskSetObject(&owner);
        probe(&otherType);
        ZPTaskSetObject(nullptr);
        DeleteTaskEntry(me);
    };
    zrtest::RunKernel([&] {
        zrtest::Spawn(&a);
        zrtest::Spawn(&b);
    });
    ZPRegisterTaskDiagnostics(kType, nullptr);
    EXPECT_TRUE(withOwner.ran);
    EXPECT_EQ(withOwner.out, "owner of the first task\n");
    EXPECT_FALSE(otherType.ran);
    EXPECT_FALSE(noEntry.ran);
    EXPECT_EQ(otherType.out + noEntry.out, "");
    // Off a task nothing runs.
    EXPECT_FALSE(DumpTaskDiagnostics(Collect));
}

}  // namespace
