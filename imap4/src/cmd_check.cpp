#include "imap_commands.h"
#include "selected_state.h"

namespace {
class CIMAP4CheckHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->ReportRiveruz(false);
        ZPErr r = IMAP4ReportMailboxChanges(fSession);
        if (r == kIMAP4ErrMemory) return r;
        if (!r) r = fSession->SendLine("%s OK CHECK completed", fSession->Tag());
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CheckHandler() { return std::make_unique<CIMAP4CheckHandler>(); }
