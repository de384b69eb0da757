// The inbound session's wait for the core server's confirmation of an uploaded message (with
// pipelining nothing is read meanwhile): it sleeps until the core server's close of the message
// wakes it, then answers the client; it does not look again and again while the answer is away.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "smtp/smtp_con.h"
#include "src/inbound/smtp_session.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"

namespace {

// A session that has uploaded its message and waits for the confirmation; replies are kept.
class ConfirmSession : public CSMTPCon {
  public:
    ConfirmSession() {
        phase_ = SMTPPhase::kServing;
        state_ = SMTPState::kAwaitConfirm;
        transientId_ = 41;
        announced_ = true;
        dataEnded_ = true;
        ZPTimeoutStartSecs(&watchdog_, 600);
    }
    // The session's loop while it waits: the passes it made.
    int RunWhileWaiting(ZPTaskID self) {
        task_ = self;
        int passes = 0;
        while (phase_ == SMTPPhase::kServing && state_ == SMTPState::kAwaitConfirm) {
            passes++;
            Serve();
        }
        return passes;
    }
    SMTPPhase Phase() const { return phase_; }
    std::vector<std::string> sent;

  protected:
    ZPErr SendLine(const char* text, size_t length) override {
        sent.emplace_back(text, length);
        return 0;
    }
};

void CoreRequest(CSMTPCon* s, int cls, int16_t id) {
    uint8_t rec[1104] = {0};
    ZPStore16(rec, uint16_t(id));
    s->HandleRequest(cls, rec);
}

TEST(SMTPConfirmWait, TheCoreServersCloseWakesTheWaitingSessionWhichDoesNotSpin) {
    struct Restore {
        SMTPConSettings saved = SMTPConGetSettings();
        ~Restore() { SMTPConSetSettings(saved); }
    } restore;
    SMTPConSettings pipelined = restore.saved;
    pipelined.pipelining = 1;
    SMTPConSetSettings(pipelined);

    ConfirmSession session;
    ZPTaskID sessionTask{};
    int passes = -1;
    uint32_t stateBeforeClose = 99, stateAfterClose = 99;
    std::function<void()> sessionBody = [&] { passes = session.RunWhileWaiting(ZPTaskCurrent()); };
    std::function<void()> coreBody = [&] {
        // The answer is away for a tenth of a second: the session sleeps through it.
        ZPTaskYieldMillis(100, false);
        ZPTaskGetState(sessionTask, &stateBeforeClose);
        CoreRequest(&session, 11, 41);  // the message is stored
        CoreRequest(&session, 12, 41);  // and closed: the session answers its client
        ZPTaskGetState(sessionTask, &stateAfterClose);
    };
    ASSERT_EQ(zrtest::RunKernel([&] {
                  sessionTask = zrtest::Spawn(&sessionBody);
                  zrtest::Spawn(&coreBody);
              }),
              0);
    // Asleep (not polling) when the close came, and made ready by it, not by a later look.
    EXPECT_EQ(stateBeforeClose, uint32_t(kZPTaskTimedWait));
    EXPECT_EQ(stateAfterClose, uint32_t(kZPTaskReady));
    // One pass to go to sleep, one after the wake (a look of the link and the service may fall
    // in between on a machine that held the kernel thread back); a 2 ms poll takes dozens.
    EXPECT_GE(passes, 1);
    EXPECT_LE(passes, 3);
    EXPECT_EQ(session.State(), SMTPState::kMessageDone);
    EXPECT_EQ(session.Phase(), SMTPPhase::kServing);
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0], "250 2.6.0 Message accepted, transient identifier was 41");
}

}  // namespace
