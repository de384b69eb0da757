#include "imap_commands.h"
#include "selected_state.h"

namespace {
// Pending alerts and EXISTS go out first. No mailbox can be selected yet, so there is no object
// to focus on the core server.
class CIMAP4NoopHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->ReportRiveruz(false);
        // Messages that left or came to the selected mailbox meanwhile are told now.
        ZPErr r = IMAP4ReportMailboxChanges(fSession);
        if (r == kIMAP4ErrMemory) return r;
        if (!r) r = fSession->SendLine("%s OK NOOP completed", fSession->Tag());
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4NoopHandler() { return std::make_unique<CIMAP4NoopHandler>(); }
