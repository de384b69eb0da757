// IDLE: the client waits while the core server reports changes of the selected mailbox; new
// messages are announced with EXISTS, removed ones with EXPUNGE. Any line ends it.
#include <algorithm>

#include "imap_commands.h"
#include "selected_state.h"

namespace {

class CIMAP4IdleHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer* tokens) override;
    int HandleEvent(int32_t event, int32_t result) override;
    bool TakesLines() const override { return true; }
    int LineArrived(std::string_view line) override;

  private:
    // Compares the mailbox with what the client was told and reports the difference.
    ZPErr Report();
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }

    bool fWatching = false;
};

int CIMAP4IdleHandler::Start(CIMAPTokenizer*) {
    ZPErr r = fSession->SendLine("+ Idling");
    if (r) return r;
    // The configured inactivity limit when it is longer: an IDLE client is never cut sooner than
    // a silent one that is not idling.
    fSession->Host()->SetReadTimeout(std::max(kIMAP4IdleCommandSeconds, fSession->Settings().idleSeconds));
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    if (sel.Selected() && core) {
        // What changed before IDLE began and was not told yet.
        r = IMAP4ReportMailboxChanges(fSession);
        if (r) return r;
        fWatching = core->RequestAsyncRiveruz(sel.objID) == 0;
    }
    r = fSession->ReportRiveruz(true);
    return r ? r : kIMAP4Running;
}

ZPErr CIMAP4IdleHandler::Report() { return IMAP4ReportMailboxChanges(fSession); }

int CIMAP4IdleHandler::HandleEvent(int32_t event, int32_t result) {
    IMAP4Log(6, "IdleHandler: Event=%d, Result=%ld", int(event), long(result));
    switch (event) {
        case 13:
        case 14:
        case 15: {
            ZPErr r = Report();
            if (r == 0) r = fSession->ReportRiveruz(true);
            return r ? r : kIMAP4Running;
        }
        case 2:
            IMAP4Log(2, "Unexpected Logout in CIMAP4IdleHandler::HandleEvent");
            return Done(fSession->SendLine("%s NO IDLE unexpected session termination", fSession->Tag()));
        default:
            return kIMAP4Running;
    }
}

int CIMAP4IdleHandler::LineArrived(std::string_view) {
    // Any line ends IDLE; its text is not a command.
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    if (fWatching && core) {
        core->CancelAsyncUpdateRequest(sel.objID);
        // Changes that came with the last events are told before the end.
        if (ZPErr r = Report()) return r;
    }
    return Done(fSession->SendLine("%s OK IDLE terminated", fSession->Tag()));
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4IdleHandler() { return std::make_unique<CIMAP4IdleHandler>(); }
