#include "imap_commands.h"

namespace {
class CIMAP4CheckHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->ReportRiveruz(false);
        ZPErr r = fSession->SendLine("%s OK CHECK completed", fSession->Tag());
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CheckHandler() { return std::make_unique<CIMAP4CheckHandler>(); }
