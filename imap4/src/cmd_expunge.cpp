// EXPUNGE and UID EXPUNGE: the messages this session marked deleted are deleted at the core
// server. The client hears of every removed message with an untagged EXPUNGE, numbered so that
// its own message numbers stay in step (each response lowers the numbers of the later messages
// at once).
#include <algorithm>
#include <unordered_set>

#include "data/ml_item.h"
#include "selected_state.h"

namespace {

constexpr int kRowsPerStep = 101;

class CIMAP4ExpungeHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4ExpungeHandler(int32_t mode) : fMode(mode) {}
    int Start(CIMAPTokenizer* tokens) override;
    int HandleEvent(int32_t event, int32_t result) override;
    bool WantsSteps() const override { return fMode == 1; }

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    int Bad(const char* text) {
        ZPErr r = fSession->SendLine("%s %s", fSession->Tag(), text);
        fSession->NoteBadCommand();
        return Done(r);
    }
    // Deletes the marked messages of the selected folder and reports each one removed.
    int Expunge();

    int32_t fMode;  // 2 EXPUNGE, 1 UID EXPUNGE
    tSequenceSet fSet;
    std::vector<IMAP4Message> fMessages;
    size_t fNext = 0;
    int32_t fExpected = 0;  // the row after the last one found
    // UID EXPUNGE: the marks of messages outside the set, put back after the deletion.
    std::vector<uint32_t> fKeep;
};

int CIMAP4ExpungeHandler::Start(CIMAPTokenizer* tokens) {
    IMAP4Selection& sel = fSession->Selection();
    const char* tag = fSession->Tag();
    if (!sel.Selected()) return Bad("BAD [CLIENTBUG] EXPUNGE mailbox not open");
    if (sel.mode != 2) return Bad("BAD [READ-ONLY] EXPUNGE mailbox is read-only");
    if (fMode == 2) return Expunge();
    IMAPToken set;
    IMAPTokenKind k = tokens->Next(&set, kIMAP4SetMax);
    if (k == kIMAPTokNone) return Bad("BAD [CLIENTBUG] EXPUNGE bad/missing parameter");
    IMAP4Log(5, "Expunge Sequence %s", LogEscapeText(set.text, 200).c_str());
    if (k != kIMAPTokAtom || set.cut || ParseSequenceSet(&fSet, set.text.c_str()) != kIMAPSeqOK)
        return Bad("BAD [CLIENTBUG] EXPUNGE invalid sequence");
    CInetClient* core = fSession->Host()->Core();
    ZPErr r = core ? core->SetOpenInetObj(sel.objID, nullptr) : ZPErr(kInetErrNoObject);
    if (r == 0) r = IMAP4ListMessages(core, sel.objID, sel.inbox, &fMessages, false);
    if (r) return Done(fSession->SendFailure(r, "%s NO EXPUNGE failed", tag));
    uint32_t highest = 0;
    for (const IMAP4Message& m : fMessages) highest = std::max(highest, m.uid);
    fSet.ResolveStar(highest);
    return kIMAP4Running;
}

int CIMAP4ExpungeHandler::HandleEvent(int32_t event, int32_t result) {
    const char* tag = fSession->Tag();
    if (event == 2) return Done(fSession->SendLine("%s NO EXPUNGE unexpected session termination", tag));
    if (event != kInetNoEvent) {
        IMAP4Log(5, "ExpungeHandler: Event=%d, Result=%ld", int(event), long(result));
        return kIMAP4Running;
    }
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    if (core->SetOpenInetObj(sel.objID, nullptr) != 0)
        return Done(fSession->SendLine("%s NO [SERVERBUG] EXPUNGE unknown error occurred", tag));
    // Only the set's marked messages go (RFC 4315): the marks of the others are lifted for the
    // deletion and set again after it.
    for (int rows = 0; fNext < fMessages.size() && rows < kRowsPerStep; rows++) {
        const IMAP4Message& m = fMessages[fNext++];
        MLItem scratch;
        const MLItem* row = nullptr;
        int32_t at = IMAP4PeekMessageRow(core, sel.objID, sel.inbox, m.uid, &scratch, &row, fExpected);
        if (at >= 0) fExpected = at + 1;
        if (at < 0 || !(row->itemFlags & 0x80) || fSet.Contains(m.uid)) continue;
        if (core->UndeleteObject(int16_t(at)) != 0)
            return Done(fSession->SendLine("%s NO [SERVERBUG] EXPUNGE unknown error occurred", tag));
        fKeep.push_back(m.uid);
    }
    if (fNext < fMessages.size()) return kIMAP4Running;
    return Expunge();
}

int CIMAP4ExpungeHandler::Expunge() {
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    const char* tag = fSession->Tag();
    ZPErr r = core ? core->SetOpenInetObj(sel.objID, nullptr) : ZPErr(kInetErrNoObject);
    if (r == 0) r = core->DeleteAllSessDeletedObjects();
    if (r == 0) r = core->SetOpenInetObj(sel.objID, nullptr);
    // The marks lifted for UID EXPUNGE come back, whatever became of the deletion.
    int32_t restored = 0;
    int32_t expected = 0;
    if (core && core->SetOpenInetObj(sel.objID, nullptr) == 0)
        for (uint32_t uid : fKeep)
            if (int32_t at = IMAP4FindMessageRow(core, sel.objID, sel.inbox, uid, nullptr, expected); at >= 0) {
                expected = at + 1;
                if (core->SessDeleteObject(int16_t(at)) == 0) restored++;
            }
    if (r) {
        fSession->SendFailure(r, "%s NO EXPUNGE failed", tag);
        return r;
    }
    // Every message that left the mailbox is told, the ones deleted elsewhere before too.
    r = IMAP4ReportMailboxChanges(fSession);
    sel.sessionDeleted = fMode == 1 ? restored : 0;
    if (r) return r;
    return Done(fSession->SendLine("%s OK EXPUNGE completed", tag));
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ExpungeHandler() { return std::make_unique<CIMAP4ExpungeHandler>(2); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDExpungeHandler() { return std::make_unique<CIMAP4ExpungeHandler>(1); }
