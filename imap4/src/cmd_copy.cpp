// COPY and UID COPY: the core server copies each chosen message of the selected folder into the
// target folder (deep, with its fields, text and attachments).
#include <strings.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/ml_item.h"
#include "mailbox_store.h"
#include "selected_state.h"
#include "zp/zp_clock.h"
#include "zp/zp_wait.h"

// "[COPYUID 1 <source UIDs> <new UIDs>]": both sets in the order of the copies, runs that climb by
// one on both sides written as ranges.
std::string IMAP4CopyUIDCode(const std::vector<std::pair<uint32_t, uint32_t>>& copied) {
    std::string from, to;
    auto add = [](std::string& out, uint32_t first, uint32_t last) {
        if (!out.empty()) out += ',';
        out += std::to_string(first);
        if (last != first) out += ':' + std::to_string(last);
    };
    for (size_t i = 0; i < copied.size();) {
        size_t j = i;
        while (j + 1 < copied.size() && copied[j + 1].first == copied[j].first + 1 &&
               copied[j + 1].second == copied[j].second + 1)
            j++;
        add(from, copied[i].first, copied[j].first);
        add(to, copied[i].second, copied[j].second);
        i = j + 1;
    }
    return "[COPYUID 1 " + from + " " + to + "]";
}

namespace {

// A copy or removal the core server refused (its store busy, as under load or while another
// program holds the store's lock) is asked for again, after growing pauses, for this long before
// the COPY gives up. A refusal leaves nothing behind, so asking again cannot copy a message twice.
constexpr uint64_t kRefusedPatienceMs = 20000;
constexpr ZPWaitPause kRefusedPause{.micros = 50000, .growMicros = 50000, .maxMicros = 1000000, .wakeOnEvent = true};

// A COPY of a large set, or one that waits out refusals and then removes what it made, can run
// longer than a client waits for its next line: past this much silence the client is told that
// the command is still at work (RFC 9585's INPROGRESS, an untagged OK that any client may ignore).
constexpr int64_t kProgressEveryMs = 10000;

// Sends the progress line when the client has heard nothing of this command for a while.
class CopyProgress {
  public:
    CopyProgress(CIMAP4Protocol* session, size_t goal)
        : fSession(session), fGoal(goal), fLast(ZPMilliseconds()) {}
    void SetDone(size_t done) { fDone = done; }
    void Tell() {
        const int64_t now = ZPMilliseconds();
        if (now - fLast < kProgressEveryMs) return;
        fLast = now;
        fSession->SendLine("* OK [INPROGRESS (\"%s\" %zu %zu)] COPY still at work", fSession->Tag(), fDone, fGoal);
    }

  private:
    CIMAP4Protocol* fSession;
    size_t fGoal;
    size_t fDone = 0;
    int64_t fLast;
};

// request() until it succeeds, the core server is lost or silent (what it did is not known then,
// so it is not asked again), or the patience has run out; its last result.
template <class Request>
ZPErr AskWhileRefused(CInetClient* core, CopyProgress* progress, Request&& request) {
    ZPErr r = 0;
    (void)ZPWaitUntil(
        [&] {
            if (progress) progress->Tell();
            r = request();
            return r == 0 || InetCoreUnavailable(r) || !core->IsConnValid();
        },
        kRefusedPause, ZPWaitLimit{.millis = kRefusedPatienceMs});
    return r;
}

// Removes the copies a failed COPY made, so that the target is as it was (RFC 3501, 6.4.7): the
// target's listing names each copy by its item id. Answers how many of them are still there.
size_t RemoveCopies(CInetClient* core, int16_t target, const std::vector<uint32_t>& made, CopyProgress* progress) {
    if (made.empty()) return 0;
    if (!core->IsConnValid() || core->SetOpenInetObj(target, nullptr) != 0) return made.size();
    CInetObject* o = core->GetInetObject(target);
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return made.size();
    std::unordered_set<uint32_t> wanted(made.begin(), made.end());
    std::vector<int32_t> indexes;
    MLItem scratch;
    for (int32_t i = 0; i < rows->RowCount(); i++) {
        const MLItem* m = rows->PeekItem(i, &scratch);
        if (m && !(m->itemFlags & 0x80) && !(MLItem::GetStatus(m) & 0x10) && wanted.count(MLItem::GetItemID(m)))
            indexes.push_back(MLItem::GetMGPIndex(m));
    }
    size_t left = made.size() - std::min(made.size(), indexes.size());
    // Later entries first, so that the indexes of the ones still to go stay as they were.
    std::sort(indexes.rbegin(), indexes.rend());
    for (int32_t index : indexes) {
        ZPErr r = AskWhileRefused(core, progress, [&] {
            ZPErr e = core->SetOpenInetObj(target, nullptr);
            return e ? e : core->DeleteObject(int16_t(index));
        });
        if (r) left++;
    }
    return left;
}

class CIMAP4CopyHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4CopyHandler(int32_t mode) : fMode(mode) {}
    int Start(CIMAPTokenizer* tokens) override;
    int HandleEvent(int32_t event, int32_t result) override {
        IMAP4Log(5, "CopyHandler: Event=%d, Result=%ld", int(event), long(result));
        return event == 2 ? kIMAP4Complete : kIMAP4Running;
    }

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    int Bad(const char* text) {
        ZPErr r = fSession->SendLine("%s %s", fSession->Tag(), text);
        fSession->NoteBadCommand();
        return Done(r);
    }
    int32_t fMode;  // 2 message numbers, 1 UIDs
};

int CIMAP4CopyHandler::Start(CIMAPTokenizer* tokens) {
    IMAP4Selection& sel = fSession->Selection();
    const char* tag = fSession->Tag();
    if (!sel.Selected()) return Done(fSession->SendLine("%s NO [CLIENTBUG] COPY no selected folder", tag));
    IMAPToken setToken;
    tSequenceSet set;
    if (tokens->Next(&setToken, kIMAP4SetMax) != kIMAPTokAtom || setToken.cut ||
        ParseSequenceSet(&set, setToken.text.c_str()) != kIMAPSeqOK)
        return Bad("BAD [CLIENTBUG] COPY invalid sequence");
    IMAP4Log(5, "Copy Sequence %s", LogEscapeText(setToken.text, 200).c_str());
    if (tokens->AtEnd()) return Bad("BAD [CLIENTBUG] COPY missing parameter");
    std::string name;
    if (!GetArg(tokens, &name, kIMAPNameMax)) return kIMAP4Complete;
    CInetClient* core = fSession->Host()->Core();
    if (!core) return Done(fSession->SendLine("%s NO [SERVERBUG] COPY unexpected error in source object", tag));
    IMAP4StackGuard guard(core);
    CPathParser p;
    int n = IMAP4ParseMailbox(&p, name);
    int first = p.Rooted() ? 1 : 0;
    if (n <= first || IMAP4HasEmptyLevel(name)) return Done(fSession->SendLine("%s NO COPY bad target mailbox", tag));

    // The messages first: a set that names none copies nothing and opens nothing.
    ZPErr r = core->SetOpenInetObj(sel.objID, nullptr);
    std::vector<IMAP4Message> messages;
    if (r == 0) r = IMAP4ClientMessages(core, sel, &messages, false);
    if (r) return Done(fSession->SendLine("%s NO COPY failed, unable to list source object", tag));
    uint32_t highest = 0;
    for (const IMAP4Message& m : messages) highest = std::max(highest, m.uid);
    set.ResolveStar(fMode == 2 ? uint32_t(messages.size()) : highest);
    std::vector<uint32_t> chosen;  // UIDs
    for (size_t i = 0; i < messages.size(); i++)
        if (!messages[i].gone && set.Contains(fMode == 1 ? messages[i].uid : uint32_t(i + 1)))
            chosen.push_back(messages[i].uid);

    r = IMAP4OpenPath(core, &p, first, n - 1);
    if (r) {
        // A target that is not there is one the client may create and try again.
        if (IMAP4IsNotFound(r))
            return Done(fSession->SendLine("%s NO [TRYCREATE] COPY '%s' does not exist", tag,
                                           LogEscapeText(name, 200).c_str()));
        return Done(fSession->SendFailure(r, "%s NO COPY could not open '%s'", tag,
                                          LogEscapeText(name, 200).c_str()));
    }
    int16_t target = core->GetCurrentObjID();
    // The walk makes the selected folder current; the target is made current again to close it.
    // The copies reach this connection's listings as list updates: a COPY into the selected
    // mailbox is told by the next command's report.
    struct CloseTarget {
        CInetClient* core;
        int16_t target;
        ~CloseTarget() {
            if (core->SetOpenInetObj(target, nullptr) == 0) core->CloseObject(0);
        }
    } closeTarget{core, target};
    if (chosen.empty()) {
        // UIDs that are gone are not an error (a client copies what it last knew of).
        if (fMode == 1) return Done(fSession->SendLine("%s OK COPY completed", tag));
        return Bad("BAD COPY invalid sequence");
    }
    int32_t expected = 0;  // the row after the last one found: the set is walked in listing order
    std::vector<std::pair<uint32_t, uint32_t>> copied;  // source UID, the copy's UID
    copied.reserve(chosen.size());
    bool allKnown = true;  // the core server named every copy
    size_t unnamed = 0;    // copies it did not name (they cannot be found to be removed)
    CopyProgress progress(fSession, chosen.size());
    for (uint32_t uid : chosen) {
        progress.SetDone(copied.size() + unnamed);
        MLItem scratch;
        const MLItem* row = nullptr;
        int32_t at = -1;
        if (core->SetOpenInetObj(sel.objID, nullptr) != 0 ||
            (at = IMAP4PeekMessageRow(core, sel.objID, sel.inbox, uid, &scratch, &row, expected)) < 0)
            continue;  // removed meanwhile
        expected = at + 1;
        const int16_t index = int16_t(MLItem::GetMGPIndex(row));
        uint32_t made = 0;
        int attempts = 0;
        r = AskWhileRefused(core, &progress, [&] {
            if (attempts++ == 1)
                IMAP4Log(2, "COPY: the core server refused the copy of UID %u, asking again", unsigned(uid));
            ZPErr e = core->SetOpenInetObj(sel.objID, nullptr);
            return e ? e : core->CopyObject(sel.objID, index, target, -1, 1, &made);
        });
        if (r) {
            uint32_t shown = uid;
            if (fMode == 2)
                for (size_t i = 0; i < messages.size(); i++)
                    if (messages[i].uid == uid) shown = uint32_t(i + 1);
            const size_t madeSoFar = copied.size() + unnamed;
            if (madeSoFar == 0)
                return Done(fSession->SendFailure(r, "%s NO [UNAVAILABLE] COPY copying item %u failed, nothing copied",
                                                  tag, shown));
            if (InetCoreUnavailable(r) || !core->IsConnValid()) {
                // A lost or silent core server cannot be asked to remove anything.
                IMAP4Log(1, "COPY: %lu copies in '%s' stay after the core server was lost", (unsigned long)madeSoFar,
                         LogEscapeText(name, 200).c_str());
                return Done(fSession->SendFailure(
                    r, "%s NO [UNAVAILABLE] COPY copying item %u failed, the core server did not answer, %zu copies left in '%s'",
                    tag, shown, madeSoFar, LogEscapeText(name, 200).c_str()));
            }
            // Nothing of a failed COPY stays: the copies made so far are removed again.
            std::vector<uint32_t> copies;
            for (const auto& [source, copy] : copied) copies.push_back(copy);
            size_t left = RemoveCopies(core, target, copies, &progress) + unnamed;
            if (left == 0)
                return Done(fSession->SendFailure(r, "%s NO [UNAVAILABLE] COPY copying item %u failed, nothing copied",
                                                  tag, shown));
            IMAP4Log(1, "COPY: %lu copies in '%s' could not be removed after a failure", (unsigned long)left,
                     LogEscapeText(name, 200).c_str());
            return Done(fSession->SendFailure(r, "%s NO [SERVERBUG] COPY copying item %u failed, %zu copies left in '%s'",
                                              tag, shown, left, LogEscapeText(name, 200).c_str()));
        }
        if (made) {
            copied.emplace_back(uid, made);
        } else {
            allKnown = false;
            unnamed++;
        }
        ZPTaskLimitIO(1000);
    }
    // COPYUID (RFC 4315) when every copy's UID is known. Scattered UIDs make a long line (some
    // 16 bytes a message); past the longest line sent, the reply goes without the code.
    if (allKnown && !copied.empty()) {
        std::string line = std::string(tag) + " OK " + IMAP4CopyUIDCode(copied) + " COPY completed";
        if (line.size() <= CIMAP4Protocol::kLongLineMax) return Done(fSession->SendLongLine(std::move(line)));
    }
    return Done(fSession->SendLine("%s OK COPY completed", tag));
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4CopyHandler() { return std::make_unique<CIMAP4CopyHandler>(2); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDCopyHandler() { return std::make_unique<CIMAP4CopyHandler>(1); }
