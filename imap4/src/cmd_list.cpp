// LIST and LSUB: INBOX, then the names of the "IMAP Folders" list, then the rest of the user's
// folder tree, walked from the root no deeper than the pattern can reach. Every name sent matches
// the pattern as written and selects as written; a folder reached twice (through links) is walked
// and sent once. LSUB keeps INBOX and the folders linked in "IMAP Subscriptions".
#include <strings.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "imap4/imap_folders.h"
#include "imap_commands.h"
#include "mailbox_store.h"

namespace {

constexpr int kMaxDepth = 40;
const char kSubscriptionFolder[] = "IMAP Subscriptions";

struct Listed {
    std::string name;  // display form, relative to the root
    uint32_t id = 0;
    uint16_t status = 0;
    bool hasChildren = false;
    bool inbox = false;
};

class CIMAP4ListHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4ListHandler(bool lsub) : fLsub(lsub) {}
    int Start(CIMAPTokenizer* tokens) override;

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    ZPErr Ok() { return fSession->SendLine("%s OK %s completed", fSession->Tag(), Cmd()); }
    const char* Cmd() const { return fLsub ? "LSUB" : "LIST"; }
    ZPErr Emit(const std::string& name, const char* attribute, bool hasChildren);
    // Walks the open container objID (whose display name is base, at depth) and collects the
    // folders below it.
    ZPErr Walk(int16_t objID, const std::string& base, int depth);
    bool MayHoldMatches(const std::string& name, int depth) const;
    ZPErr ReadSubscriptions();

    bool fLsub;
    std::string fPattern;  // the whole pattern without the namespace prefix
    int fLevels = 1;       // levels the pattern can reach (kMaxDepth with "*")
    std::vector<Listed> fFound;
    std::set<uint32_t> fVisited;
    std::set<uint32_t> fSubscribed;
    CListNameList fSent;
    CInetClient* fCore = nullptr;
};

ZPErr CIMAP4ListHandler::Emit(const std::string& name, const char* attribute, bool hasChildren) {
    if (name.empty() || fSent.AddNameOnce(name.c_str())) return 0;
    if (name == "INBOX")
        return fSession->SendLine("* %s (%s%s\\Has%sChildren) \"/\" INBOX", Cmd(), attribute, *attribute ? " " : "",
                                  hasChildren ? "" : "No");
    std::string quoted;
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fSession->SendLine("* %s (%s%s\\Has%sChildren) \"/\" \"%s\"", Cmd(), attribute, *attribute ? " " : "",
                              hasChildren ? "" : "No", quoted.c_str());
}

bool CIMAP4ListHandler::MayHoldMatches(const std::string& name, int depth) const {
    if (depth + 1 >= fLevels) return false;
    // A literal first level of the pattern rules out every other top-level folder.
    size_t cut = fPattern.find_first_of("*%/");
    if (depth == 0 && cut != std::string::npos && fPattern[cut] == '/') {
        std::string first = fPattern.substr(0, cut);
        return strcasecmp(first.c_str(), name.c_str()) == 0;
    }
    return true;
}

ZPErr CIMAP4ListHandler::Walk(int16_t objID, const std::string& base, int depth) {
    std::vector<FolderRow> rows = IMAP4Rows(fCore, objID);
    for (const FolderRow& row : rows) {
        if (!row.container || (row.status & kRowDeleted) || row.name.empty()) continue;
        if (depth == 0 && row.name == kSubscriptionFolder) continue;
        bool inbox = depth == 0 && row.type == kUserMailboxType;
        std::string shown = inbox ? std::string("INBOX") : IMAP4DisplayLevel(row.name);
        // A name holding the delimiter could not be told apart from a path; the encoder writes
        // it as &AC8-, so every level stays one level.
        std::string name = base.empty() ? shown : base + "/" + shown;
        if (!fVisited.insert(row.target).second) continue;
        Listed l;
        l.name = name;
        l.id = row.target;
        l.status = row.status;
        l.inbox = inbox;
        bool matches = IMAPMatchMailbox(fPattern.c_str(), name.c_str(), '/') != 0;
        bool deeper = MayHoldMatches(name, depth) && depth + 1 < kMaxDepth;
        size_t at = fFound.size();
        fFound.push_back(l);
        if (!matches && !deeper) continue;
        // A folder that cannot be opened (protected, gone meanwhile) is listed without
        // children and not walked.
        if (IMAP4OpenRow(fCore, objID, row) != 0) continue;
        ZPErr r = 0;
        int16_t child = fCore->GetCurrentObjID();
        fVisited.insert(IMAP4ObjectId(fCore, child));
        for (const FolderRow& c : IMAP4Rows(fCore, child))
            if (c.container && !(c.status & kRowDeleted)) fFound[at].hasChildren = true;
        if (deeper && fFound[at].hasChildren) r = Walk(child, name, depth + 1);
        fCore->CloseObject(0);
        if (r) return r;
    }
    return 0;
}

ZPErr CIMAP4ListHandler::ReadSubscriptions() {
    CPathParser p;
    p.IPathParser(kSubscriptionFolder);
    ZPErr r = IMAP4OpenPath(fCore, &p, 0, 0);
    if (IMAP4IsNotFound(r)) return 0;
    if (r) return r;
    for (const FolderRow& row : IMAP4Rows(fCore, fCore->GetCurrentObjID()))
        if (row.container) fSubscribed.insert(row.target);
    fCore->CloseObject(0);
    return 0;
}

int CIMAP4ListHandler::Start(CIMAPTokenizer* tokens) {
    std::string ref, pattern;
    if (!GetArgPair(tokens, &ref, kIMAPNameMax, &pattern, kIMAPNameMax)) return kIMAP4Complete;
    const char* tag = fSession->Tag();
    if (ref.find_first_of("*%") != std::string::npos)
        return Done(fSession->SendLine("%s BAD [CLIENTBUG] %s bad/missing parameters", tag, Cmd()));
    fCore = fSession->Host()->Core();
    IMAP4StackGuard guard(fCore);
    if (!fCore) return Done(fSession->SendLine("%s NO [SERVERBUG] %s server error, no personal namespace", tag, Cmd()));
    if (pattern.empty()) {
        // The hierarchy delimiter and the root of the personal names, which is no mailbox.
        if (!fLsub && fSession->SendLine("* LIST (\\Noselect) \"/\" \"\"")) return fSession->SendError();
        return Done(Ok());
    }
    // The reference and the pattern make one pattern: a pattern beginning with the delimiter
    // stands alone, else the reference's levels come first.
    std::string whole = pattern;
    if (!ref.empty() && ref != "/" && pattern[0] != '/') whole = ref + (ref.back() == '/' ? "" : "/") + pattern;
    while (!whole.empty() && whole[0] == '/') whole.erase(0, 1);
    if (strcasecmp(whole.c_str(), "INBOX") == 0) {
        if (fSession->SendLine("* %s () \"/\" INBOX", Cmd()) == 0) Ok();
        return Done(fSession->SendError());
    }
    // Personal names carry no prefix (NAMESPACE announces ""), so each folder has one name:
    // a pattern under "~/" matches names that begin with a level "~", and there are none.
    fPattern = whole;
    if (fPattern.find('*') != std::string::npos) {
        fLevels = kMaxDepth;
    } else {
        fLevels = 1;
        for (char c : fPattern) fLevels += c == '/';
    }
    IMAP4Log(3, "ListHandler: Match='%s', MaxDepth=%d", LogEscapeText(fPattern).c_str(), fLevels);

    if (fLsub) {
        if (ZPErr r = ReadSubscriptions())
            return Done(fSession->SendFailure(r, "%s NO %s could not open subscriptions folder", tag, Cmd()));
    }
    std::string listText;
    ZPErr r = ReadFolderList(fCore, &listText);
    if (r == 0) CloseFolderList(fCore);
    else if (r != kIMAP4NoFolderList)
        return Done(
            fSession->SendFailure(r, "%s NO %s could not open '%s'", tag, Cmd(), LogEscapeText(ref).c_str()));

    CPathParser root;
    r = IMAP4OpenPath(fCore, &root, 0, -1);
    if (r) return Done(fSession->SendFailure(r, "%s NO %s could not open '%s'", tag, Cmd(), ""));
    int16_t rootID = fCore->GetCurrentObjID();
    fVisited.insert(IMAP4ObjectId(fCore, rootID));
    r = Walk(rootID, "", 0);
    fCore->CloseObject(0);
    if (r) return Done(fSession->SendLine("%s NO [SERVERBUG] %s unknown error occurred", tag, Cmd()));

    auto wanted = [&](const Listed& l) {
        if (!IMAPMatchMailbox(fPattern.c_str(), l.name.c_str(), '/')) return false;
        return !fLsub || l.inbox || fSubscribed.count(l.id) != 0;
    };
    auto attribute = [](const Listed& l) -> const char* {
        if ((l.status & (kRowNoSelectA | kRowProtected)) == (kRowNoSelectA | kRowProtected)) return "\\Noselect";
        return (l.status & kRowUnread) ? "\\Marked" : "\\Unmarked";
    };
    auto send = [&](const Listed& l) {
        if (wanted(l)) Emit(l.name, attribute(l), l.hasChildren);
    };
    for (const Listed& l : fFound)
        if (l.inbox) send(l);
    // The names made through IMAP come next, in the order they were made; a stale name whose
    // folder is gone is not sent (it could not be selected).
    for (const std::string& line : FolderListNames(listText)) {
        std::string name = line;
        if (!name.empty() && name.back() == '/') name.pop_back();
        for (const Listed& l : fFound)
            if (strcasecmp(l.name.c_str(), name.c_str()) == 0) send(l);
    }
    for (const Listed& l : fFound) send(l);
    if (fSession->SendError()) return fSession->SendError();
    return Done(Ok());
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4ListHandler() { return std::make_unique<CIMAP4ListHandler>(false); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4LsubHandler() { return std::make_unique<CIMAP4ListHandler>(true); }
