// A message deleted elsewhere while this session still lists it: the session's listing keeps the
// row (no notice of the deletion has been taken in), so FETCH reaches the stale row. The other
// messages are answered under the numbers the client knows, the gone one gets no response, and
// the command ends with NO naming it; the session goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "imap4/imap_protocol.h"
#include "imap_core_host.h"
#include "inet_core_fixture.h"

namespace {

struct GoneCase {
    uint32_t gone;      // sequence number of the message deleted elsewhere
    const char* items;  // what the FETCH asks for
    bool needsOpen;     // whether the items need the message opened
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << "message " << c.gone << " gone, FETCH " << c.items; }

class IMAP4FetchGoneTest : public CoreFixture, public ::testing::WithParamInterface<GoneCase> {
  protected:
    void Login(GatewaySession& s) {
        ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    }
    // Runs one command line to its end: a walking command takes its steps on quiet turns, as
    // the session gives them.
    std::string Control(const std::string& line) { return ControlLine(control, line); }
    std::string Run(CIMAP4Protocol& p, CoreHost& h, const std::string& line) {
        h.out.clear();
        EXPECT_EQ(p.DispatchCommand(line), 0) << line;
        for (int steps = 0; p.HandlerRunning() && steps < 1000; steps++) EXPECT_EQ(p.HandleEvent(kInetNoEvent, 0), 0);
        EXPECT_FALSE(p.HandlerRunning()) << line;
        return h.out;
    }
};

// Sequence number -> UID of the untagged FETCH responses that carry a UID.
std::map<uint32_t, uint32_t> Answered(const std::string& out) {
    std::map<uint32_t, uint32_t> seen;
    static const std::regex line(R"(\* (\d+) FETCH \(UID (\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        seen[uint32_t(std::stoul((*it)[1]))] = uint32_t(std::stoul((*it)[2]));
    return seen;
}

std::string LastLine(const std::string& out) {
    size_t end = out.size() >= 2 ? out.size() - 2 : 0;
    size_t start = out.rfind("\r\n", end > 0 ? end - 1 : 0);
    return out.substr(start == std::string::npos ? 0 : start + 2, end - (start == std::string::npos ? 0 : start + 2));
}

TEST_P(IMAP4FetchGoneTest, TheOtherMessagesAreServedAndTheEndSaysNo) {
    const GoneCase& c = GetParam();
    {
        GatewaySession s;
        Login(s);
        CoreHost h(&s);
        CIMAP4Protocol p(&h, IMAP4Settings{});
        ASSERT_NE(Run(p, h, "a EXAMINE INBOX").find("a OK [READ-ONLY] EXAMINE completed"), std::string::npos);
        std::map<uint32_t, uint32_t> before = Answered(Run(p, h, "b FETCH 1:* UID"));
        ASSERT_EQ(before.size(), 10u) << h.out;
        uint32_t goneUID = before.at(c.gone);
        // Deleted elsewhere: through the core server, which tells this session's connection.
        ASSERT_EQ(Control("delete " + std::to_string(goneUID)), "ok");

        std::string out = Run(p, h, std::string("c FETCH 1:* ") + c.items);
        std::map<uint32_t, uint32_t> got = Answered(out);
        std::map<uint32_t, uint32_t> want = before;
        if (c.needsOpen) want.erase(c.gone);
        EXPECT_EQ(got, want) << out;
        if (c.needsOpen)
            EXPECT_TRUE(std::regex_match(LastLine(out), std::regex("c NO FETCH failed, message " +
                                                                   std::to_string(c.gone) +
                                                                   " could not be read, reason \\d+( \\([a-z -]+\\))?")))
                << LastLine(out);
        else
            EXPECT_EQ(LastLine(out), "c OK FETCH completed");
        // The session goes on: another message reads as itself.
        uint32_t other = c.gone == 1 ? 2 : 1;
        out = Run(p, h, "d UID FETCH " + std::to_string(before.at(other)) + " (UID BODY.PEEK[HEADER])");
        std::map<uint32_t, uint32_t> again = Answered(out);
        ASSERT_EQ(again.size(), 1u) << out;
        EXPECT_EQ(again.begin()->second, before.at(other)) << out;
        EXPECT_EQ(LastLine(out), "d OK FETCH completed");
    }
}

// How many turns a FETCH takes: a message that has to be opened ends the step while a later
// message is wanted (other sessions get their turn in between), but the last one wanted ends the
// command at once, so that its response and the tagged answer leave together.
struct StepCase {
    const char* set;  // the FETCH's set ("uid:" + sequence number: UID FETCH of that message)
    int turns;        // quiet turns after the command line until the tagged answer
    size_t answered;  // untagged FETCH responses
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << "FETCH " << c.set; }

class IMAP4FetchStepTest : public CoreFixture, public ::testing::WithParamInterface<StepCase> {};

TEST_P(IMAP4FetchStepTest, TheLastOpenedMessageEndsTheCommandAtOnce) {
    const StepCase& c = GetParam();
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_EQ(p.DispatchCommand("a EXAMINE INBOX"), 0);
    for (int steps = 0; p.HandlerRunning() && steps < 1000; steps++) ASSERT_EQ(p.HandleEvent(kInetNoEvent, 0), 0);
    ASSERT_NE(h.out.find("a OK [READ-ONLY] EXAMINE completed"), std::string::npos) << h.out;
    std::string set = c.set;
    std::string line = "b FETCH " + set + " (UID BODY.PEEK[])";
    if (set.rfind("uid:", 0) == 0) {
        // The UID of that sequence number, from the listing (no open needed).
        h.out.clear();
        ASSERT_EQ(p.DispatchCommand("u FETCH " + set.substr(4) + " UID"), 0);
        for (int steps = 0; p.HandlerRunning() && steps < 1000; steps++) ASSERT_EQ(p.HandleEvent(kInetNoEvent, 0), 0);
        std::map<uint32_t, uint32_t> uid = Answered(h.out);
        ASSERT_EQ(uid.size(), 1u) << h.out;
        line = "b UID FETCH " + std::to_string(uid.begin()->second) + " (UID BODY.PEEK[])";
    }
    h.out.clear();
    ASSERT_EQ(p.DispatchCommand(line), 0);
    int turns = 0;
    for (; p.HandlerRunning() && turns < 1000; turns++) ASSERT_EQ(p.HandleEvent(kInetNoEvent, 0), 0);
    EXPECT_EQ(turns, c.turns) << line;
    EXPECT_EQ(Answered(h.out).size(), c.answered) << h.out;
    EXPECT_EQ(LastLine(h.out), "b OK FETCH completed");
}

INSTANTIATE_TEST_SUITE_P(Cases, IMAP4FetchStepTest,
                         ::testing::Values(StepCase{"10", 0, 1}, StepCase{"1", 0, 1}, StepCase{"uid:4", 0, 1},
                                           // Two opens: one more turn; three: two more.
                                           StepCase{"2,9", 1, 2}, StepCase{"3:5", 2, 3}));

INSTANTIATE_TEST_SUITE_P(Cases, IMAP4FetchGoneTest,
                         ::testing::Values(GoneCase{3, "(UID BODY.PEEK[])", true},
                                           GoneCase{1, "(UID BODY.PEEK[HEADER])", true},
                                           GoneCase{10, "(UID RFC822.SIZE BODY.PEEK[TEXT])", true},
                                           // Listing items need no open: the stale row answers them.
                                           GoneCase{4, "(UID FLAGS)", false}));

}  // namespace
