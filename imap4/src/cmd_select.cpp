// SELECT and EXAMINE make a folder the selected mailbox and report its state; CLOSE and UNSELECT
// end the selection.
#include <strings.h>

#include <algorithm>

#include "imap4/imap_folders.h"
#include "zp/zp_endian.h"
#include "mailbox_store.h"
#include "selected_state.h"

namespace {

constexpr uint16_t kUnread = 0x80;

class CIMAP4SelectHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4SelectHandler(int32_t mode = 2, const char* word = "SELECT") : fMode(mode), fWord(word) {}
    int Start(CIMAPTokenizer* tokens) override;

  private:
    int Answer(ZPErr r) { return r ? r : kIMAP4Complete; }
    int32_t fMode;
    const char* fWord;
};

class CIMAP4ExamineHandler : public CIMAP4SelectHandler {
  public:
    CIMAP4ExamineHandler() : CIMAP4SelectHandler(1, "EXAMINE") {}
};

int CIMAP4SelectHandler::Start(CIMAPTokenizer* tokens) {
    // Selecting again ends the old selection first. Nothing is expunged by that: only CLOSE and
    // EXPUNGE remove messages, so this session's deletion marks are undone.
    IMAP4EndSelection(fSession, true);
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    if (tokens->AtEnd()) return Answer(fSession->SendLine("%s NO [CLIENTBUG] %s bad/missing parameter", fSession->Tag(), fWord));
    std::string name;
    if (!GetArg(tokens, &name, kIMAPNameMax)) return kIMAP4Complete;
    if (!core) return Answer(fSession->SendLine("%s NO [SERVERBUG] %s unknown error occurred", fSession->Tag(), fWord));
    sel.mode = fMode;
    sel.recentSince = IMAP4RecentSince(core);
    CPathParser parser;
    int levels = IMAP4ParseMailbox(&parser, name);
    std::string shown = LogEscapeText(name, 200);
    ZPErr r = kIMAP4NoFolderList;
    if (levels > 0) {
        size_t size = 0;
        const uint8_t* path = parser.IntPath(0, levels - 1, &size);
        r = core->OpenPathSpecial(1, reinterpret_cast<const char*>(path), nullptr, nullptr);
        if (r == 0) {
            r = core->WaitForObject(-1);
            if (r) core->CloseObject(0);
        }
    }
    if (r) {
        if (IMAP4IsNotFound(r)) {
            // A stale name leaves the folder list.
            ForgetFolderName(core, name.c_str());
        }
        return Answer(
            fSession->SendFailure(r, "%s NO %s could not open '%s'", fSession->Tag(), fWord, shown.c_str()));
    }
    sel.objID = core->GetCurrentObjID();
    sel.name = name;
    sel.inbox = strcasecmp(name.c_str(), "INBOX") == 0;

    std::vector<IMAP4Message> messages;
    r = IMAP4ListMessages(core, sel.objID, sel.inbox, &messages);
    if (r) {
        IMAP4Log(1, "Listing walk failed in CIMAP4SelectHandler: %d", int(r));
        IMAP4EndSelection(fSession, false);
        return Answer(fSession->SendLine("%s NO [SERVERBUG] %s unknown error occurred", fSession->Tag(), fWord));
    }
    uint32_t recent = 0, highest = 0;
    int64_t firstUnseen = -1;
    for (const IMAP4Message& m : messages) {
        highest = std::max(highest, m.uid);
        sel.messageCount++;
        sel.numbered.push_back(m.uid);
        if ((MLItem::GetStatus(&m.row) & kUnread) && firstUnseen < 0) firstUnseen = sel.messageCount;
        if (IMAP4ItemDate(&m.row) >= sel.recentSince) recent++;
        if (!sel.replies.AddItemIDs(&m.row, m.uid)) return kIMAP4ErrMemory;
    }
    // What the client sees now; later changes made elsewhere are told against it.
    for (const IMAP4Message& m : messages) {
        IMAP4NoteKeywords(sel, IMAP4ReadKeptFlags(&m.row).keywords);
        sel.toldFlags[m.uid] = IMAP4MessageFlagList(sel, &m.row, m.uid, IMAP4MessageDeleted(&m.row));
    }
    // The untagged responses and the tagged answer leave together.
    IMAP4HeldSends held(fSession->Host());
    r = fSession->SendLine("* %u EXISTS", sel.messageCount);
    if (!r) r = fSession->SendLine("* %u RECENT", recent);
    if (!r && firstUnseen > 0)
        r = fSession->SendLine("* OK [UNSEEN %d] message %d is first unseen", int(firstUnseen), int(firstUnseen));
    if (!r) r = fSession->SendLine("* FLAGS %s", IMAP4SelectionFlags(sel).c_str());
    // What the store keeps: everything but \Deleted, which lasts until the session ends (EXPUNGE
    // or CLOSE remove the message); new keywords are kept too.
    if (!r) {
        if (fMode == 2)
            r = fSession->SendLine("* OK [PERMANENTFLAGS (\\Answered \\Seen \\Flagged \\Draft \\*)] Limited");
        else r = fSession->SendLine("* OK [PERMANENTFLAGS ()] no permanent flags permitted");
    }
    if (!r) r = fSession->SendLine("* OK [UIDVALIDITY 1] UIDs valid");
    if (!r) r = fSession->SendLine("* OK [UIDNEXT %u] Predicted next UID", IMAP4TellUidNext(fSession, name, IMAP4NextUID(core, sel.objID, highest)));
    if (!r) r = fSession->ReportRiveruz(true);
    if (!r)
        r = fSession->SendLine("%s OK [%s] %s completed", fSession->Tag(), fMode == 2 ? "READ-WRITE" : "READ-ONLY", fWord);
    if (r) IMAP4Log(1, "An error occured: %d;", int(r));
    return Answer(r);
}

// CLOSE removes the messages this session marked deleted (read-write only); UNSELECT keeps them.
class CIMAP4CloseHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4CloseHandler(bool expunge) : fExpunge(expunge) {}
    int Start(CIMAPTokenizer*) override {
        IMAP4Selection& sel = fSession->Selection();
        CInetClient* core = fSession->Host()->Core();
        if (sel.Selected() && core && core->SetOpenInetObj(sel.objID, nullptr) == 0) {
            if (fExpunge && sel.mode == 2) core->DeleteAllSessDeletedObjects();
            else if (!fExpunge) core->UnDeleteAllSessDeletedObjects(nullptr);
            // Not kept open for a later open: a kept folder would show what it was when it
            // opened (its next UID among it), not what this session has done to it since.
            core->CloseObject(0);
        }
        sel.Clear();
        ZPErr r = fSession->SendLine("%s OK %s completed", fSession->Tag(), fExpunge ? "CLOSE" : "UNSELECT");
        return r ? r : kIMAP4Complete;
    }

  private:
    bool fExpunge;
};

}  // namespace

uint32_t IMAP4RecentSince(CInetClient* core) {
    const uint8_t* login = core ? core->GetLoginInfo() : nullptr;
    return login ? ZPLoad32(login + 6) : 0xFFFFFFFFu;
}

uint32_t IMAP4ItemDate(const MLItem* row) {
    const uint8_t* b = row->typeBlock;
    uint32_t d = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
    return d ? d : row->changeStamp;
}

ZPErr IMAP4ListMessages(CInetClient* core, int16_t objID, bool inbox, std::vector<IMAP4Message>* out) {
    out->clear();
    CInetObject* o = core->GetInetObject(objID);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return kInetErrNoObject;
    try {
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            MLItem* item = rows->GetItem(i);
            uint32_t uid = 0;
            if (!item || !IMAP4IsVisibleMessage(item, inbox, false, &uid)) continue;
            // Items deleted on the server are not messages of the mailbox any more.
            if (MLItem::GetStatus(item) & 0x10) continue;
            out->emplace_back();
            out->back().row = *item;
            out->back().uid = uid;
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return kIMAP4ErrMemory;
    }
    return 0;
}

void IMAP4EndSelection(CIMAP4Protocol* session, bool undoDeletions) {
    IMAP4Selection& sel = session->Selection();
    CInetClient* core = session->Host()->Core();
    if (sel.Selected() && core && core->SetOpenInetObj(sel.objID, nullptr) == 0) {
        if (undoDeletions && sel.mode == 2) core->UnDeleteAllSessDeletedObjects(nullptr);
        core->CloseObject(0);  // not kept: see CLOSE
    }
    sel.Clear();
}

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SelectHandler() { return std::make_unique<CIMAP4SelectHandler>(); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ExamineHandler() { return std::make_unique<CIMAP4ExamineHandler>(); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CloseHandler() { return std::make_unique<CIMAP4CloseHandler>(true); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UnselectHandler() { return std::make_unique<CIMAP4CloseHandler>(false); }
