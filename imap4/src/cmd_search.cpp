// SEARCH and UID SEARCH: the keys are packed into a search request that the core server applies
// when the selected mailbox is opened once more with it; the listing it returns holds the
// matching messages. The walk over the selected mailbox then numbers them and applies the tests
// the request cannot express (sequence and UID sets, answered, recent).
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <unordered_map>
#include <unordered_set>

#include "data/view_filter.h"
#include "imap4/imap_search.h"
#include "inetcli/inet_object.h"
#include "mailbox_store.h"
#include "imap_commands.h"
#include "selected_state.h"

namespace {

constexpr uint16_t kShowDeletedFlags = ViewFilter::kDeleted | ViewFilter::kLocalDeleted;

class CIMAP4SearchHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4SearchHandler(int32_t mode) : fMode(mode) {}
    int Start(CIMAPTokenizer* tokens) override;

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    int Reply(const char* text) { return Done(fSession->SendLine("%s %s", fSession->Tag(), text)); }
    int Bad(const char* text) {
        int r = Reply(text);
        fSession->NoteBadCommand();
        return r;
    }
    // Reads the key tokens, literals included. 1 read; else the command was answered (the result
    // is the handler's answer).
    int ReadTokens(CIMAPTokenizer* tokens, std::vector<IMAPSearchToken>* out, int* answer);
    // Opens the selected mailbox again under the request; its matching UIDs.
    ZPErr FilteredUIDs(const IMAP4SearchPlan& plan, std::unordered_set<uint32_t>* uids);
    bool MessageIDShortcut(const CSearchKey& root);
    // Which messages of the mailbox (fAll) pass all of keys: hits[i] for fAll[i]. 0, kLimit, or a
    // core-server code.
    ZPErr Evaluate(const std::vector<const CSearchValue*>& keys, std::vector<char>* hits);
    // The tests of the plan the handler applies itself.
    void ApplyLocal(const IMAP4SearchPlan& plan, std::vector<char>* hits);

    // The header FETCH gives for fAll[i] (its size is noted in the selection); null when the
    // message cannot be read.
    const std::string* HeaderOf(size_t i);
    uint64_t SizeOf(size_t i);

    static constexpr ZPErr kLimit = -100, kCannot = -101;
    int32_t fMode;  // 2 SEARCH, 1 UID SEARCH
    std::vector<IMAP4Message> fAll;
    std::unordered_map<size_t, std::string> fHeaders;
};

const std::string* CIMAP4SearchHandler::HeaderOf(size_t i) {
    if (auto it = fHeaders.find(i); it != fHeaders.end()) return &it->second;
    if (fAll[i].gone) return nullptr;
    std::shared_ptr<const std::string> text;
    if (ZPErr r = IMAP4EncodeSelected(fSession, fAll[i], &text)) {
        IMAP4Log(5, "SearchHandler: message UID %u unreadable, %d", fAll[i].uid, int(r));
        return nullptr;
    }
    return &(fHeaders[i] = std::string(IMAP4HeaderOf(*text)));
}

uint64_t CIMAP4SearchHandler::SizeOf(size_t i) {
    IMAP4Selection& sel = fSession->Selection();
    if (auto it = sel.sizes.find(fAll[i].uid); it != sel.sizes.end()) return it->second;
    HeaderOf(i);
    auto it = sel.sizes.find(fAll[i].uid);
    return it != sel.sizes.end() ? it->second : 0;
}

int CIMAP4SearchHandler::ReadTokens(CIMAPTokenizer* tokens, std::vector<IMAPSearchToken>* out, int* answer) {
    std::string line(tokens->Rest());
    size_t total = line.size();
    for (;;) {
        uint64_t literal = 0;
        bool announced = false, bad = false;
        if (!IMAPLexSearch(line, out, &literal, &announced, &bad)) {
            *answer = Bad("BAD [CLIENTBUG] SEARCH bad/missing parameters");
            return 0;
        }
        if (!announced) return 1;
        // A string longer than the whole request can hold cannot be searched for.
        if (literal > kSearchRequestMax || total + literal > 64 * 1024) {
            *answer = Reply("NO [LIMIT] SEARCH could not process request");
            return 0;
        }
        std::string bytes;
        ZPErr r = fSession->SendLine("+ Ready for argument");
        if (r == 0) r = fSession->ReadLiteral(literal, &bytes, true);
        if (r == 0) r = fSession->ReadContinuation(&line);
        if (r) {
            fSession->SendFailure(r, "%s NO link failure", fSession->Tag());
            fSession->RequestClose(true);
            *answer = kIMAP4Complete;
            return 0;
        }
        total += literal + line.size();
        out->push_back({IMAPSearchToken::kString, std::move(bytes)});
    }
}

ZPErr CIMAP4SearchHandler::FilteredUIDs(const IMAP4SearchPlan& plan, std::unordered_set<uint32_t>* uids) {
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    IMAP4StackGuard guard(core);
    CPathParser parser;
    int levels = parser.IPathParser(sel.name.c_str());
    if (levels <= 0) return kIMAP4NoSuchFolder;
    size_t size = 0;
    const uint8_t* path = parser.IntPath(0, levels - 1, &size);
    // The request rides on the session's view filter for this one open; the filter is put back
    // at once, so that no other open carries it.
    ViewFilter saved(core->fViewFilter);
    ViewFilter search;
    if (plan.showDeleted) search.ShowFlags |= kShowDeletedFlags;
    if (!search.SetRequestData(plan.request.data(), uint32_t(plan.request.size()))) return kIMAP4ErrMemory;
    core->fViewFilter.CopyFrom(search);
    ZPErr r = core->OpenPathSpecial(1, reinterpret_cast<const char*>(path), nullptr, nullptr);
    core->fViewFilter.CopyFrom(saved);
    if (r) return r;
    r = core->WaitForObject(-1);
    std::vector<IMAP4Message> found;
    if (r == 0) r = IMAP4ListMessages(core, core->GetCurrentObjID(), sel.inbox, &found, false);
    // The filtered view is never kept for a later open of the mailbox.
    core->CloseObject(0);
    if (r) return r;
    for (const IMAP4Message& m : found) uids->insert(m.uid);
    return 0;
}

bool CIMAP4SearchHandler::MessageIDShortcut(const CSearchKey& root) {
    IMAP4Selection& sel = fSession->Selection();
    const IMAP4AppendCache& cache = fSession->LastAppend();
    if (fMode != 1 || cache.uid == 0 || strcasecmp(cache.mailbox.c_str(), sel.name.c_str()) != 0) return false;
    // Only a search for exactly that message: one HEADER Message-ID key and nothing else.
    if (root.items.size() != 1 || root.items[0]->Kind() != kSNHeader) return false;
    const auto& h = static_cast<const CSearchHeader&>(*root.items[0]);
    return strcasecmp(h.name.c_str(), "Message-ID") == 0 && h.value == cache.messageID;
}

void CIMAP4SearchHandler::ApplyLocal(const IMAP4SearchPlan& plan, std::vector<char>* hits) {
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    // Each message's row as the listing holds it, looked at where it is; an empty row for a
    // message gone from it.
    static const MLItem kNoRow;
    MLItem scratch;
    int32_t hint = 0;
    auto rowOf = [&](const IMAP4Message& m) -> const MLItem& {
        const MLItem* row = nullptr;
        if (m.gone) return kNoRow;
        int32_t at = IMAP4PeekMessageRow(core, sel.objID, sel.inbox, m.uid, &scratch, &row, hint);
        if (at < 0 || !row) return kNoRow;
        hint = at + 1;
        return *row;
    };
    // "*" is the last message: its number, or the largest UID.
    uint32_t highestUID = 0;
    for (const IMAP4Message& m : fAll) highestUID = std::max(highestUID, m.uid);
    for (const IMAP4SearchLocal& t : plan.local) {
        tSequenceSet set;
        if (t.set) {
            set = *t.set;
            set.ResolveStar(t.kind == IMAP4SearchLocal::kUID ? highestUID : uint32_t(fAll.size()));
        }
        for (size_t i = 0; i < fAll.size(); i++) {
            if (!(*hits)[i]) continue;
            const IMAP4Message& m = fAll[i];
            bool hit = false;
            switch (t.kind) {
                case IMAP4SearchLocal::kSequence: hit = set.Contains(uint32_t(i + 1)); break;
                case IMAP4SearchLocal::kUID: hit = set.Contains(m.uid); break;
                // As FETCH shows "\Answered": a message is unanswered when it does not show it.
                case IMAP4SearchLocal::kAnswered: hit = IMAP4ShowsAnswered(sel, &rowOf(m), m.uid); break;
                case IMAP4SearchLocal::kUnanswered: hit = !IMAP4ShowsAnswered(sel, &rowOf(m), m.uid); break;
                case IMAP4SearchLocal::kRecent: hit = IMAP4ItemDate(&rowOf(m)) >= sel.recentSince; break;
                // RFC822.SIZE as FETCH reports it.
                case IMAP4SearchLocal::kLarger: hit = !m.gone && SizeOf(i) > t.number; break;
                case IMAP4SearchLocal::kSmaller: hit = !m.gone && SizeOf(i) < t.number; break;
                // The day of INTERNALDATE as FETCH shows it.
                case IMAP4SearchLocal::kBefore: hit = IMAP4InternalDay(&rowOf(m)) < int64_t(t.number); break;
                case IMAP4SearchLocal::kOn: hit = IMAP4InternalDay(&rowOf(m)) == int64_t(t.number); break;
                case IMAP4SearchLocal::kSince: hit = IMAP4InternalDay(&rowOf(m)) >= int64_t(t.number); break;
                case IMAP4SearchLocal::kHeader: {
                    const std::string* header = HeaderOf(i);
                    hit = header && IMAP4HeaderHolds(*header, t.header->name, t.header->value);
                    break;
                }
                case IMAP4SearchLocal::kDraft: {
                    const MLItem& row = rowOf(m);
                    IMAP4KeptFlags kept = IMAP4ReadKeptFlags(&row);
                    uint16_t status = MLItem::GetStatus(&row);
                    hit = kept.draft >= 0 ? kept.draft != 0 : (status & 0x08) && !(status & 0x20);
                    break;
                }
                case IMAP4SearchLocal::kKeyword: {
                    for (const std::string& k : IMAP4ReadKeptFlags(&rowOf(m)).keywords)
                        hit |= strcasecmp(k.c_str(), t.keyword.c_str()) == 0;
                    break;
                }
            }
            if (hit == t.negated) (*hits)[i] = 0;
        }
    }
}

ZPErr CIMAP4SearchHandler::Evaluate(const std::vector<const CSearchValue*>& keys, std::vector<char>* hits) {
    hits->assign(fAll.size(), 1);
    IMAP4SearchPlan plan;
    int packed = IMAPPackSearchKeys(keys, &plan);
    if (packed == kPackLimit) return kLimit;
    if (packed == kPackOK) {
        // A request of the start record alone selects every message: no open is needed.
        if (plan.request.size() > 8 || plan.showDeleted) {
            std::unordered_set<uint32_t> uids;
            if (ZPErr r = FilteredUIDs(plan, &uids)) return r;
            for (size_t i = 0; i < fAll.size(); i++)
                if (!uids.count(fAll[i].uid)) (*hits)[i] = 0;
        }
        ApplyLocal(plan, hits);
        return 0;
    }
    // The keys mix what the core server tests with what we test inside an OR or a NOT: each part
    // is searched on its own and the answers are combined here.
    std::vector<char> part;
    if (keys.size() > 1) {
        for (const CSearchValue* k : keys) {
            if (ZPErr r = Evaluate({k}, &part)) return r;
            for (size_t i = 0; i < fAll.size(); i++) (*hits)[i] = char((*hits)[i] && part[i]);
        }
        return 0;
    }
    const CSearchValue& n = *keys[0];
    if (n.Kind() != kSNOr && n.Kind() != kSNNot && n.Kind() != kSNGroup) return kCannot;
    const auto& k = static_cast<const CSearchKey&>(n);
    std::vector<const CSearchValue*> items;
    for (const auto& item : k.items) items.push_back(item.get());
    if (n.Kind() == kSNGroup) return Evaluate(items, hits);
    if (n.Kind() == kSNNot) {
        if (ZPErr r = Evaluate(items, &part)) return r;
        for (size_t i = 0; i < fAll.size(); i++) (*hits)[i] = char(!part[i]);
        return 0;
    }
    hits->assign(fAll.size(), 0);
    for (const CSearchValue* item : items) {
        if (ZPErr r = Evaluate({item}, &part)) return r;
        for (size_t i = 0; i < fAll.size(); i++) (*hits)[i] = char((*hits)[i] || part[i]);
    }
    return 0;
}

int CIMAP4SearchHandler::Start(CIMAPTokenizer* tokens) {
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    if (!sel.Selected() || !core) return Bad("BAD [CLIENTBUG] SEARCH folder not open");
    std::vector<IMAPSearchToken> words;
    int answer = kIMAP4Complete;
    if (!ReadTokens(tokens, &words, &answer)) return answer;
    CSearchKey root;
    switch (IMAPParseSearch(words, &root)) {
        case 0: break;
        case kSearchCannot: return Reply("NO [CANNOT] SEARCH can't search that");
        case kSearchUnknownKey: return Bad("BAD SEARCH unknown key");
        case kSearchBadCharset: return Reply("NO [BADCHARSET (US-ASCII UTF-8)] SEARCH character set not supported");
        case kIMAP4ErrMemory: return Bad("BAD SEARCH out of memory");
        default: return Bad("BAD [CLIENTBUG] SEARCH bad/missing parameters");
    }
    if (MessageIDShortcut(root)) {
        ZPErr r = fSession->SendLine("* SEARCH %u", fSession->LastAppend().uid);
        return Done(r ? r : fSession->SendLine("%s OK SEARCH complete", fSession->Tag()));
    }
    // The messages without their rows: the tests read each row where the listing holds it.
    ZPErr r = IMAP4ClientMessages(core, sel, &fAll, false);
    if (r == kIMAP4ErrMemory) return r;
    if (r) {
        IMAP4Log(1, "SearchHandler: listing walk failed: %d", int(r));
        return Reply("NO [SERVERBUG] SEARCH unknown error occurred");
    }
    std::vector<const CSearchValue*> keys;
    for (const auto& item : root.items) keys.push_back(item.get());
    std::vector<char> hits;
    r = Evaluate(keys, &hits);
    if (r == kIMAP4ErrMemory) return r;
    if (r == kLimit || r == kInetErrPackOverflow) {
        IMAP4Log(1, "error packing request buffer");
        return Reply("NO [LIMIT] SEARCH could not process request");
    }
    if (r == kCannot) return Reply("NO [CANNOT] SEARCH can't search that");
    if (r) {
        IMAP4Log(1, "error opening conference: %d", int(r));
        return Done(fSession->SendFailure(r, "%s NO SEARCH could not open mailbox", fSession->Tag()));
    }
    std::string line = "* SEARCH";
    for (size_t i = 0; i < fAll.size(); i++) {
        // A message deleted elsewhere keeps its number but matches nothing.
        if (!hits[i] || fAll[i].gone) continue;
        char piece[32];
        snprintf(piece, sizeof piece, " %u", fMode == 1 ? fAll[i].uid : uint32_t(i + 1));
        line += piece;
    }
    // One line, however many numbers: clients read the numbers of one "* SEARCH" response.
    line += "\r\n";
    r = fSession->SendData(line);
    if (r == 0) r = fSession->SendLine("%s OK SEARCH complete", fSession->Tag());
    return Done(r);
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4SearchHandler() { return std::make_unique<CIMAP4SearchHandler>(2); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDSearchHandler() { return std::make_unique<CIMAP4SearchHandler>(1); }
