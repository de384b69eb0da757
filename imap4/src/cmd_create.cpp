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

class CIMAP4CreateHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer* tokens) override {
        std::string name;
        if (!GetArg(tokens, &name, kIMAPNameMax)) return kIMAP4Complete;
        const char* tag = fSession->Tag();
        CInetClient* s = fSession->Host()->Core();
        IMAP4StackGuard guard(s);
        CPathParser p;
        int n = IMAP4ParseMailbox(&p, name);
        int first = p.Rooted() ? 1 : 0;
        if (s && n == first && n == 1)  // the namespace root itself
            return Done(fSession->SendLine("%s NO [ALREADYEXISTS] CREATE '%s' already exists", tag,
                                           LogEscapeText(p.GetComponent(0)).c_str()));
        if (!s || n <= first || IMAP4HasEmptyLevel(name))
            return Done(fSession->SendLine("%s BAD [CLIENTBUG] CREATE invalid parameters", tag));
        std::string leaf = p.GetComponent(n - 1);
        if (n - first == 1 && (leaf == "~" || strcasecmp(leaf.c_str(), "INBOX") == 0))
            return Done(fSession->SendLine("%s NO [ALREADYEXISTS] CREATE '%s' already exists", tag,
                                           LogEscapeText(leaf).c_str()));
        if (leaf.size() > kIMAP4LeafMax)
            return Done(fSession->SendLine("%s NO [CANNOT] CREATE '%s' name exceeds max length (%u characters)", tag,
                                           LogEscapeText(leaf).c_str(), unsigned(kIMAP4LeafMax)));
        std::string display = p.Display(first, n - 1);
        ZPErr r = IMAP4OpenPath(s, &p, first, n - 2);
        if (r) return Done(fSession->SendLine("%s NO CREATE couldn't open parent folder, reason %d", tag, int(r)));
        for (const FolderRow& row : IMAP4Rows(s, s->GetCurrentObjID())) {
            if (!row.container || (row.status & kRowDeleted) || strcasecmp(row.name.c_str(), leaf.c_str()) != 0)
                continue;
            s->CloseObject(0);
            RecordName(s, display);
            return Done(fSession->SendLine("%s NO [ALREADYEXISTS] CREATE mailbox '%s' already exists", tag,
                                           LogEscapeText(row.name).c_str()));
        }
        r = s->CreateObject(kFolderObjectType, leaf.c_str(), 0, 0, 0, 0, nullptr, 0);
        if (r == 0) {
            r = s->WaitForObject(-1);
            s->CloseObject(0);  // the new folder
        }
        s->CloseObject(0);  // the parent
        if (r) return Done(fSession->SendLine("%s NO CREATE failed, reason %d", tag, int(r)));
        RecordName(s, display);
        return Done(fSession->SendLine("%s OK CREATE completed", tag));
    }

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
};

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CreateHandler() { return std::make_unique<CIMAP4CreateHandler>(); }
