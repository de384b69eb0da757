#include "imap_commands.h"

namespace {
// The replies go out first; the core-server login then ends and the connection closes after them.
class CIMAP4LogoutHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer*) override {
        fSession->SendLine("* BYE Rivorovovu IMAP4 server logging out");
        ZPErr r = fSession->SendLine("%s OK LOGOUT completed", fSession->Tag());
        IMAP4Log(1, "User \"%s\" logged out of Rivorovovu server", LogEscapeText(fSession->UserName()).c_str());
        fSession->RequestClose(true);
        return r ? r : kIMAP4Complete;
    }
};
}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4LogoutHandler() { return std::make_unique<CIMAP4LogoutHandler>(); }
