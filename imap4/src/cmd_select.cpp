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
// How long a folder stays open on the core-server connection after its selection ended. Meanwhile
// the core server keeps its rows current (new, changed and removed messages come as list
// updates), so selecting it again reuses them instead of reading the whole listing once more.
constexpr int32_t kKeptFolderSeconds = 300;

struct SelectedRows {
    uint32_t recent = 0;
    // Of every row, also the ones marked removed: a folder kept open since an earlier selection
    // holds rows of messages that came and went meanwhile, whose UIDs were given out.
    uint32_t highest = 0;
    int64_t firstUnseen = -1;
};

// Numbers the open folder's visible messages into the selection (read where the listing holds
// them, never copied), with their replies, keywords and the flags the client is shown; the
// counts SELECT tells. 0, kInetErrNoObject or kIMAP4ErrMemory.
ZPErr NumberMessages(CInetClient* core, IMAP4Selection& sel, SelectedRows* out) {
    CInetObject* o = core->GetInetObject(sel.objID);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return kInetErrNoObject;
    try {
        sel.numbered.reserve(size_t(std::max<int32_t>(rows->RowCount(), 0)));
        sel.toldFlags.Reserve(sel.numbered.capacity());
        // The rows of threaded messages, whose answered flag needs every reply noted first: their
        // flags are taken in a second walk.
        std::vector<int32_t> threaded;
        MLItem scratch;
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            const MLItem* item = rows->PeekItem(i, &scratch);
            uint32_t uid = 0;
            if (!item || !IMAP4IsVisibleMessage(item, sel.inbox, false, &uid)) continue;
            out->highest = std::max(out->highest, uid);
            // Items deleted on the server are not messages of the mailbox any more.
            if (MLItem::GetStatus(item) & 0x10) continue;
            sel.messageCount++;
            sel.numbered.push_back(uid);
            if ((MLItem::GetStatus(item) & kUnread) && out->firstUnseen < 0) out->firstUnseen = sel.messageCount;
            if (IMAP4ItemDate(item) >= sel.recentSince) out->recent++;
            // The reply index keeps the message when it is in a thread.
            const size_t noted = sel.replies.Count();
            if (!sel.replies.AddItemIDs(item, uid)) return kIMAP4ErrMemory;
            // What the client sees now; later changes made elsewhere are told against it.
            IMAP4NoteKeywords(sel, IMAP4ReadKeptFlags(item).keywords);
            if (sel.replies.Count() != noted) threaded.push_back(i);
            else sel.toldFlags.Add(uid, IMAP4MessageFlagList(sel, item, uid, IMAP4MessageDeleted(item)));
        }
        for (int32_t i : threaded) {
            const MLItem* item = rows->PeekItem(i, &scratch);
            uint32_t uid = 0;
            if (!item || !IMAP4IsVisibleMessage(item, sel.inbox, false, &uid)) continue;
            sel.toldFlags.Add(uid, IMAP4MessageFlagList(sel, item, uid, IMAP4MessageDeleted(item)));
        }
        sel.toldFlags.Finish();
    } catch (const std::bad_alloc&) {
        return kIMAP4ErrMemory;
    }
    return 0;
}

void KeepFolderOpen(CIMAP4Protocol* session);
void TrimKeptFolders(CIMAP4Protocol* session, int16_t selected);

bool IsKeptFolder(CIMAP4Protocol* session, int16_t objID) {
    const std::vector<CIMAP4Protocol::KeptFolder>& kept = session->Kept();
    return std::any_of(kept.begin(), kept.end(), [&](const CIMAP4Protocol::KeptFolder& k) { return k.objID == objID; });
}

// A kept folder is taken up again without asking the core server, so the notices of changes it
// sent before (another session's APPEND, STORE or EXPUNGE that its client has already seen
// answered) may still wait unread on this connection. One answered request goes there and back
// first: everything the server wrote before its answer has been applied to the rows by then.
ZPErr CatchUpKeptFolder(CInetClient* core) {
    ZPErr r = core->ConfirmSent();
    if (r) core->CloseObject(0);
    return r;
}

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
    // A command without its mailbox is a syntax error (BAD) that changes nothing: the selection
    // in force stays.
    if (tokens->AtEnd()) {
        ZPErr r = fSession->SendLine("%s BAD [CLIENTBUG] %s bad/missing parameter", fSession->Tag(), fWord);
        fSession->NoteBadCommand();
        return Answer(r);
    }
    // Selecting again ends the old selection first. Nothing is expunged by that: only CLOSE and
    // EXPUNGE remove messages, so this session's deletion marks are undone.
    IMAP4EndSelection(fSession, true);
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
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
        if (r == 0 && IsKeptFolder(fSession, core->GetCurrentObjID())) r = CatchUpKeptFolder(core);
    }
    TrimKeptFolders(fSession, r ? -1 : core->GetCurrentObjID());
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

    SelectedRows counts;
    r = NumberMessages(core, sel, &counts);
    if (r == kIMAP4ErrMemory) return r;
    if (r) {
        IMAP4Log(1, "Listing walk failed in CIMAP4SelectHandler: %d", int(r));
        IMAP4EndSelection(fSession, false);
        return Answer(fSession->SendLine("%s NO [SERVERBUG] %s unknown error occurred", fSession->Tag(), fWord));
    }
    const uint32_t recent = counts.recent, highest = counts.highest;
    const int64_t firstUnseen = counts.firstUnseen;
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

// Closes the current object, the selection's folder, after kKeptFolderSeconds, and notes it
// among the kept folders. The UIDs the client was given stay below the UIDNEXT a later SELECT
// tells, also when those messages have left the rows by then.
void KeepFolderOpen(CIMAP4Protocol* session) {
    const IMAP4Selection& sel = session->Selection();
    CInetClient* core = session->Host()->Core();
    uint32_t highest = 0;
    for (uint32_t uid : sel.numbered) highest = std::max(highest, uid);
    if (highest > 0 && highest < 0xFFFFFFFFu) IMAP4TellUidNext(session, sel.name, highest + 1);
    std::vector<CIMAP4Protocol::KeptFolder>& kept = session->Kept();
    CInetObject* folder = core->GetInetObject(-1);
    std::erase_if(kept, [&](const CIMAP4Protocol::KeptFolder& k) { return k.objID == sel.objID; });
    try {
        kept.insert(kept.begin(), {sel.objID, folder});
    } catch (const std::bad_alloc&) {
        core->CloseObject(0);
        return;
    }
    core->CloseObject(kKeptFolderSeconds);
}

// After a SELECT opened its folder (selected: its ObjID, or -1): that one is no longer kept, and
// past kKeptFolders the ones kept longest close now (a client walking its folders keeps two
// listings, not one a folder).
void TrimKeptFolders(CIMAP4Protocol* session, int16_t selected) {
    std::vector<CIMAP4Protocol::KeptFolder>& kept = session->Kept();
    CInetClient* core = session->Host()->Core();
    std::erase_if(kept, [&](const CIMAP4Protocol::KeptFolder& k) { return k.objID == selected; });
    while (kept.size() > CIMAP4Protocol::kKeptFolders) {
        CIMAP4Protocol::KeptFolder old = kept.back();
        kept.pop_back();
        // Taken as current (and held) for the close; the object current before is current again
        // afterwards. Should the id name another object by now, the close only gives back the
        // hold just taken when something else holds it.
        if (core && core->GetInetObject(old.objID) == old.object && core->SetOpenInetObj(old.objID, nullptr) == 0)
            core->CloseObject(0);
    }
}

// CLOSE removes the messages this session marked deleted (read-write only); UNSELECT keeps them.
class CIMAP4CloseHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4CloseHandler(bool expunge) : fExpunge(expunge) {}
    int Start(CIMAPTokenizer*) override {
        IMAP4Selection& sel = fSession->Selection();
        CInetClient* core = fSession->Host()->Core();
        if (sel.Selected() && core && core->SetOpenInetObj(sel.objID, nullptr) == 0) {
            if (fExpunge && sel.mode == 2) {
                core->DeleteAllSessDeletedObjects();
                core->CloseObject(0);
            } else {
                if (!fExpunge) core->UnDeleteAllSessDeletedObjects(nullptr);
                KeepFolderOpen(fSession);
            }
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

const MLItem& IMAP4Message::row() const {
    static const MLItem empty;
    return copy ? *copy : empty;
}

ZPErr IMAP4VisitMessages(CInetClient* core, int16_t objID, bool inbox,
                         const std::function<bool(const MLItem& row, uint32_t uid)>& visit) {
    CInetObject* o = core->GetInetObject(objID);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return kInetErrNoObject;
    MLItem scratch;
    for (int32_t i = 0; i < rows->RowCount(); i++) {
        const MLItem* item = rows->PeekItem(i, &scratch);
        uint32_t uid = 0;
        if (!item || !IMAP4IsVisibleMessage(item, inbox, false, &uid)) continue;
        // Items deleted on the server are not messages of the mailbox any more.
        if (MLItem::GetStatus(item) & 0x10) continue;
        if (!visit(*item, uid)) break;
    }
    return 0;
}

ZPErr IMAP4ListMessages(CInetClient* core, int16_t objID, bool inbox, std::vector<IMAP4Message>* out,
                        bool withRows) {
    out->clear();
    try {
        CInetObject* o = core->GetInetObject(objID);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        if (rows) out->reserve(size_t(std::max<int32_t>(rows->RowCount(), 0)));
        return IMAP4VisitMessages(core, objID, inbox, [out, withRows](const MLItem& row, uint32_t uid) {
            out->emplace_back();
            if (withRows) {
                out->back().copy.reset(MLItem::NewTrimmed(&row));
                if (!out->back().copy) throw std::bad_alloc();
            }
            out->back().uid = uid;
            return true;
        });
    } catch (const std::bad_alloc&) {
        out->clear();
        return kIMAP4ErrMemory;
    }
}

void IMAP4EndSelection(CIMAP4Protocol* session, bool undoDeletions) {
    IMAP4Selection& sel = session->Selection();
    CInetClient* core = session->Host()->Core();
    if (sel.Selected() && core && core->SetOpenInetObj(sel.objID, nullptr) == 0) {
        if (undoDeletions && sel.mode == 2) core->UnDeleteAllSessDeletedObjects(nullptr);
        KeepFolderOpen(session);
    }
    sel.Clear();
}

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SelectHandler() { return std::make_unique<CIMAP4SelectHandler>(); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ExamineHandler() { return std::make_unique<CIMAP4ExamineHandler>(); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CloseHandler() { return std::make_unique<CIMAP4CloseHandler>(true); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UnselectHandler() { return std::make_unique<CIMAP4CloseHandler>(false); }
