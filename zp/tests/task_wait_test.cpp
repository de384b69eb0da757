// Event waits, counting semaphores and messages, and what killing a waiting task does to
// each of them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "task/task_fiber.h"
#include "task/task_internal.h"
#include "task_test_util.h"
#include "zp/zp_console.h"
#include "zp/zp_task.h"

using tasktest::RunKernel;
using tasktest::Spawn;

namespace {

// ---- semaphores -----------------------------------------------------------------------------

TEST(TaskSemaphore, ThreeTasksFiveUnits) {
    // 5 units; A, B, C ask 3 each: A takes 3, B and C wait in that order. Releasing 3
    // grants B and leaves C waiting (2 left is less than 3); releasing 1 more grants C.
    static ZPSemaphore* sem;
    static std::vector<std::string> log;
    log.clear();
    sem = ZPTaskNewSemaphore(5);
    ASSERT_NE(sem, nullptr);
    auto asker = [](const char* name) {
        return std::function<void()>([name] {
            EXPECT_TRUE(ZPTaskAcqSemaphore(sem, 3, true));
            log.push_back(std::string(name) + " got");
        });
    };
    std::function<void()> a = asker("A"), b = asker("B"), c = asker("C");
    std::function<void()> controller = [] {
        ZPTaskYield();
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 2);
        EXPECT_EQ(log, (std::vector<std::string>{"A got"}));
        EXPECT_TRUE(ZPTaskRelSemaphore(sem, 3));
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 2);
        ZPTaskYield();
        EXPECT_EQ(log, (std::vector<std::string>{"A got", "B got"}));
        EXPECT_TRUE(ZPTaskRelSemaphore(sem, 1));
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 0);
        ZPTaskYield();
        EXPECT_EQ(log, (std::vector<std::string>{"A got", "B got", "C got"}));
    };
    RunKernel([&] {
        Spawn(&a);
        Spawn(&b);
        Spawn(&c);
        Spawn(&controller);
    });
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(ZPTaskDisposeSemaphore(&sem));
    EXPECT_EQ(sem, nullptr);
}

TEST(TaskSemaphore, ReleasesGrantInArrivalOrderAcquiresTakeFreeUnits) {
    // A big request at the head holds back a small one behind it when units are released. A new
    // request that finds enough free units takes them at once, waiters or not, and a no-wait
    // request with free units succeeds.
    static ZPSemaphore* sem;
    static std::string order;
    order.clear();
    sem = ZPTaskNewSemaphore(0);
    std::function<void()> big = [] {
        EXPECT_TRUE(ZPTaskAcqSemaphore(sem, 4, true));
        order += "B";
    };
    std::function<void()> small = [] {
        EXPECT_TRUE(ZPTaskAcqSemaphore(sem, 1, true));
        order += "s";
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        ZPTaskRelSemaphore(sem, 2);
        ZPTaskYield();
        EXPECT_EQ(order, "");  // 2 units do not satisfy the head; the small one stays behind it
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 2);
        EXPECT_TRUE(ZPTaskSemaphoreAvailable(sem, 2));
        EXPECT_FALSE(ZPTaskSemaphoreAvailable(sem, 3));
        EXPECT_TRUE(ZPTaskAcqSemaphore(sem, 1, false));
        EXPECT_TRUE(ZPTaskAcqSemaphore(sem, 1, false));
        EXPECT_EQ(order, "");
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 0);
        EXPECT_FALSE(ZPTaskAcqSemaphore(sem, 1, false));
        ZPTaskRelSemaphore(sem, 4);
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 0);  // all four went to the head waiter
        ZPTaskYield();
        EXPECT_EQ(order, "B");
        ZPTaskRelSemaphore(sem, 1);
        ZPTaskYield();
        EXPECT_EQ(order, "Bs");
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 0);
    };
    RunKernel([&] {
        Spawn(&big);
        Spawn(&small);
        Spawn(&ctl);
    });
    EXPECT_EQ(order, "Bs");
    ZPTaskDisposeSemaphore(&sem);
}

TEST(TaskSemaphore, AcquireThatCannotBlockFailsAndTakesNothing) {
    static ZPSemaphore* sem;
    sem = ZPTaskNewSemaphore(1);
    std::function<void()> body = [] {
        ZPTaskEnterCritical(false);
        EXPECT_FALSE(ZPTaskAcqSemaphore(sem, 2, true));
        ZPTaskLeaveCritical(false);
        EXPECT_EQ(ZPTaskSemaphoreCount(sem), 1);
        EXPECT_TRUE(ZPTaskAcqSemaphore(sem, 1, true));
        EXPECT_FALSE(ZPTaskAcqSemaphore(sem, 1, false));
    };
    int console = ZPConsoleGetOutput();
    ZPConsoleSetOutput(1);
    testing::internal::CaptureStdout();
    RunKernel([&] { Spawn(&body); });
    // Outside any task it cannot block either.
    EXPECT_FALSE(ZPTaskAcqSemaphore(sem, 5, true));
    std::string out = testing::internal::GetCapturedStdout();
    ZPConsoleSetOutput(console);
    EXPECT_NE(out.find("ZPTask: Semaphore block ignored while in critical region!\n"), std::string::npos);
    EXPECT_EQ(ZPTaskSemaphoreCount(sem), 0);
    ZPTaskDisposeSemaphore(&sem);
}

TEST(TaskSemaphore, DisposeReleasesWaitersWithFailure) {
    static ZPSemaphore* sem;
    static int failures;
    failures = 0;
    sem = ZPTaskNewSemaphore(0);
    std::function<void()> waiter = [] {
        if (!ZPTaskAcqSemaphore(sem, 1, true)) failures++;
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        ZPSemaphore* s = sem;
        EXPECT_TRUE(ZPTaskDisposeSemaphore(&s));
        EXPECT_EQ(s, nullptr);
        EXPECT_FALSE(ZPTaskDisposeSemaphore(&s));
        EXPECT_FALSE(ZPTaskRelSemaphore(nullptr, 1));
        EXPECT_TRUE(ZPTaskSemaphoreAvailable(nullptr, 1));
    };
    RunKernel([&] {
        Spawn(&waiter);
        Spawn(&waiter);
        Spawn(&ctl);
    });
    EXPECT_EQ(failures, 2);
}

TEST(TaskSemaphore, KillingTheHeadWaiterLetsTheNextOneIn) {
    static ZPSemaphore* sem;
    static bool smallGot, bigGot;
    smallGot = bigGot = false;
    sem = ZPTaskNewSemaphore(0);
    static ZPTaskID bigTask;
    std::function<void()> big = [] {
        ZPTaskAcqSemaphore(sem, 5, true);
        bigGot = true;
    };
    std::function<void()> small = [] {
        ZPTaskAcqSemaphore(sem, 1, true);
        smallGot = true;
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        ZPTaskRelSemaphore(sem, 1);  // not enough for the head, which holds the small one back
        ZPTaskYield();
        EXPECT_FALSE(smallGot);
        ZPTaskKill(bigTask);
        ZPTaskYield();
        EXPECT_TRUE(smallGot);
    };
    RunKernel([&] {
        bigTask = Spawn(&big);
        Spawn(&small);
        Spawn(&ctl);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);  // every stack given back
    EXPECT_FALSE(bigGot);
    EXPECT_TRUE(smallGot);
    EXPECT_EQ(ZPTaskSemaphoreCount(sem), 0);
    ZPTaskDisposeSemaphore(&sem);
}

TEST(TaskSemaphore, OtherThreadsCannotTouchIt) {
    static ZPSemaphore* sem;
    sem = ZPTaskNewSemaphore(1);
    std::function<void()> noop = [] {};
    RunKernel([&] { Spawn(&noop); });  // the calling thread is the kernel thread now
    std::thread other([] {
        EXPECT_FALSE(ZPTaskRelSemaphore(sem, 1));
        EXPECT_FALSE(ZPTaskAcqSemaphore(sem, 1, false));
        EXPECT_FALSE(ZPTaskDisposeSemaphore(&sem));
        EXPECT_FALSE(ZPTaskCurrent());
        EXPECT_STREQ(ZPTaskGetName(nullptr), "<thread>");
    });
    other.join();
    EXPECT_EQ(ZPTaskSemaphoreCount(sem), 1);
    EXPECT_TRUE(ZPTaskDisposeSemaphore(&sem));
}

// ---- events ---------------------------------------------------------------------------------

TEST(TaskEvents, WaitReturnsMaskAndEventsAndWakeOnlyReachesWaiters) {
    static ZPTaskID waiter, replyWaiter, receiver;
    static uint32_t got;
    static bool replied;
    replied = false;
    std::function<void()> w = [] { got = ZPTaskWaitEvents(0x0F); };
    std::function<void()> rw = [] { replied = ZPTaskSendMessage(receiver, nullptr, nullptr); };
    std::function<void()> r = [] {
        ZPTaskMessage* m = ZPTaskReceiveMessage(true);
        ZPTaskYield();
        ZPTaskYield();
        ZPTaskReplyMessage(m, 5);
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        uint32_t state;
        ZPTaskGetState(replyWaiter, &state);
        ASSERT_EQ(state, kZPTaskReplyWait);
        ZPTaskWake(replyWaiter, 1);  // not a Waiting task: nothing happens
        ZPTaskGetState(replyWaiter, &state);
        EXPECT_EQ(state, kZPTaskReplyWait);
        ZPTaskWake(waiter, 0x31);  // any value wakes it, the wait returns mask & value
    };
    RunKernel([&] {
        waiter = Spawn(&w);
        receiver = Spawn(&r);
        replyWaiter = Spawn(&rw);
        Spawn(&ctl);
    });
    EXPECT_EQ(got, 0x01u);
    EXPECT_TRUE(replied);
}

TEST(TaskEvents, MessageDoesNotWakeAWaiterWhoseMaskLacksTheMessageBit) {
    static ZPTaskID waiter;
    static bool woke;
    woke = false;
    std::function<void()> w = [] {
        ZPTaskWaitEvents(0x01);
        woke = true;
        ZPTaskMessage* m = ZPTaskReceiveMessage(false);
        ASSERT_NE(m, nullptr);
        ZPTaskReplyMessage(m, 9);
    };
    std::function<void()> sender = [] {
        int32_t reply = 0;
        EXPECT_TRUE(ZPTaskSendMessage(waiter, nullptr, &reply));
        EXPECT_EQ(reply, 9);
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        ZPTaskYield();
        EXPECT_FALSE(woke);
        EXPECT_TRUE(zptask::FindTask(waiter)->events & kZPTaskMessageEvent);
        ZPTaskWake(waiter, 1);
    };
    RunKernel([&] {
        waiter = Spawn(&w);
        Spawn(&sender);
        Spawn(&ctl);
    });
    EXPECT_TRUE(woke);
}

// ---- messages -------------------------------------------------------------------------------

TEST(TaskMessages, SendAndReplyInArrivalOrder) {
    static ZPTaskID server;
    static std::vector<int> served;
    served.clear();
    std::function<void()> srv = [] {
        for (int i = 0; i < 3; i++) {
            ZPTaskMessage* m = ZPTaskReceiveMessage(true);
            ASSERT_NE(m, nullptr);
            int v = *static_cast<int*>(m->payload);
            served.push_back(v);
            ZPTaskYield();  // the senders keep waiting meanwhile
            ZPTaskReplyMessage(m, v * 10);
            ZPTaskReplyMessage(m, -1);  // a second answer is ignored
        }
    };
    auto client = [](int v) {
        return std::function<void()>([v] {
            int payload = v;
            int32_t reply = 0;
            EXPECT_TRUE(ZPTaskSendMessage(server, &payload, &reply));
            EXPECT_EQ(reply, v * 10);
        });
    };
    std::function<void()> c1 = client(1), c2 = client(2), c3 = client(3);
    std::function<void()> bad = [] {
        int32_t reply = 5;
        EXPECT_FALSE(ZPTaskSendMessage(ZPTaskCurrent(), nullptr, &reply));  // to itself
        EXPECT_FALSE(ZPTaskSendMessage(ZPTaskID(~0ULL), nullptr, &reply));  // unknown
        EXPECT_EQ(reply, 0);
        EXPECT_EQ(ZPTaskReceiveMessage(false), nullptr);
    };
    RunKernel([&] {
        server = Spawn(&srv);
        Spawn(&c1);
        Spawn(&c2);
        Spawn(&c3);
        Spawn(&bad);
    });
    EXPECT_EQ(served, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(zptask::gK.messages.empty());
}

TEST(TaskMessages, KillingASenderWhoseMessageIsQueuedOrTaken) {
    static ZPTaskID server, queuedSender, takenSender;
    static bool serverDone;
    serverDone = false;
    std::function<void()> srv = [] {
        ZPTaskMessage* m = ZPTaskReceiveMessage(true);  // takenSender's message
        ZPTaskYield();
        ZPTaskYield();
        // Its sender was killed meanwhile: the sender id is gone, its data is still there
        // until the reply, and the reply is harmless.
        EXPECT_FALSE(m->sender);
        ASSERT_NE(m->payload, nullptr);
        EXPECT_EQ(*static_cast<int*>(m->payload), 7);
        ZPTaskReplyMessage(m, 1);
        // The queued message was withdrawn with its sender.
        EXPECT_EQ(ZPTaskReceiveMessage(false), nullptr);
        serverDone = true;
    };
    std::function<void()> sender = [] {
        int local = 7;
        ZPTaskSendMessage(server, &local, nullptr);
        ADD_FAILURE() << "a killed sender resumed";
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        ZPTaskKill(takenSender);
        ZPTaskKill(queuedSender);
    };
    RunKernel([&] {
        server = Spawn(&srv);
        takenSender = Spawn(&sender);
        queuedSender = Spawn(&sender);
        Spawn(&ctl);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);  // every stack given back
    EXPECT_TRUE(serverDone);
    EXPECT_TRUE(zptask::gK.messages.empty());
}

TEST(TaskMessages, AKilledSendersStackStaysWhileTheReceiverHoldsItsMessage) {
    // The receiver holds the message of a sender that is killed; the data behind the payload
    // lives on the sender's stack, which must stay its own until the receiver replies or ends.
    struct Case {
        const char* name;
        bool replies;
    };
    for (const Case& c : {Case{"replies", true}, Case{"ends without replying", false}}) {
        SCOPED_TRACE(c.name);
        static ZPTaskID server, sender;
        static bool replies, killed, serverDone;
        static uint64_t lo, hi, freshLo, freshHi;
        static int seen;
        replies = c.replies;
        killed = serverDone = false;
        freshLo = freshHi = 0;
        seen = 0;
        std::function<void()> srv = [] {
            struct Done {
                ~Done() { serverDone = true; }
            } done;
            ZPTaskMessage* m = ZPTaskReceiveMessage(true);
            ASSERT_NE(m, nullptr);
            while (!killed) ZPTaskYield();
            ASSERT_NE(m->payload, nullptr);
            seen = *static_cast<int*>(m->payload);
            *static_cast<int*>(m->payload) = 9;  // the receiver fills in its answer
            if (replies) ZPTaskReplyMessage(m, 1);
        };
        std::function<void()> snd = [] {
            int local = 7;
            ZPTaskStackBounds(nullptr, &lo, &hi);
            ZPTaskSendMessage(server, &local, nullptr);
            ADD_FAILURE() << "a killed sender resumed";
        };
        static std::function<void()> fresh = [] {
            ZPTaskStackBounds(nullptr, &freshLo, &freshHi);
            volatile char scribble[4096];  // would land on the sender's data if it had its stack
            for (size_t i = 0; i < sizeof scribble; i++) scribble[i] = char(0xEE);
        };
        std::function<void()> ctl = [] {
            ZPTaskYield();
            ZPTaskKill(sender);
            EXPECT_EQ(zptask::gZombies.size(), 1u);
            ZPTaskYield();  // stacks given up are released at the next switch
            Spawn(&fresh);
            for (int i = 0; i < 4 && !freshHi; i++) ZPTaskYield();
            EXPECT_TRUE(freshHi <= lo || hi <= freshLo) << "the killed sender's stack went to a new task";
            killed = true;
            while (!serverDone) ZPTaskYield();
            ZPTaskYield();
            EXPECT_TRUE(zptask::gZombies.empty());
        };
        RunKernel([&] {
            server = Spawn(&srv);
            sender = Spawn(&snd);
            Spawn(&ctl);
        });
        EXPECT_EQ(seen, 7);
        EXPECT_TRUE(zptask::gZombies.empty());
        EXPECT_EQ(zptask::FiberStacksMapped(), 0u);
        EXPECT_TRUE(zptask::gK.messages.empty());
    }
}

TEST(TaskMessages, ASendFailsWhenTheReceiverEndsWithoutReplying) {
    static ZPTaskID receiver;
    static int failed;
    failed = 0;
    std::function<void()> r = [] {
        ZPTaskReceiveMessage(true);  // takes one, never answers, then ends
        ZPTaskYield();
    };
    std::function<void()> s = [] {
        int32_t reply = 3;
        if (!ZPTaskSendMessage(receiver, nullptr, &reply)) failed++;
        EXPECT_EQ(reply, 0);
    };
    RunKernel([&] {
        receiver = Spawn(&r);
        Spawn(&s);  // taken, unanswered
        Spawn(&s);  // still queued
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);  // every stack given back
    EXPECT_EQ(failed, 2);
}

// ---- busy lock ------------------------------------------------------------------------------

TEST(TaskBusyLock, TasksTakeTurns) {
    static int32_t lock;
    static int inside, maxInside;
    lock = 0;
    inside = maxInside = 0;
    std::function<void()> body = [] {
        for (int i = 0; i < 5; i++) {
            ZPTaskBusyLock(&lock);
            inside++;
            maxInside = std::max(maxInside, inside);
            ZPTaskYield();
            inside--;
            ZPTaskBusyUnlock(&lock);
            ZPTaskYield();
        }
    };
    RunKernel([&] {
        for (int i = 0; i < 4; i++) Spawn(&body);
    });
    EXPECT_EQ(maxInside, 1);
    EXPECT_EQ(lock, 0);
    int32_t c = 5;
    EXPECT_EQ(ZPLockedIncrement(&c), 5);
    EXPECT_EQ(ZPLockedDecrement(&c), 6);
    EXPECT_EQ(c, 5);
}

}  // namespace
