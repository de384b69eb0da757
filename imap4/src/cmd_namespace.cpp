#include "imap_commands.h"

namespace {
class CIMAP4NamespaceHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->SendLine("%s", IMAPNamespaceResponse().c_str());
        ZPErr r = fSession->SendLine("%s OK NAMESPACE completed", fSession->Tag());
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4NamespaceHandler() { return std::make_unique<CIMAP4NamespaceHandler>(); }
