// Messages the gateway's collectors file through its link (POP3, IMAP and web accounts, feeds):
// they arrive like any incoming message (core_inbound.cpp), and a feed's message brings the
// feed's state with it, a block of object data with the request code 8112 {transient id, 8112,
// 0, 0, bit 15 and the length of the field data at 8, field records from 10}: 1000 the
// recipient's client id, 1001 the feed's id, 1003 the refresh interval in minutes, each a 32-bit
// number (kind 14). Its categories come as form data (code 20), field 8021. The state is kept
// when the message is filed, the last one per recipient and feed; a message that is not filed
// leaves none.
#include <cstdio>
#include <string>

#include "core_session_internal.h"

using namespace coresess;

namespace {

constexpr uint16_t kFeedCID = 1000, kFeedID = 1001;

uint32_t Number(const CoreField& f) {
    const uint8_t* v = reinterpret_cast<const uint8_t*>(f.value.data());
    return f.value.size() == 4 ? ZPGetBE32(v) : 0;
}

}  // namespace

bool CoreSession::InboundFeedState(Inbound& in, const tMGPMsg& rec, int length) {
    const uint16_t word = Get16(rec, 8);
    const int n = word & 0x7FFF;
    if (length < 10 || 10 + n > length) {
        FailInbound(in, kCoreErrBadRecord, "a feed-state block longer than its record");
        return true;
    }
    std::vector<CoreField> fields;
    if (!WalkFieldRecords(std::string(reinterpret_cast<const char*>(rec.b + 10), size_t(n)), &fields)) {
        FailInbound(in, kCoreErrBadRecord, "a feed-state block whose field records do not walk");
        return true;
    }
    bool cid = false, feed = false;
    for (const CoreField& f : fields) {
        if (f.kind == 14 && f.value.size() == 4) {
            cid = cid || f.id == kFeedCID;
            feed = feed || f.id == kFeedID;
        }
    }
    if (!cid || !feed) {
        FailInbound(in, kCoreErrBadRecord, "a feed-state block without the recipient's and the feed's ids");
        return true;
    }
    in.feedState = std::move(fields);
    return true;
}

// Each filed copy is noted with its user; the feed state, when the message brought one, is kept
// as "cid=<n> feed=<n> message=<first copy>" and then " <field>=<number>" for each 32-bit
// record, " <field>:<kind>:<bytes>" for any other, in the order sent.
void CoreSession::KeepCollected(const Inbound& in, const std::vector<std::string>& users,
                                const std::vector<int64_t>& filed) {
    for (size_t i = 0; i < users.size() && i < filed.size(); i++)
        if (!fStore->NoteFiled(users[i], filed[i])) Log("the store did not note message " + std::to_string(filed[i]));
    if (in.feedState.empty() || filed.empty()) return;
    uint32_t cid = 0, feed = 0;
    std::string rest;
    for (const CoreField& f : in.feedState) {
        if (f.kind == 14 && f.value.size() == 4) {
            if (f.id == kFeedCID) cid = Number(f);
            if (f.id == kFeedID) feed = Number(f);
            rest += " " + std::to_string(f.id) + "=" + std::to_string(Number(f));
        } else {
            rest += " " + std::to_string(f.id) + ":" + std::to_string(f.kind) + ":" + std::to_string(f.value.size());
        }
    }
    std::string text = "cid=" + std::to_string(cid) + " feed=" + std::to_string(feed) +
                       " message=" + std::to_string(filed.front()) + rest;
    if (!fStore->KeepFeedState(cid, feed, text)) Log("the store did not keep the state of feed " + std::to_string(feed));
    else Log("state of feed " + std::to_string(feed) + " for client " + std::to_string(cid) + " kept");
}
