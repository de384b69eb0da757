// SUBSCRIBE and UNSUBSCRIBE: a link to the folder in "IMAP Subscriptions" per subscribed folder.
// INBOX and the namespace root are always subscribed.
#include <strings.h>

#include <optional>

#include "imap4/imap_folders.h"
#include "imap_commands.h"
#include "mailbox_store.h"

namespace {

const char kSubscriptionFolder[] = "IMAP Subscriptions";

bool AlwaysSubscribed(CPathParser& p, int first, int n) {
    if (n - first == 0) return true;
    return n - first == 1 && strcasecmp(p.GetComponent(first), "INBOX") == 0;
}

// Opens the mailbox's parent and finds the mailbox in it; the parent stays open (current) on
// success. *found is empty when the parent holds no such folder.
ZPErr FindMailbox(CInetClient* s, CPathParser* p, int first, int n, std::optional<FolderRow>* found) {
    ZPErr r = IMAP4OpenPath(s, p, first, n - 2);
    if (r) return r;
    std::string leaf = p->GetComponent(n - 1);
    for (const FolderRow& row : IMAP4Rows(s, s->GetCurrentObjID()))
        if (row.container && !(row.status & kRowDeleted) && row.name == leaf) {
            *found = row;
            break;
        }
    return 0;
}

class CIMAP4SubscribeHandler : public CIMAP4MailboxCommand {
  public:
    using CIMAP4MailboxCommand::CIMAP4MailboxCommand;
    ZPErr Run(IMAP4MailboxArg& arg, CInetClient* s, int n, int first, const std::string& leaf,
              const char* tag) override {
        if (arg.path.Namespace() && arg.path.Namespace()->kind != 0)
            return fSession->SendLine("%s NO SUBSCRIBE can't subscribe to '%s'", tag,
                                      LogEscapeText(arg.name).c_str());
        if (AlwaysSubscribed(arg.path, first, n)) return fSession->SendLine("%s OK SUBSCRIBE completed", tag);
        std::optional<FolderRow> target;
        ZPErr r = FindMailbox(s, &arg.path, first, n, &target);
        if (r && !IMAP4IsNotFound(r)) return fSession->SendFailure(r, "%s NO SUBSCRIBE failed", tag);
        if (!target) {
            if (r == 0) s->CloseObject(0);
            ForgetFolderName(s, arg.path.Display(first, n - 1));
            return fSession->SendLine("%s NO [NONEXISTENT] SUBSCRIBE can't find '%s'", tag,
                                      LogEscapeText(leaf).c_str());
        }
        int16_t parent = s->GetCurrentObjID();
        r = OpenSubscriptionFolder(s);
        if (r) {
            s->CloseObject(0);
            return fSession->SendFailure(r, "%s NO SUBSCRIBE couldn't open subscriptions list", tag);
        }
        int16_t folder = s->GetCurrentObjID();
        auto closeAll = [&]() {
            s->CloseObject(0);  // the subscriptions folder
            s->CloseObject(0);  // the desktop beneath it
            s->CloseObject(0);  // the mailbox's parent
        };
        for (const FolderRow& row : IMAP4Rows(s, folder)) {
            if (!row.container || (row.status & kRowDeleted) || row.target != target->target) continue;
            closeAll();
            if (row.name == leaf)
                return fSession->SendLine("%s NO SUBSCRIBE already subscribed to '%s'", tag,
                                          LogEscapeText(leaf).c_str());
            return fSession->SendLine("%s NO SUBSCRIBE already have a subscription to '%s' named '%s'", tag,
                                      LogEscapeText(leaf).c_str(), LogEscapeText(row.name).c_str());
        }
        r = s->LinkObject(parent, int16_t(target->index), folder, -1);
        closeAll();
        // The link is not waited for: the folder, opened again, shows it once it is stored.
        if (r == 0) {
            CPathParser subs;
            subs.IPathParser(kSubscriptionFolder);
            r = IMAP4OpenPath(s, &subs, 0, 0);
            if (r == 0) {
                bool linked = false;
                for (const FolderRow& row : IMAP4Rows(s, s->GetCurrentObjID()))
                    linked |= row.container && row.target == target->target;
                s->CloseObject(0);
                if (!linked) r = kIMAP4NoSuchFolder;
            }
        }
        if (r) return fSession->SendFailure(r, "%s NO SUBSCRIBE failed", tag);
        return fSession->SendLine("%s OK SUBSCRIBE completed", tag);
    }
};

class CIMAP4UnsubscribeHandler : public CIMAP4MailboxCommand {
  public:
    using CIMAP4MailboxCommand::CIMAP4MailboxCommand;
    ZPErr Run(IMAP4MailboxArg& arg, CInetClient* s, int n, int first, const std::string& leaf,
              const char* tag) override {
        if (AlwaysSubscribed(arg.path, first, n))
            return fSession->SendLine("%s NO UNSUBSCRIBE can't unsubscribe this item", tag);
        // The link is told by what it links, so that a/x and b/x stay apart; a mailbox that is
        // gone is told by its leaf name.
        std::optional<FolderRow> target;
        if (FindMailbox(s, &arg.path, first, n, &target) == 0) s->CloseObject(0);
        CPathParser subs;
        subs.IPathParser(kSubscriptionFolder);
        ZPErr r = IMAP4OpenPath(s, &subs, 0, 0);
        if (IMAP4IsNotFound(r))
            return fSession->SendLine("%s NO UNSUBSCRIBE not subscribed to '%s'", tag,
                                      LogEscapeText(leaf).c_str());
        if (r) return fSession->SendFailure(r, "%s NO UNSUBSCRIBE could not open subscriptions list", tag);
        for (const FolderRow& row : IMAP4Rows(s, s->GetCurrentObjID())) {
            if (!row.container || (row.status & kRowDeleted)) continue;
            if (target ? row.target != target->target : row.name != leaf) continue;
            if (!(row.status & kRowLink) || (row.status & kRowProtected)) {
                s->CloseObject(0);
                return fSession->SendLine("%s NO UNSUBSCRIBE subscription to %s cannot be cancelled", tag,
                                          LogEscapeText(leaf).c_str());
            }
            r = s->DeleteObject(int16_t(row.index));
            s->CloseObject(0);
            if (r) return fSession->SendFailure(r, "%s NO UNSUBSCRIBE failed", tag);
            return fSession->SendLine("%s OK UNSUBSCRIBE complete", tag);
        }
        s->CloseObject(0);
        return fSession->SendLine("%s NO UNSUBSCRIBE not subscribed to '%s'", tag,
                                  LogEscapeText(leaf).c_str());
    }
};

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SubscribeHandler() {
    return std::make_unique<CIMAP4SubscribeHandler>("%s BAD [CLIENTBUG] SUBSCRIBE bad/missing parameter",
                                                    nullptr);
}
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UnsubscribeHandler() {
    return std::make_unique<CIMAP4UnsubscribeHandler>("%s BAD [CLIENTBUG] UNSUBSCRIBE bad/missing parameters",
                                                      nullptr);
}
