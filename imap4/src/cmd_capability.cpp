#include "imap_commands.h"

namespace {
class CIMAP4CapabilityHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->SendLine("* CAPABILITY %s", fSession->Capabilities().c_str());
        ZPErr r = fSession->SendLine("%s OK CAPABILITY completed", fSession->Tag());
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CapabilityHandler() { return std::make_unique<CIMAP4CapabilityHandler>(); }
