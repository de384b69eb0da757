// RENAME: gives a folder a new leaf name, moves it to another parent, or both; the "IMAP Folders"
// list follows the new name.
#include <strings.h>

#include "imap4/imap_folders.h"
#include "imap_commands.h"
#include "mailbox_store.h"

namespace {

const FolderRow* FindLeaf(const std::vector<FolderRow>& rows, const std::string& leaf, bool ignoreCase) {
    for (const FolderRow& row : rows) {
        if (!row.container || (row.status & kRowDeleted)) continue;
        if (ignoreCase ? strcasecmp(row.name.c_str(), leaf.c_str()) == 0 : row.name == leaf) return &row;
    }
    return nullptr;
}

class CIMAP4RenameHandler : public CIMAP4RequestHandler {
  public:
    int Start(CIMAPTokenizer* tokens) override {
        std::string from, to;
        if (!GetArg(tokens, &from, kIMAPNameMax) || !GetArg(tokens, &to, kIMAPNameMax)) return kIMAP4Complete;
        const char* tag = fSession->Tag();
        CInetClient* s = fSession->Host()->Core();
        IMAP4StackGuard guard(s);
        CPathParser src, dst;
        int ns = IMAP4ParseMailbox(&src, from), nd = IMAP4ParseMailbox(&dst, to);
        int fs = src.Rooted() ? 1 : 0, fd = dst.Rooted() ? 1 : 0;
        if (!s || ns <= fs || nd <= fd || IMAP4HasEmptyLevel(from) || IMAP4HasEmptyLevel(to))
            return Done(fSession->SendLine("%s BAD [CLIENTBUG] RENAME bad/missing parameters", tag));
        bool srcInbox = ns - fs == 1 && strcasecmp(src.GetComponent(fs), "INBOX") == 0;
        bool dstInbox = nd - fd == 1 && strcasecmp(dst.GetComponent(fd), "INBOX") == 0;
        if (srcInbox) {
            if (dstInbox) return Done(fSession->SendLine("%s OK [CLIENTBUG] RENAME complete", tag));
            return Done(fSession->SendLine("%s NO [CANNOT] RENAME failed, unable to RENAME INBOX", tag));
        }
        if (dstInbox || (nd - fd == 1 && std::string(dst.GetComponent(fd)) == "~"))
            return Done(fSession->SendLine(
                "%s NO [ALREADYEXISTS] RENAME failed, a mailbox with that name already exists", tag));
        std::string srcParent = ns - 1 > fs ? src.Range(fs, ns - 2) : "";
        std::string dstParent = nd - 1 > fd ? dst.Range(fd, nd - 2) : "";
        std::string srcLeaf = src.GetComponent(ns - 1), dstLeaf = dst.GetComponent(nd - 1);
        std::string srcWhole = src.Range(fs, ns - 1), dstWhole = dst.Range(fd, nd - 1);
        // A folder cannot go below itself.
        if (dstWhole.size() > srcWhole.size() && strncasecmp(dstWhole.c_str(), srcWhole.c_str(), srcWhole.size()) == 0 &&
            dstWhole[srcWhole.size()] == '/')
            return Done(fSession->SendLine("%s NO [CANNOT] RENAME failed, can't move a mailbox below itself", tag));
        bool otherParent = strcasecmp(srcParent.c_str(), dstParent.c_str()) != 0;
        bool otherLeaf = srcLeaf != dstLeaf;
        if (!otherParent && !otherLeaf) return Done(fSession->SendLine("%s OK RENAME complete", tag));
        if (dstLeaf.size() > kIMAP4LeafMax)
            return Done(fSession->SendLine("%s NO [CANNOT] RENAME '%s' name exceeds max length (%u characters)", tag,
                                           LogEscapeText(dstLeaf).c_str(), unsigned(kIMAP4LeafMax)));
        std::string srcDisplay = src.Display(fs, ns - 1), dstDisplay = dst.Display(fd, nd - 1);

        ZPErr r = IMAP4OpenPath(s, &src, fs, ns - 2);
        if (r) return Done(fSession->SendFailure(r, "%s NO RENAME unable to open source folder", tag));
        int16_t from16 = s->GetCurrentObjID();
        std::vector<FolderRow> rows = IMAP4Rows(s, from16);
        const FolderRow* found = FindLeaf(rows, srcLeaf, false);
        // Only the case of the leaf changes: the folder itself is the one "found" by name.
        const FolderRow* clash = otherParent ? nullptr : FindLeaf(rows, dstLeaf, strcasecmp(srcLeaf.c_str(), dstLeaf.c_str()) != 0);
        if (found && clash && clash != found) {
            s->CloseObject(0);
            return Done(fSession->SendLine(
                "%s NO [ALREADYEXISTS] RENAME failed, a mailbox with that name already exists", tag));
        }
        if (!found) {
            s->CloseObject(0);
            return Done(fSession->SendLine("%s NO [NONEXISTENT] RENAME failed, '%s' not found", tag,
                                           LogEscapeText(srcLeaf).c_str()));
        }
        FolderRow item = *found;
        int16_t to16 = -1;
        if (otherParent) {
            r = IMAP4OpenPath(s, &dst, fd, nd - 2);
            if (r) {
                s->CloseObject(0);
                return Done(
                    fSession->SendFailure(r, "%s NO RENAME failed, unable to open destination folder", tag));
            }
            to16 = s->GetCurrentObjID();
            if (FindLeaf(IMAP4Rows(s, to16), dstLeaf, true)) {
                s->CloseObject(0);
                s->CloseObject(0);
                return Done(fSession->SendLine(
                    "%s NO [ALREADYEXISTS] RENAME failed, a mailbox with that name already exists", tag));
            }
        }
        if (otherLeaf) r = s->SetListField(from16, int16_t(item.index), 7, 0, dstLeaf.c_str(), dstLeaf.size(), false);
        if (r == 0 && otherParent) r = s->MoveObject(from16, int16_t(item.index), to16, -1);
        s->CloseObject(0);
        if (otherParent) s->CloseObject(0);
        if (r) return Done(fSession->SendFailure(r, "%s NO RENAME failed", tag));
        std::string text;
        if (ReadFolderList(s, &text) == 0) {
            bool removed = false;
            RemoveFolderName(srcDisplay.c_str(), &text, &removed);
            if (removed) {
                AddFolderName(dstDisplay.c_str(), &text);
                WriteFolderList(s, text);
            }
            CloseFolderList(s);
        }
        return Done(fSession->SendLine("%s OK RENAME complete", tag));
    }

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
};

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4RenameHandler() { return std::make_unique<CIMAP4RenameHandler>(); }
