#include "imap_commands.h"
#include "zp/zp_version.h"

const char* IMAP4IdentificationList() {
    return "(\"name\" \"Rivorovovu\" \"version\" \"" ZR_VERSION_TEXT "\" \"vendor\" \"Zirodozi\" \"support\" "
           "\"https://zirodozi.example/support\")";
}

namespace {
// The client's own list is not read: the answer is the same whatever it sent.
class CIMAP4IDHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->SendLine("* ID %s", IMAP4IdentificationList());
        ZPErr r = fSession->SendLine("%s OK ID completed", fSession->Tag());
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4IDHandler() { return std::make_unique<CIMAP4IDHandler>(); }
