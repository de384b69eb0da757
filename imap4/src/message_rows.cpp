// Finding a message of the selected folder again by its UID: rows move when other messages come
// and go, so a handler that walks in steps looks its message up before it changes it.
// The client's numbering is kept apart from the listing's: it changes only where the client is
// told, with EXPUNGE and EXISTS.
#include <cctype>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_object.h"
#include "selected_state.h"

namespace {

bool IsMessageRow(const MLItem* m, bool inbox, uint32_t uid) {
    uint32_t id = 0;
    return m && IMAP4IsVisibleMessage(m, inbox, false, &id) && id == uid && !(MLItem::GetStatus(m) & 0x10);
}

}  // namespace

int32_t IMAP4PeekMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem* scratch,
                            const MLItem** item, int32_t expected) {
    if (item) *item = nullptr;
    CInetObject* o = core ? core->GetInetObject(objID) : nullptr;
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return -1;
    const int32_t count = rows->RowCount();
    auto hit = [&](int32_t i) {
        const MLItem* m = rows->PeekItem(i, scratch);
        if (!IsMessageRow(m, inbox, uid)) return false;
        if (item) *item = m;
        return true;
    };
    // A UID names one row, so looking near the expected row first finds the same row a scan from
    // the top would: rows drift from their sequence numbers only by the hidden and removed rows
    // before them, so the search widens outwards from there.
    if (expected < 0 || expected >= count) expected = expected < 0 ? 0 : count - 1;
    for (int32_t d = 0; d < count; d++) {
        int32_t below = expected - d, above = expected + d;
        if (below < 0 && above >= count) break;
        if (above < count && hit(above)) return above;
        if (d && below >= 0 && hit(below)) return below;
    }
    return -1;
}

int32_t IMAP4FindMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem** item,
                            int32_t expected) {
    if (item) *item = nullptr;
    MLItem scratch;
    const int32_t at = IMAP4PeekMessageRow(core, objID, inbox, uid, &scratch, nullptr, expected);
    // Only the row found is lent out as an item.
    if (at >= 0 && item) *item = core->GetInetObject(objID)->ListingStore()->GetItem(at);
    return at;
}

ZPErr IMAP4TakeRow(CInetClient* core, const IMAP4Selection& sel, IMAP4Message* m, int32_t* expected) {
    if (m->copy) return 0;
    MLItem scratch;
    const MLItem* row = nullptr;
    const int32_t at = IMAP4PeekMessageRow(core, sel.objID, sel.inbox, m->uid, &scratch, &row, expected ? *expected : 0);
    if (at < 0 || !row) return kInetErrNoObject;
    if (expected) *expected = at + 1;
    m->copy.reset(MLItem::NewTrimmed(row));
    return m->copy ? 0 : kIMAP4ErrMemory;
}

bool IMAP4MessageDeleted(const MLItem* row) { return (row->itemFlags & 0x80) || (MLItem::GetStatus(row) & 0x10); }

ZPErr IMAP4ClientMessages(CInetClient* core, const IMAP4Selection& sel, std::vector<IMAP4Message>* out,
                          bool withRows) {
    std::vector<IMAP4Message> now;
    if (ZPErr r = IMAP4ListMessages(core, sel.objID, sel.inbox, &now, withRows)) {
        out->clear();
        return r;
    }
    // Usually the listing still holds exactly the messages the client knows, in its order: then
    // it is the answer as it is.
    if (now.size() == sel.numbered.size() &&
        std::equal(now.begin(), now.end(), sel.numbered.begin(),
                   [](const IMAP4Message& m, uint32_t uid) { return m.uid == uid; })) {
        out->swap(now);
        return 0;
    }
    try {
        std::unordered_map<uint32_t, size_t> at;
        at.reserve(now.size());
        for (size_t i = 0; i < now.size(); i++) at.emplace(now[i].uid, i);
        out->clear();
        out->reserve(sel.numbered.size());
        for (uint32_t uid : sel.numbered) {
            auto it = at.find(uid);
            if (it != at.end()) {
                out->push_back(std::move(now[it->second]));
                continue;
            }
            out->emplace_back();
            out->back().uid = uid;
            out->back().gone = true;
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return kIMAP4ErrMemory;
    }
    return 0;
}

ZPErr IMAP4ReportMailboxChanges(CIMAP4Protocol* session) {
    IMAP4Selection& sel = session->Selection();
    CInetClient* core = session->Host()->Core();
    if (!sel.Selected() || !core) return 0;
    // The rows are read where the listing holds them, in walks that end before anything is sent,
    // so that the listing cannot change in between: the responses are sent at the end, in order.
    std::vector<std::string> lines;
    try {
        // The UIDs listed now, and the same ordered for look-ups.
        std::vector<uint32_t> now;
        ZPErr r = IMAP4VisitMessages(core, sel.objID, sel.inbox, [&](const MLItem&, uint32_t uid) {
            now.push_back(uid);
            return true;
        });
        // A listing that cannot be read changes nothing the client was told.
        if (r) return 0;
        std::vector<uint32_t> listed(now);
        std::sort(listed.begin(), listed.end());
        auto in = [](const std::vector<uint32_t>& sorted, uint32_t uid) {
            return std::binary_search(sorted.begin(), sorted.end(), uid);
        };
        std::vector<uint32_t> kept, gone;
        kept.reserve(sel.numbered.size());
        char line[64];
        for (size_t i = 0; i < sel.numbered.size(); i++) {
            uint32_t uid = sel.numbered[i];
            if (in(listed, uid)) {
                kept.push_back(uid);
                continue;
            }
            // The messages before it that stay are numbered 1..kept.size().
            snprintf(line, sizeof line, "* %zu EXPUNGE", kept.size() + 1);
            lines.emplace_back(line);
            sel.sizes.erase(uid);
            sel.messages.Drop(uid);
            sel.storedIDs.erase(uid);
            gone.push_back(uid);
        }
        sel.toldFlags.EraseAll(std::move(gone));
        std::vector<uint32_t> known(kept);
        std::sort(known.begin(), known.end());
        bool added = false;
        for (uint32_t uid : now) {
            if (in(known, uid)) continue;
            kept.push_back(uid);
            added = true;
        }
        sel.numbered = std::move(kept);
        sel.messageCount = uint32_t(sel.numbered.size());
        if (added) {
            snprintf(line, sizeof line, "* %u EXISTS", sel.messageCount);
            lines.emplace_back(line);
        }
        // Sequence numbers by UID, under the numbers just told.
        std::vector<std::pair<uint32_t, uint32_t>> seqOf;
        seqOf.reserve(sel.numbered.size());
        for (size_t i = 0; i < sel.numbered.size(); i++) seqOf.emplace_back(sel.numbered[i], uint32_t(i + 1));
        std::sort(seqOf.begin(), seqOf.end());
        auto seq = [&](uint32_t uid) {
            auto it = std::lower_bound(seqOf.begin(), seqOf.end(), std::make_pair(uid, uint32_t(0)));
            return it != seqOf.end() && it->first == uid ? it->second : 0;
        };
        // The reply index learns the new messages' threads (for "\Answered"), and the keywords of
        // every message are noted, before any flags are told.
        bool newKeywords = false, memory = true;
        IMAP4VisitMessages(core, sel.objID, sel.inbox, [&](const MLItem& row, uint32_t uid) {
            if (!in(known, uid) && !sel.replies.AddItemIDs(&row, uid)) return memory = false;
            newKeywords |= IMAP4NoteKeywords(sel, IMAP4ReadKeptFlags(&row).keywords);
            return true;
        });
        if (!memory) return kIMAP4ErrMemory;
        if (newKeywords) lines.push_back("* FLAGS " + IMAP4SelectionFlags(sel));
        // Flags changed elsewhere since the client saw them (another session's STORE, a reply
        // that joined the thread): one untagged FETCH each.
        IMAP4VisitMessages(core, sel.objID, sel.inbox, [&](const MLItem& row, uint32_t uid) {
            std::string flags = IMAP4MessageFlagList(sel, &row, uid, IMAP4MessageDeleted(&row));
            if (sel.toldFlags.Has(uid) && !sel.toldFlags.Told(uid, flags))
                lines.push_back("* " + std::to_string(seq(uid)) + " FETCH (FLAGS " + flags + ")");
            sel.toldFlags.Set(uid, flags);
            return true;
        });
    } catch (const std::bad_alloc&) {
        return kIMAP4ErrMemory;
    }
    for (const std::string& l : lines)
        if (ZPErr r = session->SendLine("%s", l.c_str())) return r;
    return 0;
}

uint32_t IMAP4NextUID(CInetClient* core, int16_t objID, uint32_t highest) {
    // Field 8300 of an opened container: the id its next item will have at least.
    constexpr int16_t kNextItemIdField = 8300;
    uint64_t next = uint64_t(highest) + 1;
    CInetObject* o = core ? core->GetInetObject(objID) : nullptr;
    const FieldValue* v = o ? FindFieldValue(&o->Fields, kNextItemIdField, -1) : nullptr;
    if (!v && o) v = FindFieldValue(&o->Fields, kNextItemIdField, 0);
    if (v) next = std::max<uint64_t>(next, uint32_t(GetFieldValueNumber(v, false)));
    return uint32_t(std::min<uint64_t>(next, 0xFFFFFFFFu));
}

uint32_t IMAP4TellUidNext(CIMAP4Protocol* session, const std::string& mailbox, uint32_t computed) {
    std::string key = mailbox;
    for (char& c : key) c = char(std::tolower(uint8_t(c)));
    uint32_t& told = session->UidNextTold()[key];
    told = std::max(told, computed);
    return told;
}
