// GETACL, SETACL, DELETEACL, LISTRIGHTS and MYRIGHTS over the access-control lists of the user's
// folders, with the core server's rights words written as IMAP rights letters.
#include <strings.h>

#include <cstring>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "imap_commands.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "mailbox_store.h"

namespace {

constexpr uint8_t kACLEntryType = 29;
const char kEveryone[] = "All Users";

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The identifier as the client sees it.
std::string ClientIdentifier(const std::string& core) {
    if (strcasecmp(core.c_str(), kEveryone) == 0) return "anyone";
    return Quoted(IMAP4DisplayLevel(core));
}

// The identifier as the core server knows it; false for a broken name.
bool CoreIdentifier(const std::string& client, std::string* out) {
    if (strcasecmp(client.c_str(), "anyone") == 0) {
        *out = kEveryone;
        return true;
    }
    bool valid = true;
    *out = IMAPDecodeMailboxName(client, &valid);
    return valid && !out->empty() && out->size() <= kIMAP4LeafMax;
}

struct ACLEntry {
    std::string name;
    uint32_t rights = 0;
    int32_t index = -1;
};

// Opens the folder's access-control list (current on success, above its parent) and reads its
// entries. *folderMissing tells a name that names no folder from a list that cannot be opened.
ZPErr OpenACLOf(CInetClient* s, const std::string& mailbox, std::vector<ACLEntry>* entries, bool* folderMissing) {
    *folderMissing = false;
    CPathParser p;
    int n = IMAP4ParseMailbox(&p, mailbox);
    int first = p.Rooted() ? 1 : 0;
    if (n <= first || IMAP4HasEmptyLevel(mailbox)) {
        *folderMissing = true;
        return kIMAP4NoSuchFolder;
    }
    bool inbox = n - first == 1 && strcasecmp(p.GetComponent(first), "INBOX") == 0;
    ZPErr r = IMAP4OpenPath(s, &p, first, n - 2);
    if (r) {
        *folderMissing = true;
        return r;
    }
    int16_t parent = s->GetCurrentObjID();
    std::string leaf = p.GetComponent(n - 1);
    int32_t index = -1;
    for (const FolderRow& row : IMAP4Rows(s, parent)) {
        if (!row.container || (row.status & kRowDeleted)) continue;
        if (inbox ? row.type == kUserMailboxType : row.name == leaf) {
            index = row.index;
            break;
        }
    }
    if (index < 0) return kIMAP4NoSuchFolder;
    r = s->OpenACL(parent, int16_t(index), 0);
    if (r == 0) r = s->WaitForObject(-1);
    if (r) return r;
    // The entries come as the view's rows or as its list data; the rights updates look them up
    // in the list data, so rows are filed there too.
    CMessageListData* list = s->GetObjectAttachmentList(-1);
    auto take = [&](MLItem* e) {
        if (!e || e->ObjType != kACLEntryType) return;
        for (const ACLEntry& have : *entries)
            if (have.index == e->Index) return;
        entries->push_back({IMAP4RowName(e), uint32_t(MLItem::GetFieldLong(e, 8029)), e->Index});
    };
    for (int32_t i = 0; list && i < list->RowCount(); i++) take(list->GetItem(i));
    size_t filed = entries->size();
    CInetObject* view = s->GetInetObject(-1);
    CRecordDataStore* rows = view ? view->ListingStore() : nullptr;
    for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
        take(rows->GetItem(i));
        if (entries->size() > filed && list) list->SetItem(list->RowCount(), rows->GetItem(i));
        filed = entries->size();
    }
    return 0;
}

void Unwind(CInetClient* s, int32_t depth) { IMAP4Unwind(s, depth); }

const ACLEntry* FindEntry(const std::vector<ACLEntry>& entries, const std::string& id) {
    for (const ACLEntry& e : entries)
        if (strcasecmp(e.name.c_str(), id.c_str()) == 0) return &e;
    return nullptr;
}

// The rights word of user on a folder of the user's own tree with these access-list entries.
uint32_t IMAP4EffectiveRights(const std::vector<ACLEntry>& entries, const std::string& user) {
    constexpr uint32_t kEveryRight = 0xFFFF;
    const ACLEntry* own = FindEntry(entries, user);
    const ACLEntry* anyone = FindEntry(entries, kEveryone);
    return (own ? own->rights : kEveryRight) | (anyone ? anyone->rights : 0);
}

// Letters of RFC 4314 and RFC 2086; letters outside them are refused, those without a rights
// bit here are accepted and change nothing.
bool RightsToWord(const std::string& letters, uint32_t* word) {
    *word = 0;
    for (char c : letters) {
        switch (c) {
        case 'a': *word |= 0x8001; break;
        case 'c': *word |= 0x2008; break;
        case 'd': *word |= 0x100; break;
        case 'i': *word |= 0x8; break;
        case 'p': *word |= 0x800; break;
        case 'r': *word |= 0x5600; break;
        case 'w': *word |= 0x20; break;
        case 'l': case 's': case 'k': case 'x': case 't': case 'e': break;
        default:
            if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

class CIMAP4ACLHandler : public CIMAP4RequestHandler {
  public:
    enum Kind { kGet, kSet, kDelete, kList, kMy };
    explicit CIMAP4ACLHandler(Kind kind) : fKind(kind) {}

    int Start(CIMAPTokenizer* tokens) override {
        static const char* const kNames[] = {"GETACL", "SETACL", "DELETEACL", "LISTRIGHTS", "MYRIGHTS"};
        const char* cmd = kNames[fKind];
        const char* tag = fSession->Tag();
        CInetClient* s = fSession->Host()->Core();
        std::string mailbox, id, rights;
        auto missing = [&]() { return Done(fSession->SendLine("%s NO [CLIENTBUG] %s bad/missing parameters", tag, cmd)); };
        if (tokens->AtEnd() || !GetArg(tokens, &mailbox, kIMAPNameMax)) return kIMAP4Complete;
        if (fKind != kGet && fKind != kMy) {
            if (tokens->AtEnd()) return missing();
            if (!GetArg(tokens, &id, 255)) return kIMAP4Complete;
        }
        if (fKind == kSet) {
            if (tokens->AtEnd()) return missing();
            if (!GetArg(tokens, &rights, 31)) return kIMAP4Complete;
        }
        if (!s) return missing();
        std::string coreID;
        if (fKind != kGet && fKind != kMy && !CoreIdentifier(id, &coreID))
            return Done(fSession->SendLine("%s BAD [CLIENTBUG] %s invalid identifier", tag, cmd));
        uint32_t bits = 0;
        char sign = fKind == kSet && !rights.empty() && (rights[0] == '+' || rights[0] == '-') ? rights[0] : 0;
        if (fKind == kSet && !RightsToWord(sign ? rights.substr(1) : rights, &bits))
            return Done(fSession->SendLine("%s BAD [CLIENTBUG] SETACL invalid rights", tag));
        int32_t depth = IMAP4OpenLevel(s);
        if (fKind == kMy) return MyRights(s, mailbox, depth);

        std::vector<ACLEntry> entries;
        bool folderMissing = false;
        ZPErr r = OpenACLOf(s, mailbox, &entries, &folderMissing);
        if (r) {
            Unwind(s, depth);
            if (folderMissing || IMAP4IsNotFound(r))
                return Done(fSession->SendFailure(r, "%s NO [NONEXISTENT] %s unable to open %s", tag, cmd,
                                                  LogEscapeText(mailbox).c_str()));
            return Done(fSession->SendFailure(r, "%s NO %s couldn't open ACL for %s", tag, cmd,
                                              LogEscapeText(mailbox).c_str()));
        }
        switch (fKind) {
        case kGet: {
            std::string line = "* ACL " + Quoted(mailbox);
            for (const ACLEntry& e : entries) line += " " + ClientIdentifier(e.name) + " " + Letters(e.rights);
            r = fSession->SendLine("%s", line.c_str());
            break;
        }
        case kList: {
            const ACLEntry* e = FindEntry(entries, coreID);
            if (!e) {
                Unwind(s, depth);
                return Done(fSession->SendLine("%s NO LISTRIGHTS failed, user %s not in ACL", tag,
                                               LogEscapeText(coreID).c_str()));
            }
            r = fSession->SendLine("* LISTRIGHTS %s %s %s", Quoted(mailbox).c_str(), ClientIdentifier(e->name).c_str(),
                                   Letters(e->rights).c_str());
            break;
        }
        case kSet: {
            const ACLEntry* e = FindEntry(entries, coreID);
            if (e) {
                uint32_t now = sign == '+' ? (e->rights | bits) : sign == '-' ? (e->rights & ~bits) : bits;
                r = s->SetRights(int16_t(e->index), now);
                // The update has no answer: reading the list again (which the server answers
                // after the update) tells that it was stored.
                if (r == 0) r = Reread(s, mailbox, depth, &entries);
                const ACLEntry* stored = r == 0 ? FindEntry(entries, coreID) : nullptr;
                if (r == 0 && (!stored || stored->rights != now)) r = kCoreRefused;
            } else if (sign != '-') {
                r = s->NameValidate(-1, coreID.c_str(), kACLEntryType, 5, 0, 0);
                if (r == 0) s->CloseObject(0);
                // The new entry is told by its name when the list is read again, never taken to
                // be at some index: a guess would change another user's rights.
                if (r == 0) r = Reread(s, mailbox, depth, &entries);
                const ACLEntry* added = r == 0 ? FindEntry(entries, coreID) : nullptr;
                if (r == 0) r = added ? s->SetRights(int16_t(added->index), bits) : kInetErrNoObject;
                if (r == 0) r = Reread(s, mailbox, depth, &entries);
            }
            break;
        }
        case kDelete:
            if (const ACLEntry* e = FindEntry(entries, coreID)) {
                r = s->DeleteRecipient(kACLEntryType, e->index);
                // Only an entry that is gone when the list is read again counts as deleted.
                if (r == 0) r = Reread(s, mailbox, depth, &entries);
                if (r == 0 && FindEntry(entries, coreID)) r = kCoreRefused;
            }
            break;
        case kMy: break;
        }
        Unwind(s, depth);
        if (r) return Done(fSession->SendFailure(r, "%s NO %s failed", tag, cmd));
        return Done(fSession->SendLine("%s OK %s completed", tag, cmd));
    }

    static std::string Letters(uint32_t w) {
        std::string out = "l";
        if ((w & 0x1000) && (w & 0x200)) out += "rs";
        if (w & 0x30) out += "w";
        if (w & 0x8) out += "i";
        if (w & 0x800) out += "p";
        if (w & 0x8) out += "c";
        if (w & 0x104) out += "d";
        if (w & 0x1) out += "a";
        return out;
    }

  private:
    static constexpr ZPErr kCoreRefused = kInetErrWrongType;
    // Closes what is open and reads the folder's access list again.
    static ZPErr Reread(CInetClient* s, const std::string& mailbox, int32_t depth, std::vector<ACLEntry>* entries) {
        Unwind(s, depth);
        if (CICMGConnObject* conn = s->Connection()) conn->Poll(0);
        entries->clear();
        bool missing = false;
        return OpenACLOf(s, mailbox, entries, &missing);
    }
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    // The user's rights on a folder of their own tree come from its access list: the entry that
    // names the user (every right when none does: the folder is theirs) joined with anyone's.
    int MyRights(CInetClient* s, const std::string& mailbox, int32_t depth) {
        const char* tag = fSession->Tag();
        std::vector<ACLEntry> entries;
        bool folderMissing = false;
        ZPErr r = OpenACLOf(s, mailbox, &entries, &folderMissing);
        Unwind(s, depth);
        if (r)
            return Done(fSession->SendFailure(r, "%s NO [NONEXISTENT] MYRIGHTS unable to open %s", tag,
                                              LogEscapeText(mailbox).c_str()));
        r = fSession->SendLine("* MYRIGHTS %s %s", Quoted(mailbox).c_str(),
                               Letters(IMAP4EffectiveRights(entries, fSession->UserName())).c_str());
        if (r) return Done(fSession->SendFailure(r, "%s NO MYRIGHTS failed", tag));
        return Done(fSession->SendLine("%s OK MYRIGHTS completed", tag));
    }
    Kind fKind;
};

}  // namespace

std::string IMAP4RightsLetters(uint32_t word) { return CIMAP4ACLHandler::Letters(word); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4GetACLHandler() {
    return std::make_unique<CIMAP4ACLHandler>(CIMAP4ACLHandler::kGet);
}
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SetACLHandler() {
    return std::make_unique<CIMAP4ACLHandler>(CIMAP4ACLHandler::kSet);
}
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4DeleteACLHandler() {
    return std::make_unique<CIMAP4ACLHandler>(CIMAP4ACLHandler::kDelete);
}
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ListRightsHandler() {
    return std::make_unique<CIMAP4ACLHandler>(CIMAP4ACLHandler::kList);
}
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4MyRightsHandler() {
    return std::make_unique<CIMAP4ACLHandler>(CIMAP4ACLHandler::kMy);
}
