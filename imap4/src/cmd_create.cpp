// CREATE: a folder of the leaf's name in the parent folder, and its name in the "IMAP Folders"
// list so that LIST shows it first.
#include <strings.h>

#include "imap4/imap_folders.h"
#include "imap_commands.h"
#include "mailbox_store.h"

namespace {

// Adds the name to the "IMAP Folders" list; a failure is only logged (the folder exists).
void RecordName(CInetClient* s, const std::string& display) {
    ZPErr r = CreateFolderList(s);
    std::string text;
    if (r == 0) r = ReadFolderList(s, &text);
    if (r == 0) {
        AddFolderName(display.c_str(), &text);
        r = WriteFolderList(s, text);
        CloseFolderList(s);
    }
    if (r) IMAP4Log(1, "CreateHandler: error %d creating LIST document", int(r));
}

class CIMAP4CreateHandler : public CIMAP4MailboxCommand {
  public:
    using CIMAP4MailboxCommand::CIMAP4MailboxCommand;
    ZPErr Run(IMAP4MailboxArg& arg, CInetClient* s, int n, int first, const std::string& leaf,
              const char* tag) override {
        if (n - first == 1 && (leaf == "~" || strcasecmp(leaf.c_str(), "INBOX") == 0))
            return fSession->SendLine("%s NO [ALREADYEXISTS] CREATE '%s' already exists", tag,
                                      LogEscapeText(leaf).c_str());
        if (leaf.size() > kIMAP4LeafMax)
            return fSession->SendLine("%s NO [CANNOT] CREATE '%s' name exceeds max length (%u characters)",
                                      tag, LogEscapeText(leaf).c_str(), unsigned(kIMAP4LeafMax));
        std::string display = arg.path.Display(first, n - 1);
        // Missing superior levels are made first (RFC 3501 6.3.3), so that the new mailbox is
        // reachable by its name.
        ZPErr r = CreateParents(s, &arg.path, first, n - 2);
        if (r == 0) r = IMAP4OpenPath(s, &arg.path, first, n - 2);
        if (r) return fSession->SendFailure(r, "%s NO CREATE couldn't open parent folder", tag);
        for (const FolderRow& row : IMAP4Rows(s, s->GetCurrentObjID())) {
            if (!row.container || (row.status & kRowDeleted) || strcasecmp(row.name.c_str(), leaf.c_str()) != 0)
                continue;
            s->CloseObject(0);
            RecordName(s, display);
            return fSession->SendLine("%s NO [ALREADYEXISTS] CREATE mailbox '%s' already exists", tag,
                                      LogEscapeText(row.name).c_str());
        }
        r = s->CreateObject(kFolderObjectType, leaf.c_str(), 0, 0, 0, 0, nullptr, 0);
        if (r == 0) {
            r = s->WaitForObject(-1);
            s->CloseObject(0);  // the new folder
        }
        s->CloseObject(0);  // the parent
        if (r) return fSession->SendFailure(r, "%s NO CREATE failed", tag);
        RecordName(s, display);
        return fSession->SendLine("%s OK CREATE completed", tag);
    }

  private:
    // Makes every level first..last that does not exist yet; leaves nothing open. Each level is
    // looked for in its parent's listing: a path that names nothing is never opened (a failed open
    // leaves an object in error state that spoils later opens of the session).
    static ZPErr CreateParents(CInetClient* s, CPathParser* p, int first, int last) {
        for (int k = first; k <= last; k++) {
            std::string level = p->GetComponent(k);
            ZPErr r = IMAP4OpenPath(s, p, first, k - 1);
            bool found = false;
            if (r == 0)
                for (const FolderRow& row : IMAP4Rows(s, s->GetCurrentObjID()))
                    found |= row.container && !(row.status & kRowDeleted) && strcasecmp(row.name.c_str(), level.c_str()) == 0;
            if (r) return r;
            if (!found) {
                r = level.size() > kIMAP4LeafMax ? ZPErr(kIMAP4NoSuchFolder)
                                                 : s->CreateObject(kFolderObjectType, level.c_str(), 0, 0, 0, 0, nullptr, 0);
                if (r == 0) {
                    r = s->WaitForObject(-1);
                    s->CloseObject(0);  // the new folder
                }
            }
            s->CloseObject(0);  // the parent
            if (r) return r;
            if (!found) RecordName(s, p->Display(first, k));
        }
        return 0;
    }
};

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CreateHandler() {
    return std::make_unique<CIMAP4CreateHandler>("%s BAD [CLIENTBUG] CREATE invalid parameters",
                                                 "%s NO [ALREADYEXISTS] CREATE '%s' already exists");
}
