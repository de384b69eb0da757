// APPEND: a new message in the target mailbox, filled from the client's literal by the intake
// decoder through the in-process message link, that is through the user's own session.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "imap4/imap_fetch.h"
#include "imap_commands.h"
#include "mailbox_store.h"
#include "message_link.h"
#include "mime/mime_intake.h"
#include "mime/inet_date.h"
#include "selected_state.h"

namespace {

struct AppendRequest;

class CIMAP4AppendHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer* tokens) override;

  private:
    // The literal read into the new message and its state set: false when it could not be (the
    // message was taken back and the command answered with *answered).
    bool Fill(CInetClient* core, int16_t message, uint32_t uid, const AppendRequest& req, std::string* messageID,
              int* answered);
    // The stored message numbered in the selected mailbox and announced; 0 or the error.
    ZPErr AnnounceInSelection(CInetClient* core, uint32_t uid);
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    int Bad() {
        ZPErr r = fSession->SendLine("%s BAD APPEND bad/missing parameters", fSession->Tag());
        fSession->NoteBadCommand();
        return Done(r);
    }
};

// How long the target folder stays open after an APPEND that did not go to the selected
// mailbox: the next APPEND into it finds it open and does not read its listing again.
constexpr int32_t kAppendTargetLinger = 120;
// The decoder stopped without ending the message.
constexpr ZPErr kAppendUnended = 1019;

// Takes back a message that could not be finished: deleted through itself (its own ObjID, not a
// row of the folder, which may name another message by now), then closed. The core server also
// takes back any message whose writer closes it after a refused write or goes away unfinished.
void DiscardMessage(CInetClient* core, int16_t message, uint32_t uid) {
    if (core->SetOpenInetObj(message, nullptr) != 0) return;
    ZPErr r = core->DeleteObject(-1);
    ZPErr c = core->CloseObjectRequest(message);
    IMAP4Log(2, "AppendHandler: removed the unfinished message %u: %d/%d", uid, int(r), int(c));
}

// What an APPEND line asks: the message's flags, arrival date and size.
struct AppendRequest {
    uint32_t arrival = 0;  // 0: the server's clock
    uint64_t size = 0;
    bool wantFlagged = false, wantSeen = false;
    std::string keptText;  // \Draft, \Answered and keywords, as a STORE keeps them
};

// \Seen and \Flagged go to the message's read state and flagged bit; \Draft, \Answered and
// keywords are kept with the message as a STORE keeps them.
void TakeAppendFlags(const std::string& flags, AppendRequest* req) {
    IMAP4KeptFlags kept;
    for (size_t p = 0; p < flags.size();) {
        size_t e = flags.find(' ', p);
        std::string f = flags.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (strcasecmp(f.c_str(), "\\Flagged") == 0) req->wantFlagged = true;
        else if (strcasecmp(f.c_str(), "\\Seen") == 0) req->wantSeen = true;
        else if (strcasecmp(f.c_str(), "\\Draft") == 0) kept.draft = 1;
        else if (strcasecmp(f.c_str(), "\\Answered") == 0) kept.answered = 1;
        else if (IMAP4IsKeyword(f) && kept.keywords.size() < 16) {
            bool have = false;
            for (const std::string& k : kept.keywords) have |= strcasecmp(k.c_str(), f.c_str()) == 0;
            if (!have) kept.keywords.push_back(f);
        }
        p = e == std::string::npos ? flags.size() : e + 1;
    }
    req->keptText = IMAP4KeptFlagsText(kept);
}

// The rest of the line after the mailbox: the optional flag list and date-time, then the
// literal's announcement. False when any of it is malformed.
bool ParseAppendRequest(const std::string& rest, AppendRequest* req) {
    std::string flags;
    size_t at = 0;
    auto blanks = [&] {
        while (at < rest.size() && rest[at] == ' ') at++;
    };
    blanks();
    if (at < rest.size() && rest[at] == '(') {
        size_t close = rest.find(')', at);
        if (close == std::string::npos) return false;
        flags = rest.substr(at + 1, close - at - 1);
        at = close + 1;
        blanks();
    }
    // The date-time becomes the message's arrival date (RFC 3501 6.3.11).
    if (at < rest.size() && rest[at] == '"') {
        size_t close = rest.find('"', at + 1);
        if (close == std::string::npos) return false;
        ZPSeconds when = 0;
        std::string text = rest.substr(at + 1, close - at - 1);
        if (!ParseInetDate(text.c_str(), ZPTZId(0x0ACE0000), &when) || when <= 0 || when > 0xFFFFFFFFll) return false;
        req->arrival = uint32_t(when);
        at = close + 1;
        blanks();
    }
    // A size of 0, a negative or absurd one, or anything but the literal at the line's end.
    if (at >= rest.size() || !IMAPParseLiteralSize(std::string_view(rest).substr(at), &req->size) || req->size == 0 ||
        req->size > CMIMEIntake::kMaxMessage)
        return false;
    TakeAppendFlags(flags, req);
    return req->keptText.size() <= 250;
}

// Opens the target mailbox (the selected one is made current): 0 with its ObjID, or the error.
ZPErr OpenAppendTarget(CInetClient* core, const IMAP4Selection& sel, const std::string& name, bool selected,
                       int16_t* target) {
    if (selected) {
        *target = sel.objID;
        return core->SetOpenInetObj(sel.objID, nullptr);
    }
    CPathParser parser;
    int levels = IMAP4ParseMailbox(&parser, name);
    ZPErr r = kIMAP4NoSuchFolder;
    if (levels > 0) {
        size_t n = 0;
        const uint8_t* path = parser.IntPath(0, levels - 1, &n);
        r = core->OpenPathSpecial(1, reinterpret_cast<const char*>(path), nullptr, nullptr);
        if (r == 0 && (r = core->WaitForObject(-1))) core->CloseObject(0);
    }
    if (r == 0) *target = core->GetCurrentObjID();
    return r;
}

// The literal line by line into the decoder: CR LF ends a line (a bare LF too); then the end.
int32_t FeedLiteral(CMIMEIntake* decoder, const std::string& literal) {
    int32_t fed = 0;
    for (size_t p = 0; p < literal.size() && fed == 0;) {
        size_t e = literal.find('\n', p);
        size_t end = e == std::string::npos ? literal.size() : e;
        size_t len = end - p;
        if (len && literal[end - 1] == '\r' && e != std::string::npos) len--;
        fed = decoder->AcceptLine(literal.data() + p, len);
        p = e == std::string::npos ? literal.size() : e + 1;
    }
    if (fed == 0) fed = decoder->AcceptLine(nullptr);
    return fed;
}

// The message's flags and read state, set on the message itself once it is current again.
ZPErr SetAppendedState(CInetClient* core, int16_t message, const MLItem& made, const AppendRequest& req) {
    ZPErr fed = 0;
    // The message is current again once its attachments are closed; its flags go to it directly.
    if (core->GetCurrentObjID() != message) fed = core->SetOpenInetObj(message, nullptr);
    if (fed == 0 && req.wantFlagged) {
        // The core server takes the flagged bit from the status word of the type block sent.
        MLItem row = made;
        MLItem::SetStatus(&row, uint16_t(MLItem::GetStatus(&row) | 0x40));
        uint8_t info[70] = {};
        memcpy(info, row.typeBlock, 16);
        fed = core->SetListInfo(message, -1, info);
    }
    if (fed == 0 && !req.keptText.empty())
        fed = core->SetFormField(message, int16_t(kIMAP4KeptFlagsField), -1, 0, req.keptText.c_str(),
                                 req.keptText.size(), true);
    // A message the client did not mark \Seen arrives unread, one it did arrives read.
    if (fed == 0) fed = core->Unread(message, -1, req.wantSeen ? 0 : 1);
    return fed;
}

int CIMAP4AppendHandler::Start(CIMAPTokenizer* tokens) {
    fSession->LastAppend().Clear();
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    std::string name;
    if (tokens->AtEnd()) return Bad();
    if (!GetArg(tokens, &name, kIMAPNameMax)) return kIMAP4Complete;
    if (name.empty()) return Bad();
    AppendRequest req;
    if (!ParseAppendRequest(std::string(tokens->Rest()), &req)) return Bad();
    if (!core)
        return Done(fSession->SendFailure(kInetErrNotLoggedIn, "%s NO APPEND could not open mailbox",
                                          fSession->Tag()));

    IMAP4StackGuard guard(core);
    std::string shown = LogEscapeText(name, 200);
    bool selected = sel.Selected() && strcasecmp(name.c_str(), sel.name.c_str()) == 0;
    int16_t target = -1;
    ZPErr r = OpenAppendTarget(core, sel, name, selected, &target);
    if (r) {
        // The client may create the mailbox and try again (RFC 3501 6.3.11).
        return Done(fSession->SendFailure(r, "%s NO [TRYCREATE] APPEND could not open '%s'", fSession->Tag(),
                                          shown.c_str()));
    }
    // The core server makes the new message in the folder that has the focus. The message is its
    // writer's alone until it is closed: no listing shows it before.
    r = core->FocusObject();
    if (r == 0) r = core->CreateObject(4, nullptr, 0, 0, 0, 0, nullptr, 0);
    if (r == 0) r = core->WaitForObject(-1);
    if (r) {
        IMAP4Log(1, "AppendHandler: could not create message: %d", int(r));
        return Done(fSession->SendFailure(r, "%s NO APPEND could not create message", fSession->Tag()));
    }
    // From here on the message is named by its own ObjID and its own item id, never by a row.
    int16_t message = core->GetCurrentObjID();
    uint32_t uid = IMAP4ObjectId(core, message);
    IMAP4Log(5, "AppendHandler: Msg=%d, UID=%u", int(message), uid);
    std::string messageID;
    int answered = 0;
    if (!Fill(core, message, uid, req, &messageID, &answered)) return answered;
    // The close is the core server's confirmation: it answers once the whole message is stored
    // (and removes it when any of its writes was refused). Only then is the message the client's.
    r = core->CloseObjectRequest(message);
    if (r) {
        IMAP4Log(1, "AppendHandler: message %u not stored: %d", uid, int(r));
        return Done(fSession->SendFailure(r, "%s NO APPEND could not store message", fSession->Tag()));
    }
    if (selected) {
        if ((r = AnnounceInSelection(core, uid))) return r;
    } else if (core->GetCurrentObjID() == target) {
        core->CloseObject(kAppendTargetLinger);
    }
    IMAP4AppendCache& cache = fSession->LastAppend();
    cache.uid = uid;
    cache.mailbox = name.substr(0, 255);
    if (!messageID.empty()) cache.messageID = ("<" + messageID + ">").substr(0, 255);
    return Done(fSession->SendLine("%s OK [APPENDUID 1 %u] APPEND completed", fSession->Tag(), uid));
}

bool CIMAP4AppendHandler::Fill(CInetClient* core, int16_t message, uint32_t uid, const AppendRequest& req,
                               std::string* messageID, int* answered) {
    MLItem made;
    if (const MLItem* own = core->GetObjectItem(message)) made = *own;
    // The decoder and its connection live for this command only.
    std::unique_ptr<CMIMEIntake> decoder(new (std::nothrow) CMIMEIntake);
    std::unique_ptr<CMyIMAP4ConnObject> conn(decoder ? new (std::nothrow) CMyIMAP4ConnObject(core, decoder.get())
                                                     : nullptr);
    if (!conn || !conn->Bound()) {
        DiscardMessage(core, message, uid);
        *answered = Done(fSession->SendLine("%s NO APPEND out of memory", fSession->Tag()));
        return false;
    }
    ZPErr r = decoder->IntakeOpen(fSession->UserName(), conn.get(), message);
    if (r) {
        DiscardMessage(core, message, uid);
        *answered = Done(fSession->SendFailure(r, "%s NO APPEND could not initialize message", fSession->Tag()));
        return false;
    }
    decoder->textBodyMode = decoder->intakeFlag1 = decoder->intakeFlag2 = 1;
    decoder->SetArrivalDate(req.arrival);

    std::string literal, after;
    r = fSession->SendLine("+ Ready for argument");
    if (r == 0) r = fSession->ReadLiteral(req.size, &literal, true);
    if (r == 0) r = fSession->ReadContinuation(&after);
    if (r) {
        DiscardMessage(core, message, uid);
        fSession->SendFailure(r, "%s NO link failure", fSession->Tag());
        fSession->RequestClose(true);
        *answered = kIMAP4Complete;
        return false;
    }
    int32_t fed = FeedLiteral(decoder.get(), literal);
    *messageID = decoder->MessageID();
    bool ended = conn->DataLink().Ended();
    conn->Detach();
    conn.reset();
    decoder.reset();
    if (fed == 0 && !ended) fed = kAppendUnended;
    if (fed == 0) fed = SetAppendedState(core, message, made, req);
    if (fed) {
        // Nothing is left half-written: the message goes again.
        DiscardMessage(core, message, uid);
        *answered = Done(fSession->SendFailure(fed, "%s NO APPEND could not store message", fSession->Tag()));
        return false;
    }
    return true;
}

ZPErr CIMAP4AppendHandler::AnnounceInSelection(CInetClient* core, uint32_t uid) {
    // The core server sent the new row before its answer, at the listing's end: found there
    // by its UID (a look at the last rows, not a walk of the folder), it is numbered and
    // announced. Messages other sessions added meanwhile are told by the next report.
    IMAP4Selection& sel = fSession->Selection();
    CInetObject* folder = core->GetInetObject(sel.objID);
    CRecordDataStore* rows = folder ? folder->ListingStore() : nullptr;
    MLItem scratch;
    const MLItem* row = nullptr;
    if (rows && IMAP4PeekMessageRow(core, sel.objID, sel.inbox, uid, &scratch, &row, rows->RowCount() - 1) >= 0 && row &&
        std::find(sel.numbered.rbegin(), sel.numbered.rend(), uid) == sel.numbered.rend()) {
        if (!sel.replies.AddItemIDs(row, uid)) return kIMAP4ErrMemory;
        sel.numbered.push_back(uid);
        sel.messageCount = uint32_t(sel.numbered.size());
        return fSession->SendLine("* %u EXISTS", sel.messageCount);
    }
    return 0;
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4AppendHandler() { return std::make_unique<CIMAP4AppendHandler>(); }
