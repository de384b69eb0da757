// The inbound session's command table and its dispatcher: which verb runs which handler, and the
// gates a command passes first (greeting, transaction, recipients, the states it is in order in,
// STARTTLS and authentication where they are required), each with its refusal. The simple
// commands that need no more than a reply live here too.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "smtp_replies.h"
#include "smtp_session.h"

namespace {

using CmdRow = SMTPCommand;
constexpr uint32_t kCmdAnyState = 0;
constexpr uint32_t kCmdGreetingStates = SMTPStateBit(SMTPState::kAwaitHelo) | SMTPStateBit(SMTPState::kAwaitMail);
constexpr uint32_t kCmdRecipientStates = SMTPStateBit(SMTPState::kAwaitRcpt) | SMTPStateBit(SMTPState::kAwaitData);
constexpr uint32_t kCmdTransferGates = CmdRow::kNeedsMail | CmdRow::kNeedsRcpt | CmdRow::kNeedsTLS | CmdRow::kNeedsAuthOnSubmission |
                               CmdRow::kRecordsError;

bool CmdLineIsVerb(const CmdRow& row, const char* line) {
    if (row.match == CmdRow::kWholeLine) return strcmp(line, row.verb) == 0;
    // A verb is a whole word: it ends at a space or at the line's end ("DATAX" is no DATA). Rows
    // whose verb ends in its space ("MAIL ") have their word's end in them.
    const size_t n = strlen(row.verb);
    if (strncasecmp(line, row.verb, n) != 0) return false;
    return row.verb[n - 1] == ' ' || line[n] == '\0' || line[n] == ' ';
}

}  // namespace

std::span<const SMTPCommand> CSMTPCon::Commands() {
    static const CmdRow kTable[] = {
        {"EHLO", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::Ehlo},
        {"HELO", CmdRow::kPrefix, 0, SMTPStateBit(SMTPState::kAwaitHelo), nullptr, smtpreply::kAlreadySaid, false,
         &CSMTPCon::Ehlo},
        {"MAIL ", CmdRow::kPrefix, CmdRow::kNeedsHelo | CmdRow::kNeedsTLS | CmdRow::kNeedsAuthOnSubmission | CmdRow::kRecordsError,
         kCmdGreetingStates, nullptr, smtpreply::kAlreadySentMail, false, &CSMTPCon::MailFrom},
        {"RCPT ", CmdRow::kPrefix, CmdRow::kNeedsMail | CmdRow::kNeedsTLS | CmdRow::kNeedsAuthOnSubmission | CmdRow::kRecordsError,
         kCmdRecipientStates, smtpreply::kNeedMailBeforeRcpt, smtpreply::kAlreadySentRcpt, false, &CSMTPCon::RcptTo},
        {"DATA", CmdRow::kPrefix, kCmdTransferGates, SMTPStateBit(SMTPState::kAwaitData), smtpreply::kNeedMailBeforeData,
         smtpreply::kAlreadySent, true, &CSMTPCon::Data},
        // Other servers of the product pass mail in their own frames; they are trusted or log in.
        {"MGP", CmdRow::kWholeLine, CmdRow::kTrustedOnly | kCmdTransferGates, SMTPStateBit(SMTPState::kAwaitData),
         smtpreply::kNeedMailBeforeData, smtpreply::kAlreadySent, true, &CSMTPCon::Mgp},
        {"RSET", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::Rset},
        {"AUTH", CmdRow::kPrefix, CmdRow::kOffersAuth | CmdRow::kUntilAuthenticated | CmdRow::kNeedsHeloName | CmdRow::kNeedsTLS,
         kCmdGreetingStates, nullptr, smtpreply::kNotNow, false, &CSMTPCon::Auth},
        {"STARTTLS", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::StartTLS},
        {"NOOP", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::Noop},
        {"HELP", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::Help},
        {"QUIT", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::Quit},
        {"VRFY ", CmdRow::kPrefix, CmdRow::kNeedsTLS, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::Vrfy},
        {"SEND", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::NotDone},
        {"SOML", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::NotDone},
        {"SAML", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::NotDone},
        {"EXPN", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::NotDone},
        {"TURN", CmdRow::kPrefix, 0, kCmdAnyState, nullptr, nullptr, false, &CSMTPCon::NotDone},
    };
    return kTable;
}

const SMTPCommand* CSMTPCon::Find(const char* line) const {
    for (const CmdRow& row : Commands()) {
        if (!CmdLineIsVerb(row, line)) continue;
        if ((row.gates & CmdRow::kOffersAuth) && authMask_ == 0) continue;
        return &row;
    }
    return nullptr;
}

bool CSMTPCon::PastAllowed(const SMTPCommand& row) const {
    // Every allowed state comes before the session's (the states beyond the bits count as past).
    const uint32_t bit = SMTPStateBit(state_);
    return row.allowedStates != kCmdAnyState && (bit == 0 || bit > row.allowedStates);
}

bool CSMTPCon::RefuseAtGate(const SMTPCommand& row, int32_t code, bool spend, const char* text, const char* arg) {
    lastReplyCode_ = code;
    if ((row.gates & CmdRow::kRecordsError) && decoder_) decoder_->LastSMTPError = code;
    if (spend && SpendBudget()) return false;
    Reply(text, arg);
    return false;
}

const SMTPCommand* CSMTPCon::Admit(const char* line) {
    const CmdRow* row = Find(line);
    if (!row || ((row->gates & CmdRow::kTrustedOnly) && !addressTrusted_ && !authenticated_)) {
        if (SpendBudget()) return nullptr;
        lastReplyCode_ = 500;
        Reply(smtpreply::kUnknownCommand, line);
        return nullptr;
    }
    const uint32_t g = row->gates;
    const char* lateArg = row->lateShowsLine ? line : row->verb;
    if (((g & CmdRow::kUntilAuthenticated) && authenticated_) || PastAllowed(*row)) {
        RefuseAtGate(*row, 503, true, row->late, lateArg);
        return nullptr;
    }
    if ((g & CmdRow::kNeedsHelo) && heloRequired_ && state_ < SMTPState::kAwaitMail) {
        RefuseAtGate(*row, 503, true, smtpreply::kNeedHelo, nullptr);
        return nullptr;
    }
    if ((g & CmdRow::kNeedsHeloName) && heloRequired_ && heloName_.empty()) {
        RefuseAtGate(*row, 503, true, smtpreply::kNeedHelo, nullptr);
        return nullptr;
    }
    if ((g & CmdRow::kNeedsMail) && (state_ <= SMTPState::kAwaitMail || !decoder_)) {
        RefuseAtGate(*row, 503, true, row->needsMail, nullptr);
        return nullptr;
    }
    if ((g & CmdRow::kNeedsRcpt) && state_ < SMTPState::kAwaitData) {
        // A client whose recipients were all refused sends DATA in good faith: not counted.
        RefuseAtGate(*row, 503, !decoder_ || decoder_->BadRecipientCount == 0, smtpreply::kNeedRcpt, nullptr);
        return nullptr;
    }
    if (row->allowedStates != kCmdAnyState && !(row->allowedStates & SMTPStateBit(state_))) {
        RefuseAtGate(*row, 503, true, row->late, lateArg);
        return nullptr;
    }
    if ((g & CmdRow::kNeedsTLS) && TLSRequiredFirst()) {
        // Not the message's error: the client is to protect the session first.
        lastReplyCode_ = 530;
        if (SpendBudget()) return nullptr;
        Reply(smtpreply::kNeedStartTLS);
        return nullptr;
    }
    if ((g & CmdRow::kNeedsAuthOnSubmission) && kind_ == kKindSubmission && !authenticated_) {
        RefuseAtGate(*row, 530, true, smtpreply::kNeedAuth, nullptr);
        return nullptr;
    }
    return row;
}

void CSMTPCon::Dispatch(const char* line) {
    if (const CmdRow* row = Admit(line)) (this->*row->handler)(line);
}

void CSMTPCon::Noop(const char*) { Reply(smtpreply::kNoop); }

void CSMTPCon::Help(const char*) {
    lastReplyCode_ = 500;
    if (SpendBudget()) return;
    Reply(smtpreply::kNoHelp);
}

void CSMTPCon::Quit(const char*) {
    SettleVerdicts();
    Reply(smtpreply::kClosing, host_.c_str());
    CloseStream();
    SetState(SMTPState::kClosing, "QUIT received, cleaning up");
}

void CSMTPCon::Rset(const char*) {
    SettleVerdicts();
    TransactionEnd(false);
}

void CSMTPCon::NotDone(const char* line) {
    size_t word = strcspn(line, " ");
    lastReplyCode_ = 502;
    Reply(smtpreply::kNotDone, int(std::min<size_t>(word, 1000)), line);
}
