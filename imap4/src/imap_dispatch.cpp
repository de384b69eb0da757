// The command table of the logged-in state, the dispatcher and the argument readers of the
// handlers.
#include <strings.h>

#include <cctype>
#include <cinttypes>

#include "imap_commands.h"
#include "selected_state.h"

namespace {

// Commands without a factory are known but not served yet; they are answered as not understood.
const IMAP4Command kCommands[] = {
    {"APPEND", false, NewIMAP4AppendHandler},
    {"CAPABILITY", false, NewIMAP4CapabilityHandler},
    {"CLOSE", false, NewIMAP4CloseHandler},
    {"CREATE", false, NewIMAP4CreateHandler},
    {"CHECK", false, NewIMAP4CheckHandler},
    {"COPY", false, NewIMAP4CopyHandler},
    {"DELETE", false, NewIMAP4DeleteHandler},
    {"DELETEACL", false, NewIMAP4DeleteACLHandler},
    {"EXAMINE", false, NewIMAP4ExamineHandler},
    {"EXPUNGE", false, NewIMAP4ExpungeHandler},
    {"FETCH", false, NewIMAP4FetchHandler},
    {"GETACL", false, NewIMAP4GetACLHandler},
    {"ID", false, NewIMAP4IDHandler},
    {"IDLE", false, NewIMAP4IdleHandler},
    {"LOGOUT", false, NewIMAP4LogoutHandler},
    {"LSUB", false, NewIMAP4LsubHandler},
    {"LIST", false, NewIMAP4ListHandler},
    {"LISTRIGHTS", false, NewIMAP4ListRightsHandler},
    {"MYRIGHTS", false, NewIMAP4MyRightsHandler},
    {"NOOP", false, NewIMAP4NoopHandler},
    {"NAMESPACE", false, NewIMAP4NamespaceHandler},
    {"RENAME", false, NewIMAP4RenameHandler},
    {"SELECT", false, NewIMAP4SelectHandler},
    {"SUBSCRIBE", false, NewIMAP4SubscribeHandler},
    {"SEARCH", false, NewIMAP4SearchHandler},
    {"STATUS", false, NewIMAP4StatusHandler},
    {"STORE", false, NewIMAP4StoreHandler},
    {"SETACL", false, NewIMAP4SetACLHandler},
    {"UNSUBSCRIBE", false, NewIMAP4UnsubscribeHandler},
    {"UNSELECT", false, NewIMAP4UnselectHandler},
    {"COPY", true, NewIMAP4UIDCopyHandler},
    {"EXPUNGE", true, NewIMAP4UIDExpungeHandler},
    {"FETCH", true, NewIMAP4UIDFetchHandler},
    {"SEARCH", true, NewIMAP4UIDSearchHandler},
    {"STORE", true, NewIMAP4UIDStoreHandler},
};

}  // namespace

const IMAP4Command* FindIMAP4Command(const char* word, bool uid) {
    for (const IMAP4Command& c : kCommands)
        if (c.uid == uid && strcasecmp(c.name, word) == 0) return &c;
    return nullptr;
}

ZPErr CIMAP4Protocol::DispatchCommand(std::string_view line) {
    IMAP4Log(5, "Rcv: %s", LogEscapeText(line).c_str());
    CIMAPTokenizer tokens(line);
    IMAPToken tag, word, sub;
    if (tokens.Next(&tag, fSettings.limits.tagMax) != kIMAPTokAtom) {
        fTag = "*";
        // An empty line after login is not counted as a bad command.
        return SendLine("* BAD [CLIENTBUG] null command");
    }
    fTag = tag.text;
    if (tokens.Next(&word, fSettings.limits.wordMax) != kIMAPTokAtom)
        return SendLine("%s BAD [CLIENTBUG] missing command", Tag());
    for (char& c : word.text) c = char(std::toupper(uint8_t(c)));
    fHandler.reset();
    bool uid = word.text == "UID";
    if (uid) {
        if (tokens.Next(&sub, fSettings.limits.wordMax) != kIMAPTokAtom) return CountBadCommand(word.text.c_str(), "");
        IMAP4Log(5, "Command: %s %s", word.text.c_str(), LogEscapeText(sub.text).c_str());
    }
    const IMAP4Command* c = FindIMAP4Command(uid ? sub.text.c_str() : word.text.c_str(), uid);
    std::unique_ptr<CIMAP4RequestHandler> h;
    if (c && c->factory && fBadCommands < fSettings.badCommandLimit) {
        try {
            h = c->factory();
        } catch (const std::bad_alloc&) {
        }
    }
    if (!h) return CountBadCommand(word.text.c_str(), uid ? sub.text.c_str() : "");
    fCommandName = c->name;
    h->Attach(this);
    CIMAP4RequestHandler* running = h.get();
    fHandler = std::move(h);
    int r = running->Start(&tokens);
    return r == kIMAP4Running ? 0 : CommandEnded(r);
}

ZPErr CIMAP4Protocol::CommandEnded(int r) {
    fHandler.reset();
    if (CInetClient* core = fHost ? fHost->Core() : nullptr) core->SettleListings();
    return r == kIMAP4Complete ? 0 : r;
}

ZPErr CIMAP4Protocol::HandleEvent(int32_t event, int32_t result) {
    if (!fHandler) return 0;
    int r = fHandler->HandleEvent(event, result);
    return r == kIMAP4Running ? 0 : CommandEnded(r);
}

ZPErr CIMAP4Protocol::HandleLine(std::string_view line) {
    if (!fHandler) return 0;
    IMAP4Log(5, "Rcv: %s", LogEscapeText(line).c_str());
    int r = fHandler->LineArrived(line);
    return r == kIMAP4Running ? 0 : CommandEnded(r);
}

ZPErr CIMAP4Protocol::CountBadCommand(const char* word, const char* sub) {
    fBadCommands++;
    if (fBadCommands < fSettings.badCommandLimit)
        return SendLine("%s BAD command not understood: %s %s", Tag(), LogEscapeText(word, 64).c_str(),
                        LogEscapeText(sub, 64).c_str());
    ZPErr r = SendLine("%s BAD too many bad commands, closing connection", Tag());
    RequestClose(true);
    return r;
}

int CIMAP4RequestHandler::Start(CIMAPTokenizer*) {
    ZPErr r = fSession->SendLine("%s BAD %s not supported", fSession->Tag(), fSession->CommandName());
    return r ? r : kIMAP4Complete;
}

int CIMAP4RequestHandler::GetArg(CIMAPTokenizer* tokens, std::string* out, size_t max, bool logData) {
    IMAPToken t;
    IMAPTokenKind k = tokens->Next(&t, max);
    if (k == kIMAPTokAtom || k == kIMAPTokQuoted) {
        if (!t.cut) {
            *out = std::move(t.text);
            return 1;
        }
        fSession->SendLine("* BAD [LIMIT] argument exceeds maximum length (%zu)", max);
    } else if (k == kIMAPTokLiteral) {
        if (t.literalSize >= max) {
            fSession->SendLine("* BAD [LIMIT] client literal exceeds maximum arg length (%" PRIu64 "/%zu)",
                               t.literalSize, max);
        } else {
            if (fSession->SendLine("+ Ready for argument")) return 0;
            ZPErr r = fSession->ReadLiteral(t.literalSize, out, logData);
            if (r == 0) r = fSession->ReadContinuation(&fRest);
            if (r) {
                fSession->SendFailure(r, "%s NO link failure", fSession->Tag());
                fSession->RequestClose(true);
                return 0;
            }
            tokens->Reset(fRest);
            return 1;
        }
    }
    fSession->SendLine("%s BAD [CLIENTBUG] bad/missing parameters", fSession->Tag());
    return 0;
}

int CIMAP4RequestHandler::GetArgPair(CIMAPTokenizer* tokens, std::string* first, size_t firstMax, std::string* second,
                                     size_t secondMax) {
    IMAPToken t;
    IMAPTokenKind k = tokens->Next(&t, firstMax);
    if ((k != kIMAPTokAtom && k != kIMAPTokQuoted) || t.cut) {
        fSession->SendLine("%s BAD [CLIENTBUG] bad/missing parameters", fSession->Tag());
        return 0;
    }
    *first = std::move(t.text);
    return GetArg(tokens, second, secondMax);
}
