// DELETE: removes a folder from its parent. INBOX, the namespace root, protected folders and
// folders that still hold folders are kept (the core server would take every folder below with it).
#include <strings.h>

#include "imap_commands.h"
#include "mailbox_store.h"

namespace {

class CIMAP4DeleteHandler : public CIMAP4MailboxCommand {
  public:
    using CIMAP4MailboxCommand::CIMAP4MailboxCommand;
    ZPErr Run(IMAP4MailboxArg& arg, CInetClient* s, int n, int first, const std::string& leaf,
              const char* tag) override {
        bool inbox = strcasecmp(arg.path.GetComponent(first), "INBOX") == 0;
        if ((n - first == 1 && (leaf == "~" || inbox)))
            return fSession->SendLine("%s NO [CANNOT] DELETE can't delete '%s'", tag,
                                      LogEscapeText(leaf).c_str());
        // The selected mailbox stays while it is selected: its messages are in use.
        const IMAP4Selection& sel = fSession->Selection();
        if (sel.Selected() && strcasecmp(sel.name.c_str(), arg.name.c_str()) == 0)
            return fSession->SendLine("%s NO DELETE can't delete selected mailbox '%s'", tag,
                                      LogEscapeText(arg.name).c_str());
        ZPErr r = IMAP4OpenPath(s, &arg.path, first, n - 2);
        if (r) {
            fSession->SendLine("%s NO DELETE couldn't open parent folder", tag);
            return r;
        }
        int16_t parent = s->GetCurrentObjID();
        for (const FolderRow& row : IMAP4Rows(s, parent)) {
            if (!row.container || (row.status & kRowDeleted) || row.name != leaf) continue;
            r = (row.status & kRowProtected) ? kInetErrNoRights : HoldsFolders(s, parent, row);
            if (r == kHoldsFolders) {
                s->CloseObject(0);
                return fSession->SendLine("%s NO [CANNOT] DELETE '%s' holds other mailboxes", tag,
                                          LogEscapeText(arg.name).c_str());
            }
            if (r == 0) r = s->DeleteObject(int16_t(row.index));
            s->CloseObject(0);
            if (r)
                return fSession->SendFailure(r, "%s NO DELETE could not delete '%s'", tag,
                                             LogEscapeText(leaf).c_str());
            return fSession->SendLine("%s OK DELETE completed", tag);
        }
        s->CloseObject(0);
        return fSession->SendLine("%s NO [NONEXISTENT] DELETE failed, '%s' not found", tag,
                                  LogEscapeText(leaf).c_str());
    }

  private:
    static constexpr ZPErr kHoldsFolders = -2;
    // kHoldsFolders when the folder has folders below it, 0 when not, else the open's code.
    static ZPErr HoldsFolders(CInetClient* s, int16_t parent, const FolderRow& row) {
        // A link is removed alone; what it links stays.
        if (row.status & kRowLink) return 0;
        if (ZPErr r = IMAP4OpenRow(s, parent, row)) return r;
        bool holds = false;
        for (const FolderRow& c : IMAP4Rows(s, s->GetCurrentObjID()))
            holds |= c.container && !(c.status & kRowDeleted);
        s->CloseObject(0);
        return holds ? kHoldsFolders : 0;
    }
};

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4DeleteHandler() {
    return std::make_unique<CIMAP4DeleteHandler>("%s BAD [CLIENTBUG] DELETE invalid parameter",
                                                 "%s NO [CANNOT] DELETE can't delete '%s'");
}
