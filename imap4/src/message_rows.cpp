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

bool IsMessageRow(MLItem* m, bool inbox, uint32_t uid) {
    uint32_t id = 0;
    return m && IMAP4IsVisibleMessage(m, inbox, false, &id) && id == uid && !(MLItem::GetStatus(m) & 0x10);
}

}  // namespace

int32_t IMAP4FindMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem** item,
                            int32_t expected) {
    if (item) *item = nullptr;
    CInetObject* o = core ? core->GetInetObject(objID) : nullptr;
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return -1;
    const int32_t count = rows->RowCount();
    auto hit = [&](int32_t i) {
        MLItem* m = rows->GetItem(i);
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

bool IMAP4MessageDeleted(const MLItem* row) { return (row->itemFlags & 0x80) || (MLItem::GetStatus(row) & 0x10); }

ZPErr IMAP4ClientMessages(CInetClient* core, const IMAP4Selection& sel, std::vector<IMAP4Message>* out) {
    std::vector<IMAP4Message> now;
    if (ZPErr r = IMAP4ListMessages(core, sel.objID, sel.inbox, &now)) {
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
    std::vector<IMAP4Message> now;
    // A listing that cannot be read changes nothing the client was told.
    if (ZPErr r = IMAP4ListMessages(core, sel.objID, sel.inbox, &now)) return r == kIMAP4ErrMemory ? r : 0;
    try {
        std::unordered_set<uint32_t> listed;
        listed.reserve(now.size());
        for (const IMAP4Message& m : now) listed.insert(m.uid);
        std::vector<uint32_t> kept;
        kept.reserve(sel.numbered.size());
        ZPErr r = 0;
        for (size_t i = 0; i < sel.numbered.size(); i++) {
            uint32_t uid = sel.numbered[i];
            if (listed.count(uid)) {
                kept.push_back(uid);
                continue;
            }
            // The messages before it that stay are numbered 1..kept.size().
            if (!r) r = session->SendLine("* %zu EXPUNGE", kept.size() + 1);
            sel.sizes.erase(uid);
            sel.messages.Drop(uid);
            sel.storedIDs.erase(uid);
            sel.toldFlags.erase(uid);
        }
        std::unordered_set<uint32_t> known(kept.begin(), kept.end());
        bool added = false;
        for (const IMAP4Message& m : now) {
            if (known.count(m.uid)) continue;
            kept.push_back(m.uid);
            // The reply index learns the new message's thread, for "\Answered".
            if (!sel.replies.AddItemIDs(&m.row(), m.uid)) return kIMAP4ErrMemory;
            added = true;
        }
        sel.numbered = std::move(kept);
        sel.messageCount = uint32_t(sel.numbered.size());
        if (!r && added) r = session->SendLine("* %u EXISTS", sel.messageCount);
        // Flags changed elsewhere since the client saw them (another session's STORE, a reply
        // that joined the thread): one untagged FETCH each, under the numbers just told.
        std::unordered_map<uint32_t, uint32_t> seqOf;
        for (size_t i = 0; i < sel.numbered.size(); i++) seqOf[sel.numbered[i]] = uint32_t(i + 1);
        bool newKeywords = false;
        for (const IMAP4Message& m : now) newKeywords |= IMAP4NoteKeywords(sel, IMAP4ReadKeptFlags(&m.row()).keywords);
        if (!r && newKeywords) r = session->SendLine("* FLAGS %s", IMAP4SelectionFlags(sel).c_str());
        for (const IMAP4Message& m : now) {
            std::string flags = IMAP4MessageFlagList(sel, &m.row(), m.uid, IMAP4MessageDeleted(&m.row()));
            auto told = sel.toldFlags.find(m.uid);
            if (told == sel.toldFlags.end()) {
                sel.toldFlags.emplace(m.uid, std::move(flags));
                continue;
            }
            if (told->second == flags) continue;
            if (!r) r = session->SendLine("* %u FETCH (FLAGS %s)", seqOf[m.uid], flags.c_str());
            told->second = std::move(flags);
        }
        return r;
    } catch (const std::bad_alloc&) {
        return kIMAP4ErrMemory;
    }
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
