// STORE and UID STORE: IMAP flags are not kept as such on the core server; each one maps onto an
// operation on the message's listing row. \Seen is the read state (opening a message reads it,
// Unread takes it back), \Flagged the flagged bit of the list information, \Deleted this
// session's deletion mark (EXPUNGE and CLOSE delete the marked messages at the server).
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "mime/mime_intake.h"
#include "selected_state.h"

namespace {

enum : unsigned { kFlagDeleted = 0x1, kFlagSeen = 0x2, kFlagDraft = 0x4, kFlagAnswered = 0x8, kFlagFlagged = 0x10 };
enum StoreOp { kAdd = 1, kRemove = 2, kReplace = 3 };

constexpr uint16_t kUnreadBit = 0x80;
constexpr uint16_t kFlaggedBit = 0x40;
constexpr int kRowsPerStep = 101;


// The requested flags of "(\Seen \Flagged)", "\Seen" or "()", and the keywords among them. 1 read,
// 0 nothing given, -1 an unknown system flag or a word that is no flag.
int ParseFlags(std::string_view rest, unsigned* flags, std::vector<std::string>* keywords) {
    *flags = 0;
    keywords->clear();
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty()) return 0;
    if (rest.front() == '(') {
        rest.remove_prefix(1);
        bool closed = !rest.empty() && rest.back() == ')';
        if (closed) rest.remove_suffix(1);
        // "(" alone names nothing; "()" is an empty list.
        else if (rest.empty()) return 0;
    }
    static const struct {
        const char* name;
        unsigned bit;
    } kNames[] = {{"\\Deleted", kFlagDeleted}, {"\\Seen", kFlagSeen}, {"\\Draft", kFlagDraft},
                  {"\\Answered", kFlagAnswered}, {"\\Flagged", kFlagFlagged}};
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string word(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (word.empty()) continue;
        bool known = false;
        for (const auto& n : kNames)
            if (strcasecmp(word.c_str(), n.name) == 0) {
                *flags |= n.bit;
                known = true;
            }
        if (known) continue;
        if (!IMAP4IsKeyword(word)) return -1;
        // Keywords compare without regard to case; the first spelling is kept.
        bool have = false;
        for (const std::string& k : *keywords) have |= strcasecmp(k.c_str(), word.c_str()) == 0;
        if (!have) keywords->push_back(word);
    }
    return 1;
}

// The 70-byte list information that carries a row's flagged bit to the core server: the row's type
// block, and the name and subject of named (the row itself, or the message's own item when the
// listing keeps neither).
void ListInfo(const MLItem& row, const MLItem& named, bool flagged, uint8_t out[70]) {
    memset(out, 0, 70);
    uint8_t block[16];
    memcpy(block, row.typeBlock, 16);
    uint16_t s = uint16_t(block[6] << 8 | block[7]);
    s = uint16_t(flagged ? (s | kFlaggedBit) : (s & ~kFlaggedBit));
    block[6] = uint8_t(s >> 8);
    block[7] = uint8_t(s);
    memcpy(out, block, 16);
    // Name (8010) and field 9, each cut to its room and length-prefixed.
    size_t n = std::min<size_t>(named.name[0], 23);
    out[16] = uint8_t(n);
    memcpy(out + 17, named.name + 1, n);
    uint16_t kind = 0;
    uint32_t len = 0;
    if (const uint8_t* v = MLItem::FindField(&named, 9, &kind, &len); v && len) {
        const uint8_t* text = v;
        size_t size = len;
        if (v[0] == len - 1) {
            text = v + 1;
            size = len - 1;
        }
        size = std::min<size_t>(size, 29);
        out[40] = uint8_t(size);
        memcpy(out + 41, text, size);
    }
}

class CIMAP4StoreHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4StoreHandler(int32_t mode) : fMode(mode) {}
    int Start(CIMAPTokenizer* tokens) override;
    int HandleEvent(int32_t event, int32_t result) override;
    bool WantsSteps() const override { return true; }

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    int Bad(const char* text) {
        ZPErr r = fSession->SendLine("%s %s", fSession->Tag(), text);
        fSession->NoteBadCommand();
        return Done(r);
    }
    // Changes one message; 0, or kIMAP4Complete when a failure was answered.
    ZPErr Change(const IMAP4Message& m, uint32_t seq);
    // Keeps \Answered, \Draft and keywords with the message (field 8310). 0 or the failure.
    template <class Wanted>
    ZPErr KeepFlags(IMAP4Selection& sel, MLItem* row, uint32_t uid, Wanted wanted);
    static constexpr ZPErr kFlagsTooLong = -200;
    // Waits for the core server to confirm the writes sent so far, then tells the client the
    // flags held back until then. 0, or kIMAP4Complete when a failure was answered.
    ZPErr Confirm();

    int32_t fMode;  // 2 message numbers, 1 UIDs
    tSequenceSet fSet;
    StoreOp fOp = kAdd;
    bool fSilent = false;
    unsigned fFlags = 0;
    std::vector<std::string> fKeywords;
    std::vector<IMAP4Message> fMessages;
    size_t fNext = 0;
    // Listing row minus sequence position of the last message found: the next one is looked for there.
    int32_t fRowShift = 0;
    bool fChanged = false;  // some message's flags changed
    // Writes of the command that have no answer of their own (the flagged bit, the unread mark,
    // the kept flags) were sent since the last confirmation.
    bool fUnconfirmed = false;
    // The flags of changed messages, told (FETCH and the selection's record of what the client
    // knows) only once their writes are confirmed: the UID, its flags and the FETCH line (empty
    // with .SILENT).
    struct Told {
        uint32_t uid;
        std::string flags;
        std::string line;
    };
    std::vector<Told> fTold;
    // Held back this many at most: then the writes so far are confirmed and the flags told.
    static constexpr size_t kToldHeld = 1000;
};

int CIMAP4StoreHandler::Start(CIMAPTokenizer* tokens) {
    IMAP4Selection& sel = fSession->Selection();
    if (!sel.Selected()) return Bad("BAD [CLIENTBUG] STORE folder not open");
    if (sel.mode != 2) return Bad("BAD [READ-ONLY] STORE folder is read-only");
    IMAPToken set, item;
    IMAPTokenKind k = tokens->Next(&set, kIMAP4SetMax);
    if (k == kIMAPTokNone) return Bad("BAD [CLIENTBUG] STORE bad/missing parameters");
    IMAP4Log(5, "Store Sequence %s", LogEscapeText(set.text, 200).c_str());
    if (k != kIMAPTokAtom || set.cut || ParseSequenceSet(&fSet, set.text.c_str()) != kIMAPSeqOK)
        return Bad("BAD [CLIENTBUG] STORE invalid sequence");
    if (tokens->Next(&item, 32) != kIMAPTokAtom) return Bad("BAD [CLIENTBUG] STORE bad/missing parameters");
    static const struct {
        const char* word;
        StoreOp op;
        bool silent;
    } kItems[] = {{"+FLAGS", kAdd, false},    {"+FLAGS.SILENT", kAdd, true},    {"-FLAGS", kRemove, false},
                  {"-FLAGS.SILENT", kRemove, true}, {"FLAGS", kReplace, false}, {"FLAGS.SILENT", kReplace, true}};
    bool known = false;
    for (const auto& i : kItems)
        if (!item.cut && strcasecmp(item.text.c_str(), i.word) == 0) {
            fOp = i.op;
            fSilent = i.silent;
            known = true;
        }
    if (!known) return Bad("BAD STORE invalid type");
    int f = ParseFlags(tokens->Rest(), &fFlags, &fKeywords);
    if (f == 0) return Bad("BAD [CLIENTBUG] STORE bad/missing parameters");
    if (f < 0) return Bad("BAD STORE invalid flag type");
    // A keyword new to the mailbox joins the flags it announces (RFC 3501 7.2.6), before the
    // messages that carry it are shown.
    if (fOp != kRemove && IMAP4NoteKeywords(sel, fKeywords))
        if (ZPErr r = fSession->SendLine("* FLAGS %s", IMAP4SelectionFlags(sel).c_str())) return r;
    CInetClient* core = fSession->Host()->Core();
    ZPErr r = core ? core->SetOpenInetObj(sel.objID, nullptr) : ZPErr(kInetErrNoObject);
    if (r == 0) r = IMAP4ClientMessages(core, sel, &fMessages, false);
    if (r) return Done(fSession->SendLine("%s NO [SERVERBUG] STORE unknown error occurred", fSession->Tag()));
    if (fMode == 2) {
        fSet.ResolveStar(uint32_t(fMessages.size()));
    } else {
        uint32_t highest = 0;
        for (const IMAP4Message& m : fMessages) highest = std::max(highest, m.uid);
        fSet.ResolveStar(highest);
    }
    return kIMAP4Running;
}

int CIMAP4StoreHandler::HandleEvent(int32_t event, int32_t result) {
    const char* tag = fSession->Tag();
    if (event == 2) return Done(fSession->SendLine("%s NO STORE unexpected session termination", tag));
    if (event != kInetNoEvent) {
        // Row changes of the mailbox (other sessions, our own opens) do not stop the walk.
        IMAP4Log(5, "StoreHandler: Event=%d, Result=%ld", int(event), long(result));
        return kIMAP4Running;
    }
    for (int rows = 0; fNext < fMessages.size() && rows < kRowsPerStep; rows++) {
        size_t at = fNext++;
        uint32_t seq = uint32_t(at + 1);
        if (!fSet.Contains(fMode == 1 ? fMessages[at].uid : seq)) continue;
        ZPErr r = Change(fMessages[at], seq);
        if (r) {
            if (CICMGConnObject* conn = fSession->Host()->Core()->Connection()) conn->Poll(0);
            return Done(r == kIMAP4Complete ? 0 : r);
        }
    }
    if (fNext < fMessages.size()) {
        if (fTold.size() >= kToldHeld)
            if (ZPErr r = Confirm()) return Done(r == kIMAP4Complete ? 0 : r);
        return kIMAP4Running;
    }
    if (ZPErr r = Confirm()) return Done(r == kIMAP4Complete ? 0 : r);
    if (CInetClient* core = fSession->Host()->Core())
        if (CICMGConnObject* conn = core->Connection()) {
            // Other sessions on this connection share the mailbox's listing, which the core
            // server does not update for changes made through the connection itself: they are
            // told that rows changed (an IDLE client then hears of the new flags).
            if (fChanged) {
                uint8_t event[12] = {0};
                const int16_t objID = fSession->Selection().objID, index = -1;
                memcpy(event, &objID, 2);
                memcpy(event + 2, &index, 2);
                conn->PostEventToSessions(15, 0, event);
            }
        }
    return Done(fSession->SendLine("%s OK STORE completed", tag));
}

ZPErr CIMAP4StoreHandler::Confirm() {
    if (fUnconfirmed) {
        // The flagged bit, the unread mark and the kept flags go as updates that the core server
        // does not answer when it stores them: until it has, a session on another connection
        // that opens the mailbox could still read the old flags, and a connection lost meanwhile
        // would leave them unwritten behind an OK.
        ZPErr r = fSession->Host()->Core()->ConfirmSent();
        if (r) {
            fTold.clear();
            return fSession->SendFailure(r, "%s NO STORE set flag", fSession->Tag()) ? r : kIMAP4Complete;
        }
        fUnconfirmed = false;
    }
    IMAP4Selection& sel = fSession->Selection();
    for (const Told& t : fTold) {
        // The client knows what it stored, also with .SILENT (RFC 3501 6.4.6).
        sel.toldFlags.Set(t.uid, t.flags);
        if (!t.line.empty())
            if (ZPErr r = fSession->SendLine("%s", t.line.c_str())) {
                fTold.clear();
                return r;
            }
    }
    fTold.clear();
    return 0;
}

template <class Wanted>
ZPErr CIMAP4StoreHandler::KeepFlags(IMAP4Selection& sel, MLItem* row, uint32_t uid, Wanted wanted) {
    // \Answered and \Draft as the reply index and the status word tell them; a change to them,
    // and the keywords, are kept with the message.
    uint16_t status = MLItem::GetStatus(row);
    bool storeAnswered = sel.replies.IsAnswered(row, uid);
    bool storeDraft = (status & 0x08) && !(status & 0x20);
    const IMAP4KeptFlags was = IMAP4ReadKeptFlags(row);
    IMAP4KeptFlags now;
    bool answered = wanted(kFlagAnswered, was.answered >= 0 ? was.answered != 0 : storeAnswered);
    bool draft = wanted(kFlagDraft, was.draft >= 0 ? was.draft != 0 : storeDraft);
    now.answered = answered == storeAnswered ? -1 : int8_t(answered);
    now.draft = draft == storeDraft ? -1 : int8_t(draft);
    auto has = [](const std::vector<std::string>& list, const std::string& k) {
        for (const std::string& n : list)
            if (strcasecmp(n.c_str(), k.c_str()) == 0) return true;
        return false;
    };
    if (fOp == kReplace) {
        now.keywords = fKeywords;
    } else {
        for (const std::string& k : was.keywords)
            if (fOp == kAdd || !has(fKeywords, k)) now.keywords.push_back(k);
        if (fOp == kAdd)
            for (const std::string& k : fKeywords)
                if (!has(now.keywords, k)) now.keywords.push_back(k);
    }
    if (now == was) return 0;
    std::string text = IMAP4KeptFlagsText(now);
    if (text.size() > 250) return kFlagsTooLong;
    // Written on the message itself, opened without taking its unread mark away.
    CInetClient* core = fSession->Host()->Core();
    const uint16_t keep = 0x8000;
    ZPErr r = core->OpenObjectPriv(sel.objID, int16_t(MLItem::GetMGPIndex(row)), false, false, &keep);
    if (r == 0) r = core->WaitForObject(-1);
    if (r == 0) {
        // A field written on a message dates it anew, unless it carries its arrival date: the date
        // it shows now is kept with it, so that INTERNALDATE stays what the client first read.
        if (const uint8_t* d = row->typeBlock + 2; d[0] | d[1] | d[2] | d[3])
            r = core->SetFormField(-1, int16_t(kArrivalDateField), -1, 122, d, 4, true);
        if (r == 0)
            r = core->SetFormField(-1, int16_t(kIMAP4KeptFlagsField), -1, 0, text.c_str(), text.size(), true);
        // The field update has no answer of its own: the command's confirmation covers it, one
        // round trip for all its messages rather than a confirmed close each.
        if (r == 0) fUnconfirmed = true;
        core->CloseObject(0);
    }
    if (core->SetOpenInetObj(sel.objID, nullptr) == 0) {
        MLItem* again = nullptr;
        IMAP4FindMessageRow(core, sel.objID, sel.inbox, uid, &again);
        if (again) row = again;
    }
    if (r) return r;
    // The server does not echo our own change: the row follows it here.
    uint8_t counted[256];
    counted[0] = uint8_t(text.size());
    memcpy(counted + 1, text.data(), text.size());
    MLItem::SetFieldData(row, kIMAP4KeptFlagsField, 0, counted, text.size() + 1);
    return 0;
}

ZPErr CIMAP4StoreHandler::Change(const IMAP4Message& m, uint32_t seq) {
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    const char* tag = fSession->Tag();
    if (ZPErr r = core->SetOpenInetObj(sel.objID, nullptr)) {
        fSession->SendLine("%s NO [SERVERBUG] STORE unknown error occurred", tag);
        return r;
    }
    MLItem* row = nullptr;
    int32_t at = IMAP4FindMessageRow(core, sel.objID, sel.inbox, m.uid, &row, int32_t(seq) - 1 + fRowShift);
    // A message that left the folder since the command began has no flags to change.
    if (at < 0) return 0;
    fRowShift = at - (int32_t(seq) - 1);
    fChanged = true;
    auto wanted = [&](unsigned bit, bool now) {
        bool named = (fFlags & bit) != 0;
        switch (fOp) {
            case kAdd: return now || named;
            case kRemove: return now && !named;
            default: return named;
        }
    };
    uint16_t status = MLItem::GetStatus(row);
    bool deleted = IMAP4MessageDeleted(row);
    bool seen = !(status & kUnreadBit);
    bool flagged = (status & kFlaggedBit) != 0;
    bool toDelete = wanted(kFlagDeleted, deleted), toSeen = wanted(kFlagSeen, seen), toFlag = wanted(kFlagFlagged, flagged);

    if (deleted && !toDelete) {
        // A session's own mark goes here; a message deleted at the server is restored there by
        // an update without an answer.
        if (!(row->itemFlags & 0x80)) fUnconfirmed = true;
        ZPErr r = core->UndeleteObject(int16_t(at));
        if (r) return fSession->SendFailure(r, "%s NO STORE undelete", tag) ? r : kIMAP4Complete;
        if (sel.sessionDeleted > 0) sel.sessionDeleted--;
    } else if (!deleted && toDelete) {
        ZPErr r = core->SessDeleteObject(int16_t(at));
        if (r) return fSession->SendFailure(r, "%s NO STORE delete", tag) ? r : kIMAP4Complete;
        sel.sessionDeleted++;
    }
    const int16_t index = int16_t(MLItem::GetMGPIndex(row));
    if (!seen && toSeen) {
        // Opening the message is what reads it: the core server marks it read before it answers
        // the open, so this write is confirmed by the time the open is.
        ZPErr r = core->OpenObject(sel.objID, index, false);
        if (r == 0) {
            r = core->WaitForObject(-1);
            core->CloseObject(0);
        }
        if (core->SetOpenInetObj(sel.objID, nullptr) == 0)
            IMAP4FindMessageRow(core, sel.objID, sel.inbox, m.uid, &row, at);
        if (r || !row)
            return fSession->SendFailure(r ? r : kInetErrNoObject, "%s NO STORE set read flag", tag)
                       ? r
                       : kIMAP4Complete;
        MLItem::SetStatus(row, uint16_t(MLItem::GetStatus(row) & ~kUnreadBit));
    } else if (seen && !toSeen) {
        fUnconfirmed = true;
        ZPErr r = core->Unread(sel.objID, index, 1);
        if (r) return fSession->SendFailure(r, "%s NO STORE toggle read flag", tag) ? r : kIMAP4Complete;
    }
    if (flagged != toFlag) {
        // The name and subject the list information carries, which a listing that keeps only
        // some fields of its messages does not have: read from the message itself then.
        MLItem named;
        CRecordDataStore* rows = core->GetObjectListData(sel.objID);
        if (rows && !rows->KeepsField(row, 8010)) {
            const uint16_t keep = 0x8000;  // opened without taking its unread mark away
            ZPErr r = core->OpenObjectPriv(sel.objID, index, false, false, &keep);
            if (r == 0) r = core->WaitForObject(-1);
            if (r == 0) {
                if (const MLItem* own = core->GetObjectItem(-1)) MLItem::CopyFrom(&named, own);
                core->CloseObject(0);
            }
            row = nullptr;
            if (core->SetOpenInetObj(sel.objID, nullptr) == 0)
                IMAP4FindMessageRow(core, sel.objID, sel.inbox, m.uid, &row, at);
            if (r || !row)
                return fSession->SendFailure(r ? r : kInetErrNoObject, "%s NO STORE set flag", tag) ? r : kIMAP4Complete;
        } else {
            MLItem::CopyFrom(&named, row);
        }
        uint8_t info[70];
        ListInfo(*row, named, toFlag, info);
        fUnconfirmed = true;
        ZPErr r = core->SetListInfo(sel.objID, index, info);
        if (r) return fSession->SendFailure(r, "%s NO STORE set flag", tag) ? r : kIMAP4Complete;
        // The server does not echo our own change: the row follows it here.
        uint16_t s = MLItem::GetStatus(row);
        MLItem::SetStatus(row, uint16_t(toFlag ? (s | kFlaggedBit) : (s & ~kFlaggedBit)));
    }
    if (ZPErr r = KeepFlags(sel, row, m.uid, wanted)) {
        if (r == kFlagsTooLong) return fSession->SendLine("%s NO [LIMIT] STORE too many keywords", tag) ? r : kIMAP4Complete;
        return fSession->SendFailure(r, "%s NO STORE set flag", tag) ? r : kIMAP4Complete;
    }
    // Opening the message to write its flags may have moved the listing's rows.
    if (IMAP4FindMessageRow(core, sel.objID, sel.inbox, m.uid, &row, at) < 0 || !row) return 0;
    std::string flags = IMAP4MessageFlagList(sel, row, m.uid, IMAP4MessageDeleted(row));
    std::string line;
    if (!fSilent) {
        char head[64];
        snprintf(head, sizeof head, "* %u FETCH (FLAGS ", seq);
        line = head + flags;
        if (fMode == 1) line += " UID " + std::to_string(m.uid);
        line += ")";
    }
    fTold.push_back(Told{m.uid, std::move(flags), std::move(line)});
    return 0;
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4StoreHandler() { return std::make_unique<CIMAP4StoreHandler>(2); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDStoreHandler() { return std::make_unique<CIMAP4StoreHandler>(1); }
