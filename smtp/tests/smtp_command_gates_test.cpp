// The inbound session's command table and its gates, driven through the session's own dispatcher:
// a table of session state x command line -> the reply the client gets, then the budget and the
// message's recorded error that the gates keep.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mime/imrfcd.h"
#include "src/inbound/smtp_session.h"

namespace {

// A session whose replies are kept instead of sent, set up as the listener's configuration and
// the conversation so far would leave it.
class GateSession : public CSMTPCon {
  public:
    struct Setup {
        SMTPState state = SMTPState::kAwaitMail;
        Kind kind = kKindPlain;
        bool heloRequired = false;
        int16_t tlsMode = 0;  // 1: STARTTLS required before mail
        bool tlsActive = false;
        uint16_t authMask = 6;
        bool authenticated = false;
        bool trusted = false;
        const char* heloName = "client.test";
        bool transaction = false;  // MAIL FROM taken: the message decoder exists
    };

    explicit GateSession(const Setup& s) {
        state_ = s.state;
        phase_ = SMTPPhase::kServing;
        kind_ = s.kind;
        heloRequired_ = s.heloRequired ? 1 : 0;
        tlsMode_ = s.tlsMode;
        tlsActive_ = s.tlsActive;
        authMask_ = s.authMask;
        authenticated_ = s.authenticated;
        addressTrusted_ = s.trusted;
        heloName_ = s.heloName;
        host_ = "mx.test";
        peer_ = "192.0.2.7";
        if (s.transaction) decoder_ = std::make_unique<CIMRFCd>();
    }

    CIMRFCd* Decoder() { return decoder_.get(); }
    int32_t Budget() const { return budget_; }

    std::vector<std::string> sent;

  protected:
    ZPErr SendLine(const char* text, size_t length) override {
        sent.emplace_back(text, length);
        return 0;
    }
};

std::string Name(SMTPState s) {
    switch (s) {
        case SMTPState::kAwaitHelo: return "awaiting EHLO";
        case SMTPState::kAwaitMail: return "awaiting MAIL";
        case SMTPState::kAwaitRcpt: return "awaiting RCPT";
        case SMTPState::kAwaitData: return "awaiting RCPT/DATA";
        default: return "state " + std::to_string(int(s));
    }
}

struct GateCase {
    const char* what;
    GateSession::Setup setup;
    const char* line;
    const char* reply;  // the one reply line expected
};

std::ostream& operator<<(std::ostream& os, const GateCase& c) {
    const GateSession::Setup& s = c.setup;
    os << "[" << c.what << "] " << Name(s.state) << (s.transaction ? ", transaction open" : "")
       << (s.kind == CSMTPCon::kKindSubmission ? ", submission port" : "")
       << (s.heloRequired ? ", HELO required" : "") << (s.tlsMode == 1 ? ", STARTTLS required" : "")
       << (s.tlsActive ? ", TLS on" : "") << (s.authenticated ? ", authenticated" : "")
       << (s.trusted ? ", trusted address" : "") << (s.authMask == 0 ? ", no AUTH" : "")
       << ", heloName '" << s.heloName << "': \"" << c.line << "\" -> \"" << c.reply << "\"";
    return os;
}

using S = SMTPState;
using SessionSetup = GateSession::Setup;

SessionSetup At(S state) {
    SessionSetup s;
    s.state = state;
    s.transaction = state == S::kAwaitRcpt || state == S::kAwaitData;
    return s;
}
SessionSetup HeloRequired(SessionSetup s) {
    s.heloRequired = true;
    return s;
}
SessionSetup TLSRequired(SessionSetup s) {
    s.tlsMode = 1;
    return s;
}
SessionSetup Submission(SessionSetup s) {
    s.kind = CSMTPCon::kKindSubmission;
    return s;
}
SessionSetup Authenticated(SessionSetup s) {
    s.authenticated = true;
    return s;
}
SessionSetup Trusted(SessionSetup s) {
    s.trusted = true;
    return s;
}
SessionSetup NoHeloName(SessionSetup s) {
    s.heloName = "";
    return s;
}
SessionSetup NoAuth(SessionSetup s) {
    s.authMask = 0;
    return s;
}
SessionSetup NoTransaction(SessionSetup s) {
    s.transaction = false;
    return s;
}

// Refusals by the gates, and the commands that pass them to a handler with a reply of its own.
const GateCase kGateCases[] = {
    // HELO once; EHLO starts again instead.
    {"HELO twice", At(S::kAwaitMail), "HELO again.test", "503 5.5.1 Already said HELO"},
    {"HELO twice, any case", At(S::kAwaitData), "helo again.test", "503 5.5.1 Already said HELO"},
    {"HELO first", NoHeloName(At(S::kAwaitHelo)), "HELO client.test",
     "250 mx.test Hello client.test (192.0.2.7), pleased to meet you"},
    // MAIL FROM
    {"MAIL before HELO where required", HeloRequired(At(S::kAwaitHelo)), "MAIL FROM:<a@b.test>",
     "503 5.5.1 Must send EHLO/HELO first"},
    {"MAIL before HELO where not required", At(S::kAwaitHelo), "MAIL TO:<a@b.test>", "500 5.5.2 Syntax error"},
    {"MAIL twice", At(S::kAwaitRcpt), "MAIL FROM:<a@b.test>", "503 5.5.1 Already sent MAIL FROM"},
    {"MAIL after RCPT", At(S::kAwaitData), "MAIL FROM:<a@b.test>", "503 5.5.1 Already sent MAIL FROM"},
    {"MAIL in clear where STARTTLS is required", TLSRequired(At(S::kAwaitMail)), "MAIL FROM:<a@b.test>",
     "523 5.7.10 Must issue a STARTTLS command first"},
    {"MAIL unauthenticated on submission", Submission(At(S::kAwaitMail)), "MAIL FROM:<a@b.test>",
     "530 5.7.0 Must authenticate first"},
    {"MAIL authenticated on submission", Authenticated(Submission(At(S::kAwaitMail))), "MAIL FRM:<a@b.test>",
     "500 5.5.2 Syntax error"},
    {"MAIL under TLS where required", [] {
         SessionSetup s = TLSRequired(At(S::kAwaitMail));
         s.tlsActive = true;
         return s;
     }(),
     "MAIL X", "500 5.5.2 Syntax error"},
    // RCPT TO
    {"RCPT before HELO", At(S::kAwaitHelo), "RCPT TO:<c@d.test>", "503 5.5.1 Must send MAIL FROM before RCPT TO"},
    {"RCPT before MAIL", At(S::kAwaitMail), "RCPT TO:<c@d.test>", "503 5.5.1 Must send MAIL FROM before RCPT TO"},
    {"RCPT without a message", NoTransaction(At(S::kAwaitRcpt)), "RCPT TO:<c@d.test>",
     "503 5.5.1 Must send MAIL FROM before RCPT TO"},
    {"RCPT before MAIL outranks STARTTLS", TLSRequired(At(S::kAwaitMail)), "RCPT TO:<c@d.test>",
     "503 5.5.1 Must send MAIL FROM before RCPT TO"},
    {"RCPT in clear where STARTTLS is required", TLSRequired(At(S::kAwaitRcpt)), "RCPT TO:<c@d.test>",
     "523 5.7.10 Must issue a STARTTLS command first"},
    {"RCPT unauthenticated on submission", Submission(At(S::kAwaitData)), "RCPT TO:<c@d.test>",
     "530 5.7.0 Must authenticate first"},
    // DATA
    {"DATA before HELO", At(S::kAwaitHelo), "DATA", "503 5.5.1 Must send MAIL FROM before DATA"},
    {"DATA before MAIL", At(S::kAwaitMail), "DATA", "503 5.5.1 Must send MAIL FROM before DATA"},
    {"DATA before RCPT", At(S::kAwaitRcpt), "DATA", "503 5.5.1 Must send at least one RCPT TO"},
    {"DATA before RCPT outranks submission", Submission(At(S::kAwaitRcpt)), "DATA",
     "503 5.5.1 Must send at least one RCPT TO"},
    {"DATA in clear where STARTTLS is required", TLSRequired(At(S::kAwaitData)), "DATA",
     "523 5.7.10 Must issue a STARTTLS command first"},
    {"DATA unauthenticated on submission", Submission(At(S::kAwaitData)), "DATA", "530 5.7.0 Must authenticate first"},
    // MGP: known to trusted addresses and authenticated clients only, then DATA's gates
    {"MGP from a stranger", At(S::kAwaitData), "MGP", "500 5.5.2 Command not recognized: MGP"},
    {"MGP before MAIL, trusted", Trusted(At(S::kAwaitMail)), "MGP", "503 5.5.1 Must send MAIL FROM before DATA"},
    {"MGP before RCPT, authenticated", Authenticated(At(S::kAwaitRcpt)), "MGP",
     "503 5.5.1 Must send at least one RCPT TO"},
    {"MGP is one word in upper case", Trusted(At(S::kAwaitData)), "mgp", "500 5.5.2 Command not recognized: mgp"},
    {"MGP with a parameter", Trusted(At(S::kAwaitData)), "MGP X", "500 5.5.2 Command not recognized: MGP X"},
    // AUTH
    {"AUTH twice", Authenticated(At(S::kAwaitMail)), "AUTH PLAIN", "503 5.5.1 Command not allowed at this time"},
    {"AUTH in a transaction", At(S::kAwaitRcpt), "AUTH PLAIN", "503 5.5.1 Command not allowed at this time"},
    {"AUTH in a transaction, no HELO name", HeloRequired(NoHeloName(At(S::kAwaitData))), "AUTH PLAIN",
     "503 5.5.1 Command not allowed at this time"},
    {"AUTH before HELO where required", HeloRequired(NoHeloName(At(S::kAwaitHelo))), "AUTH PLAIN",
     "503 5.5.1 Must send EHLO/HELO first"},
    {"AUTH after an EHLO without a name where HELO is required", HeloRequired(NoHeloName(At(S::kAwaitMail))),
     "AUTH LOGIN", "503 5.5.1 Must send EHLO/HELO first"},
    {"AUTH in clear where STARTTLS is required", TLSRequired(At(S::kAwaitMail)), "AUTH LOGIN",
     "523 5.7.10 Must issue a STARTTLS command first"},
    {"AUTH switched off", NoAuth(At(S::kAwaitMail)), "AUTH PLAIN", "500 5.5.2 Command not recognized: AUTH PLAIN"},
    // The simple commands
    {"VRFY in clear where STARTTLS is required", TLSRequired(At(S::kAwaitMail)), "VRFY postmaster",
     "523 5.7.10 Must issue a STARTTLS command first"},
    {"VRFY postmaster", At(S::kAwaitHelo), "VRFY postmaster", "250 2.1.5 Postmaster <postmaster@mx.test>"},
    {"VRFY someone", At(S::kAwaitData), "VRFY someone",
     "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery"},
    {"NOOP in a transaction", TLSRequired(At(S::kAwaitData)), "noop", "250 2.5.0 NOOP complete"},
    {"HELP", At(S::kAwaitMail), "HELP", "500 5.5.1 HELP command not supported"},
    {"EXPN", At(S::kAwaitMail), "EXPN staff", "502 5.5.1 I don't do EXPN"},
    {"TURN", At(S::kAwaitHelo), "turn", "502 5.5.1 I don't do turn"},
    {"unknown", At(S::kAwaitMail), "XYZZY now", "500 5.5.2 Command not recognized: XYZZY now"},
    {"STARTTLS when not offered", At(S::kAwaitMail), "STARTTLS", "500 5.5.2 Command not recognized: STARTTLS"},
    {"STARTTLS with a parameter", At(S::kAwaitMail), "STARTTLS now", "501 5.5.4 Syntax error (no parameters allowed)"},
    {"QUIT", At(S::kAwaitData), "QUIT", "221 2.0.0 mx.test closing connection"},
    // A verb is a whole word: a longer word that begins with one is no command.
    {"DATAX", At(S::kAwaitData), "DATAX", "500 5.5.2 Command not recognized: DATAX"},
    {"QUITNOW", At(S::kAwaitMail), "QUITNOW", "500 5.5.2 Command not recognized: QUITNOW"},
    {"NOOPS", At(S::kAwaitMail), "NOOPS", "500 5.5.2 Command not recognized: NOOPS"},
    {"RSETALL", At(S::kAwaitRcpt), "RSETALL", "500 5.5.2 Command not recognized: RSETALL"},
    {"HELOX x", NoHeloName(At(S::kAwaitHelo)), "HELOX x", "500 5.5.2 Command not recognized: HELOX x"},
    {"EHLOX x", At(S::kAwaitMail), "EHLOX x", "500 5.5.2 Command not recognized: EHLOX x"},
    {"STARTTLSX where offered", TLSRequired(At(S::kAwaitMail)), "STARTTLSX",
     "500 5.5.2 Command not recognized: STARTTLSX"},
    {"AUTHX", At(S::kAwaitMail), "AUTHX PLAIN", "500 5.5.2 Command not recognized: AUTHX PLAIN"},
    {"VRFYX", At(S::kAwaitMail), "VRFYX postmaster", "500 5.5.2 Command not recognized: VRFYX postmaster"},
    {"EXPNX", At(S::kAwaitMail), "EXPNX staff", "500 5.5.2 Command not recognized: EXPNX staff"},
    {"MAILX", At(S::kAwaitMail), "MAILX FROM:<a@b.test>", "500 5.5.2 Command not recognized: MAILX FROM:<a@b.test>"},
    {"NOOP with its optional word", At(S::kAwaitMail), "NOOP again", "250 2.5.0 NOOP complete"},
    {"QUIT in lower case", At(S::kAwaitMail), "quit", "221 2.0.0 mx.test closing connection"},
};

class CommandGates : public ::testing::TestWithParam<GateCase> {};

TEST_P(CommandGates, AnswerTheCommandOfTheState) {
    const GateCase& c = GetParam();
    GateSession s(c.setup);
    s.Dispatch(c.line);
    ASSERT_EQ(s.sent.size(), 1u) << c;
    EXPECT_EQ(s.sent[0], c.reply) << c;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandGates, ::testing::ValuesIn(kGateCases));

// The commands whose handlers start the real work (a login, the recipient's lookup, the
// transfer): the gates let them through to their handler and say nothing themselves.
struct PassCase {
    const char* what;
    SessionSetup setup;
    const char* line;
    const char* verb;  // the table's row the dispatcher runs
};

std::ostream& operator<<(std::ostream& os, const PassCase& c) {
    return os << "[" << c.what << "] " << Name(c.setup.state) << ": \"" << c.line << "\" -> row " << c.verb;
}

const PassCase kPassCases[] = {
    {"AUTH before MAIL", At(S::kAwaitMail), "AUTH PLAIN", "AUTH"},
    {"AUTH before HELO where not required", NoHeloName(At(S::kAwaitHelo)), "AUTH LOGIN", "AUTH"},
    {"AUTH under TLS where required", [] {
         SessionSetup s = TLSRequired(At(S::kAwaitMail));
         s.tlsActive = true;
         return s;
     }(),
     "AUTH CRAM-MD5", "AUTH"},
    {"RCPT after MAIL", At(S::kAwaitRcpt), "rcpt to:<c@d.test>", "RCPT "},
    {"RCPT after RCPT", Authenticated(Submission(At(S::kAwaitData))), "RCPT TO:<e@d.test>", "RCPT "},
    {"DATA after RCPT", At(S::kAwaitData), "DATA", "DATA"},
    {"MGP after RCPT, trusted", Trusted(At(S::kAwaitData)), "MGP", "MGP"},
    {"EHLO again in a transaction", At(S::kAwaitData), "EHLO again.test", "EHLO"},
    {"STARTTLS in a transaction", TLSRequired(At(S::kAwaitRcpt)), "STARTTLS", "STARTTLS"},
    {"RSET before HELO", At(S::kAwaitHelo), "RSET", "RSET"},
    {"HELO with its name", NoHeloName(At(S::kAwaitHelo)), "helo client.test", "HELO"},
    {"EHLO with its name", At(S::kAwaitMail), "ehlo client.test", "EHLO"},
    {"DATA in lower case", At(S::kAwaitData), "data", "DATA"},
};

class CommandPasses : public ::testing::TestWithParam<PassCase> {};

TEST_P(CommandPasses, ReachesItsHandlerWithoutAReply) {
    const PassCase& c = GetParam();
    GateSession s(c.setup);
    const SMTPCommand* row = s.Admit(c.line);
    ASSERT_NE(row, nullptr) << c << "; refused with: " << (s.sent.empty() ? std::string("(nothing)") : s.sent[0]);
    EXPECT_STREQ(row->verb, c.verb) << c;
    EXPECT_TRUE(s.sent.empty()) << c << "; sent: " << s.sent[0];
    EXPECT_EQ(s.Budget(), CSMTPCon::kInvalidBudget) << c;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandPasses, ::testing::ValuesIn(kPassCases));

TEST(CommandGateBookkeeping, HeloMovesTheSessionOnAndQuitClosesIt) {
    GateSession s(NoHeloName(At(S::kAwaitHelo)));
    s.Dispatch("HELO client.test");
    EXPECT_EQ(s.State(), S::kAwaitMail);
    s.Dispatch("QUIT");
    EXPECT_EQ(s.State(), S::kClosing);
}

// Every refused command spends the budget: the tenth closes the session without a reply.
TEST(CommandGateBookkeeping, RefusalsSpendTheInvalidCommandBudget) {
    const char* refused[] = {"RCPT TO:<a@b.test>", "DATA", "XYZZY", "HELO x", "HELP"};
    for (const char* line : refused) {
        GateSession s(At(S::kAwaitMail));
        s.Dispatch("HELO x");  // already said: spends one
        for (int i = 0; i < CSMTPCon::kInvalidBudget - 2; i++) s.Dispatch(line);
        ASSERT_EQ(s.sent.size(), size_t(CSMTPCon::kInvalidBudget - 1)) << line;
        EXPECT_NE(s.State(), S::kClosing) << line;
        s.Dispatch(line);
        EXPECT_EQ(s.sent.size(), size_t(CSMTPCon::kInvalidBudget - 1)) << line << ": the last refusal is not sent";
        EXPECT_EQ(s.State(), S::kClosing) << line;
    }
}

// A client whose recipients were all refused sends DATA in good faith: that refusal is not
// counted, every other gate's is.
TEST(CommandGateBookkeeping, DataAfterRefusedRecipientsIsNotCounted) {
    GateSession s(At(S::kAwaitRcpt));
    s.Decoder()->BadRecipientCount = 1;
    for (int i = 0; i < 3 * CSMTPCon::kInvalidBudget; i++) s.Dispatch("DATA");
    EXPECT_EQ(s.sent.size(), size_t(3 * CSMTPCon::kInvalidBudget));
    EXPECT_EQ(s.Budget(), CSMTPCon::kInvalidBudget);
    EXPECT_NE(s.State(), S::kClosing);

    GateSession fresh(At(S::kAwaitRcpt));
    fresh.Dispatch("DATA");
    EXPECT_EQ(fresh.Budget(), CSMTPCon::kInvalidBudget - 1);
}

// The transaction's gates record their refusal as the message's last SMTP error (the mail rules
// read it); STARTTLS's gate and the other commands' gates do not.
TEST(CommandGateBookkeeping, TransactionRefusalsAreTheMessagesLastError) {
    struct Case {
        SessionSetup setup;
        const char* line;
        int32_t error;
    } cases[] = {
        {At(S::kAwaitData), "MAIL FROM:<a@b.test>", 503},
        {At(S::kAwaitRcpt), "DATA", 503},
        {Submission(At(S::kAwaitData)), "RCPT TO:<c@d.test>", 530},
        {TLSRequired(At(S::kAwaitData)), "RCPT TO:<c@d.test>", 0},
        {At(S::kAwaitData), "AUTH PLAIN", 0},
        {At(S::kAwaitData), "HELO x", 0},
    };
    for (const Case& c : cases) {
        GateSession s(c.setup);
        s.Decoder()->LastSMTPError = 0;
        s.Dispatch(c.line);
        ASSERT_EQ(s.sent.size(), 1u) << c.line;
        EXPECT_EQ(s.Decoder()->LastSMTPError, c.error) << c.line << " -> " << s.sent[0];
    }
}

}  // namespace
