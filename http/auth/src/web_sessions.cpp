// Web sessions: login-in-progress keys, the session record on the pooled connection with its keys
// and tickets, the module's tables that find a connection by key, ticket or login key, and the
// public connection. Keys come from the kernel's random source and are looked up in the key table
// only.
#include "http/auth/web_sessions.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "auth_text.h"
#include "charset/digest.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "inetcli/inet_client.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_random.h"

namespace {

constexpr int32_t kLoginKeyTicks = 18000;            // 300 seconds of 1/60
constexpr uint64_t kPurgeTicks = 5 * 60 * 60;        // 5 minutes
constexpr uint32_t kTicketSeconds = 30;
// Shared by the draw loops for login keys, session keys and tickets: after three draws without a
// usable value the caller gets a failure rather than a longer loop.
constexpr int kDraws = 3;

// These tables hold bare connection pointers and own nothing. Each value entered is also listed in
// a record on its connection, and the release function given with that record takes the entry out
// again. An entry that outlived its connection would dangle.
std::unordered_map<uint64_t, CICMGConnObject*> gKeys;
std::unordered_map<uint64_t, CICMGConnObject*> gTickets;
std::unordered_map<uint64_t, CICMGConnObject*, ChallengeIndexHash, ChallengeIndexMatch> gLoginKeys;
// Set and cleared together with gPublicKey, so a null pointer goes with key 0.
CICMGConnObject* gPublicConn = nullptr;
uint64_t gPublicKey = 0;
uint32_t (*gSecondsClock)() = nullptr;

uint32_t NowSeconds() { return gSecondsClock ? gSecondsClock() : ZPGetCachedDateTime(); }

using authtext::CopyCut;

bool SecureRandom64(uint64_t* out) { return ZPRandomSecureBytes(out, sizeof *out); }

// Fixed-width text fields compared without a timing that tells how much of them matched.
bool SameSecret(const char* a, const char* b, size_t width) {
    // Both buffers start zeroed, so the bytes behind a short text are equal on both sides. The
    // comparison covers the whole width whatever the length of the texts, and widths above 256 are
    // cut to 256.
    char x[256] = {}, y[256] = {};
    if (width > sizeof x) width = sizeof x;
    CopyCut(x, width, a);
    CopyCut(y, width, b);
    bool same = CRYPTO_memcmp(x, y, width) == 0;
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
    return same;
}

// Two tickets compared without a timing that tells how much of them matched.
bool SameTicket(uint64_t a, uint64_t b) { return CRYPTO_memcmp(&a, &b, sizeof a) == 0; }

// A spent ticket slot: its ticket wiped, the slot free.
void WipeTicketSlot(HTTPTicketSlot& slot) {
    // OPENSSL_cleanse is used because a compiler may drop a plain store that is overwritten at
    // once. The assignment after it resets name, issue time and use count.
    OPENSSL_cleanse(&slot.ticket, sizeof slot.ticket);
    slot = HTTPTicketSlot();
}

// Removes the entry of a table when it names this connection.
template <class Table>
void Forget(Table& table, uint64_t key, CICMGConnObject* conn) {
    // The owner is checked because an entry can have passed to another connection: MakeSessionData
    // overwrites gLoginKeys[login], so if connection A and then B log in with one login key,
    // releasing A must leave B's entry in place.
    auto it = table.find(key);
    if (it != table.end() && it->second == conn) table.erase(it);
}

using KeyList = std::vector<uint64_t>;

// Release function of the key list. Each listed key leaves the table, and the public connection is
// dropped only if this connection holds it under that very key.
void ReleaseKeys(CICMGConnObject* conn, void* record) {
    auto* keys = static_cast<KeyList*>(record);
    for (uint64_t k : *keys) {
        Forget(gKeys, k, conn);
        if (gPublicConn == conn && gPublicKey == k) {
            gPublicConn = nullptr;
            gPublicKey = 0;
        }
    }
    delete keys;
}

// The record is a single heap number owned by the connection. It is needed here to know which
// table entry to remove, so it is freed last.
void ReleaseLoginKey(CICMGConnObject* conn, void* record) {
    auto* key = static_cast<uint64_t*>(record);
    Forget(gLoginKeys, *key, conn);
    delete key;
}

// The list may still name tickets that were spent or replaced earlier. Forget does nothing for
// those, as their entries are gone.
void ReleaseTickets(CICMGConnObject* conn, void* record) {
    auto* tickets = static_cast<KeyList*>(record);
    for (uint64_t t : *tickets) Forget(gTickets, t, conn);
    delete tickets;
}

void ReleaseSessionData(CICMGConnObject*, void* record) { delete static_cast<HTTPSessionData*>(record); }

// Adds a key to the connection's record 712 and to the key table; false when memory runs out
// (nothing is then entered).
bool RecordKey(CICMGConnObject* conn, uint64_t key) {
    // The connection's list is extended before the table, so that a table entry has a list entry
    // through which ReleaseKeys can find and remove it. The first key creates the list, and later
    // keys are appended to it.
    auto* keys = static_cast<KeyList*>(conn->GetRecord(kConnRecSessionKeys));
    try {
        if (keys) {
            keys->push_back(key);
        } else {
            keys = new KeyList{key};
            if (!conn->SetRecord(kConnRecSessionKeys, keys, ReleaseKeys)) {
                // A refused record stays in this function's hands and must be freed here.
                delete keys;
                return false;
            }
        }
        gKeys[key] = conn;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A hexadecimal number of 1 to 8 digits at *p, moved past it.
bool HexWord(const char** p, uint32_t* out) {
    // Reading stops at the first character that is no hex digit, the terminator included, so
    // nothing behind the end of the text is read. "1aF-" gives 0x1AF (431) and leaves *p at the
    // dash. A ninth digit is left for the caller to reject.
    uint32_t v = 0;
    int n = 0;
    for (; n < 8; n++) {
        char c = (*p)[n];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = v << 4 | uint32_t(d);
    }
    if (n == 0) return false;
    *p += n;
    *out = v;
    return true;
}

}  // namespace

// ---- login-in-progress keys ----

CLoggingIn::CLoggingIn(uint64_t (*clock)()) : fClock(clock) { fPurgeDue = (fClock ? fClock() : ZPTickCount()) + kPurgeTicks; }

// Cut to 32 bits to match the stored ticks. Ages are taken as 32-bit differences, which stay right
// when the counter wraps.
uint32_t CLoggingIn::Now() const { return uint32_t(fClock ? fClock() : ZPTickCount()); }

// Accepts exactly "[hex-hex]" with nothing behind it and writes *out only on success. Leading
// zeros are optional: "[a-10]" and "[0000000a-00000010]" both give 0x0000000A00000010.
bool ParseLoginKey(const char* text, uint64_t* out) {
    if (!text || *text != '[') return false;
    const char* p = text + 1;
    uint32_t first = 0, second = 0;
    // The order of the tests matters: each one runs only if those before it held, so p moves past
    // a character only to go on when that character was the expected one, and the terminator is
    // not overrun.
    if (!HexWord(&p, &first) || *p++ != '-' || !HexWord(&p, &second) || *p++ != ']' || *p) return false;
    *out = uint64_t(first) << 32 | second;
    return true;
}

// Unlike a login key, this text must have exactly 16 digits without a separator:
// "0000000100000002" gives 0x100000002. The pointer checks reject short halves. Key 0 is refused,
// since an empty key pair holds 0.
bool ParseSessionKeyText(const char* text, uint64_t* key) {
    if (!text) return false;
    const char* p = text;
    uint32_t high = 0, low = 0;
    if (!HexWord(&p, &high) || p != text + 8 || !HexWord(&p, &low) || p != text + 16 || *p) return false;
    *key = uint64_t(high) << 32 | low;
    return *key != 0;
}

// The one place where a single key leaves the three containers together. The entry itself goes
// last, because its order number and address are needed to find the other two.
void CLoggingIn::Erase(std::unordered_map<uint64_t, Entry>::iterator it) {
    fOrder.erase(it->second.order);
    if (!it->second.address.empty()) {
        auto peer = fByAddress.find(it->second.address);
        if (peer != fByAddress.end()) {
            peer->second.erase(it->second.order);
            // Addresses without keys are dropped, else the map would grow with each address ever
            // seen.
            if (peer->second.empty()) fByAddress.erase(peer);
        }
    }
    fKeys.erase(it);
}

// Makes a key, enters it and writes its text to the buffer. Old keys are pushed out to make room,
// so a full table does not refuse a new login. It fails on a bad buffer, a failing random source,
// three taken draws or lack of memory.
bool CLoggingIn::Add(char* buffer, size_t size, const char* address) {
    Purge();
    if (!buffer || size < 12) return false;
    // The key is a random half and the tick of its making: within one tick, a half that a key
    // of the table holds is drawn again, as the session keys are.
    uint32_t tick = Now();
    uint32_t random = 0;
    uint64_t key = 0;
    for (int draw = 0;; draw++) {
        if (draw == kDraws || !ZPRandomSecureBytes(&random, sizeof random)) return false;
        key = uint64_t(random) << 32 | tick;
        if (!fKeys.count(key)) break;
    }
    std::string peer = address ? address : "";
    try {
        // Room first: the address's oldest keys past its limit, then the table's oldest.
        if (!peer.empty()) {
            // Evicts until one place is free: with a limit of 3 and 3 keys held, the oldest goes
            // and the new key makes 3 again. Order numbers only rise, so the first element is the
            // oldest.
            auto mine = fByAddress.find(peer);
            while (mine != fByAddress.end() && !mine->second.empty() && mine->second.size() >= fPerAddress) {
                uint64_t oldest = mine->second.begin()->second;
                Erase(fKeys.find(oldest));
                // Looked up afresh because Erase removes the address's map along with its last
                // key, which would leave the old iterator invalid.
                mine = fByAddress.find(peer);
            }
        }
        while (!fOrder.empty() && fKeys.size() >= fCap) Erase(fKeys.find(fOrder.begin()->second));
        uint64_t order = fNextOrder++;
        // The key table is filled first, since the handler below starts from it to undo a
        // half-made entry.
        fKeys.emplace(key, Entry{tick, order, peer});
        fOrder.emplace(order, key);
        if (!peer.empty()) fByAddress[peer].emplace(order, key);
    } catch (const std::bad_alloc&) {
        // Erase copes with an entry that is missing from the order or address map, so it can undo
        // the insertion wherever memory ran out. Keys already evicted do not come back.
        auto it = fKeys.find(key);
        if (it != fKeys.end()) Erase(it);
        return false;
    }
    // ParseLoginKey reads this text back to the same number: random 0x1f at tick 0x2ee0 prints as
    // "[0000001f-00002ee0]", with the random half high and the tick low.
    snprintf(buffer, size, "[%08x-%08x]", unsigned(random), unsigned(tick));
    return true;
}

// A successful check does not use the key up; it stays good until Remove, eviction or its age ends
// it.
bool CLoggingIn::Check(const char* text) {
    Purge();
    uint64_t key = 0;
    if (!ParseLoginKey(text, &key)) return false;
    auto it = fKeys.find(key);
    if (it == fKeys.end()) return false;
    // Purge runs only at intervals, so the age is tested here too: 17999 ticks pass, 18000 do not.
    // The unsigned subtraction survives a wrap: made at 0xFFFFFF00 and checked at 0x100, the age
    // is 0x200, or 512 ticks.
    if (int32_t(Now() - it->second.tick) < kLoginKeyTicks) return true;
    Erase(it);
    return false;
}

void CLoggingIn::Remove(const char* text) {
    uint64_t key = 0;
    if (!ParseLoginKey(text, &key)) return;
    auto it = fKeys.find(key);
    if (it != fKeys.end()) Erase(it);
}

// Does nothing until the due time, so calling it from each Add and Check is cheap. An expired key
// can therefore stay in the table, and count against the limits, until the next sweep.
void CLoggingIn::Purge() {
    uint64_t now = fClock ? fClock() : ZPTickCount();
    if (now < fPurgeDue) return;
    for (auto it = fKeys.begin(); it != fKeys.end();) {
        // The next position is taken first because Erase invalidates the current iterator; erasing
        // from an unordered_map leaves the others valid.
        auto next = std::next(it);
        if (int32_t(uint32_t(now) - it->second.tick) >= kLoginKeyTicks) Erase(it);
        it = next;
    }
    fPurgeDue = now + kPurgeTicks;
}

// The order counter and the purge time keep their values, so keys added later are still numbered
// upwards.
void CLoggingIn::Clear() {
    fKeys.clear();
    fOrder.clear();
    fByAddress.clear();
}

// Counts keys not yet swept, expired ones included. Keys added without an address are not indexed
// by address, so a null or empty address gives 0.
size_t CLoggingIn::CountFor(const char* address) const {
    auto it = fByAddress.find(address ? address : "");
    return it == fByAddress.end() ? 0 : it->second.size();
}

// Zero leaves a limit as it is. A lowered limit evicts nothing by itself; the next Add brings the
// table down to it.
void CLoggingIn::SetLimits(size_t cap, size_t perAddress) {
    if (cap) fCap = cap;
    if (perAddress) fPerAddress = perAddress;
}

// One table for the whole process, built at the first call.
CLoggingIn& HTTPLoggingIn() {
    static CLoggingIn table;
    return table;
}

// ---- the session record ----

HTTPSessionData::~HTTPSessionData() {
    // Secrets are wiped before their memory goes back to the heap. ReleaseSessionData and the
    // failure paths of MakeSessionData both delete through here.
    OPENSSL_cleanse(password, sizeof password);
    OPENSSL_cleanse(digest, sizeof digest);
    if (!ticketText.empty()) OPENSSL_cleanse(ticketText.data(), ticketText.size());
}

// Passing 0 for now means reading the clock. The age limit is inclusive: issued at 1000, a ticket
// is good at 1030 and not at 1031. An issue time later than now wraps to a huge age and counts as
// expired.
bool IsTicketSlotValid(const HTTPTicketSlot& slot, uint32_t now) {
    if (!now) now = NowSeconds();
    return slot.ticket && slot.name[0] && slot.issued && slot.uses < 2 && now - slot.issued <= kTicketSeconds;
}

// This is no plain lookup: a hit restarts the ticket's 30 seconds. Issued at 1000 and found at
// 1025, it is good until 1055. Its use count is not reset.
uint64_t FindValidTicket(HTTPSessionData* data, const char* name, uint32_t now) {
    if (!data || !name) return 0;
    if (!now) now = NowSeconds();
    auto take = [&](HTTPTicketSlot& s) -> uint64_t {
        if (!IsTicketSlotValid(s, now) || strcasecmp(s.name, name) != 0) return 0;
        s.issued = now;
        return s.ticket;
    };
    if (uint64_t t = take(data->ticketSlot)) return t;
    for (HTTPTicketSlot& s : data->extraTickets)
        if (uint64_t t = take(s)) return t;
    return 0;
}

// Pairs with key 0 are free places and are skipped whatever their name. The result is 0 when the
// session has no key for the host.
uint64_t SessionKeyForHost(const HTTPSessionData* data, const char* hostName) {
    if (!data || !hostName) return 0;
    for (const HTTPSessionKeyPair* p : {&data->primaryKey, &data->secondKey})
        if (p->key && strcasecmp(p->hostName, hostName) == 0) return p->key;
    for (const HTTPSessionKeyPair& p : data->extraKeys)
        if (p.key && strcasecmp(p.hostName, hostName) == 0) return p.key;
    return 0;
}

// Key 0 is refused first because it would match a free pair. The returned name lies inside the
// session record and must not be kept longer than the record.
const char* HostForSessionKey(const HTTPSessionData* data, uint64_t key) {
    if (!data || !key) return nullptr;
    for (const HTTPSessionKeyPair* p : {&data->primaryKey, &data->secondKey})
        if (p->key == key) return p->hostName;
    for (const HTTPSessionKeyPair& p : data->extraKeys)
        if (p.key == key) return p.hostName;
    return nullptr;
}

// The cast is unchecked, so nothing but an HTTPSessionData may be stored under this record number.
HTTPSessionData* HTTPConnSessionData(CICMGConnObject* conn) {
    return conn ? static_cast<HTTPSessionData*>(conn->GetRecord(kConnRecSessionData)) : nullptr;
}

// Tells only which connection the ticket was entered for. Age and uses are judged in
// FindSessionTicket.
CICMGConnObject* HTTPFindTicketConnection(uint64_t ticket) {
    auto it = gTickets.find(ticket);
    return it == gTickets.end() ? nullptr : it->second;
}

CICMGConnObject* HTTPFindLoginKeyConnection(uint64_t loginKey) {
    auto it = gLoginKeys.find(loginKey);
    return it == gLoginKeys.end() ? nullptr : it->second;
}

CICMGConnObject* HTTPPublicConnection(uint64_t* key) {
    if (key) *key = gPublicKey;
    return gPublicConn;
}

// The key stays in the key table and in the connection's list until that list is released.
void HTTPForgetPublicConnection() {
    gPublicConn = nullptr;
    gPublicKey = 0;
}

size_t HTTPSessionKeyCount() { return gKeys.size(); }
// Expired tickets count too, until they are spent, replaced by a newer one or released with their
// connection.
size_t HTTPSessionTicketCount() { return gTickets.size(); }

// Empties the tables but leaves the records on the connections. Their release functions later find
// no entries and only free the lists.
void HTTPClearWebSessions() {
    gKeys.clear();
    gTickets.clear();
    gLoginKeys.clear();
    gPublicConn = nullptr;
    gPublicKey = 0;
    HTTPLoggingIn().Clear();
}

// A null function brings back the cached system time.
void HTTPSetWebSessionClock(uint32_t (*seconds)()) { gSecondsClock = seconds; }

// ---- the session's operations ----

void CICHTTP::SessionBinding(char out[41]) {
    // With binding switched off, nothing is fed to the digest, so all sessions get the same text
    // and the comparisons pass for any address. Changing the switch makes sessions bound under the
    // other setting stop matching.
    MD5 md5;
    if (bindKeysToAddress) md5.Update(peerAddress, strlen(peerAddress));
    CopyCut(out, 41, md5.Final());
}

// Walks the pool and tests only the arguments that are not null. It reports that a match exists,
// not which connection it is.
bool CICHTTP::FindSession(const char* hostName, const char* user, const char* pass, const char* digestText,
                          const char* ticket, const char* bindingText) {
    for (CICMGConnObject* conn : InetClientPoolConnections()) {
        HTTPLog(7, "FindSession: connObj=%p", static_cast<void*>(conn));
        const HTTPSessionData* d = HTTPConnSessionData(conn);
        if (!d) continue;
        if (hostName && !SessionKeyForHost(d, hostName)) continue;
        if (user && strcasecmp(d->userID, user) != 0) continue;
        if (pass && !SameSecret(d->password, pass, sizeof d->password)) continue;
        if (digestText && !SameSecret(d->digest, digestText, sizeof d->digest)) continue;
        if (bindingText && strcmp(d->binding, bindingText) != 0) continue;
        // Three cases: null skips the test, an empty text demands a session without ticket text,
        // and anything else must be equal to it.
        if (ticket && (*ticket ? d->ticketText != ticket : !d->ticketText.empty())) continue;
        HTTPLog(7, "FindSession: matched session data");
        return true;
    }
    HTTPLog(7, "FindSession: not found");
    return false;
}

// Each failed test sets conn to null, so all refusals leave through one exit with the same log
// line. Buffer and members are touched only after all tests have passed.
bool CICHTTP::FindSessionKey(const char* hostName, int32_t clientID, uint32_t high, uint32_t low, bool apply,
                             char* hexBuffer, size_t size) {
    uint64_t key = uint64_t(high) << 32 | low;
    // The key table alone: a key that no session made is never searched for among the pool's
    // connections (a stream of made-up cookies would cost a walk each).
    auto it = key ? gKeys.find(key) : gKeys.end();
    CICMGConnObject* conn = it == gKeys.end() ? nullptr : it->second;
    if (conn) HTTPLog(7, "FindSessionKey: connObj=%p", static_cast<void*>(conn));
    const HTTPSessionData* d = nullptr;
    const char* keyHost = nullptr;
    // A login that the core server ended is no session, even before the pool lets it go.
    if (conn && (InetClientConnUnusable(conn) || conn->fState == kConnClosed || conn->fState == kConnFailed)) {
        HTTPLog(7, "FindSessionKey: Not an inetclient conn object");
        conn = nullptr;
    }
    // A clientID of 0 matches any client.
    if (conn && clientID && conn->GetUserCID() != clientID) conn = nullptr;
    if (conn) {
        d = HTTPConnSessionData(conn);
        // The key must also belong to a host pair of the session record. The key made by
        // SetPublicConnection is in the table without such a pair, so it is refused here. A null
        // record gives a null host, which makes d usable below.
        keyHost = HostForSessionKey(d, key);
        if (!keyHost || (hostName && strcasecmp(keyHost, hostName) != 0)) conn = nullptr;
    }
    if (conn) {
        char binding[41];
        SessionBinding(binding);
        if (strcmp(d->binding, binding) != 0) conn = nullptr;
    }
    if (!conn) {
        HTTPLog(7, "FindSessionKey: not found");
        return false;
    }
    if (hexBuffer && size) {
        hexBuffer[0] = 0;
        uint64_t length = 0;
        const uint8_t* secret = GetPooledSysProfileData(conn, 7023, &length);
        // The strict comparison leaves room for the terminator: 16 bytes need a buffer of 33. If
        // it does not fit, the buffer stays an empty text and the call still succeeds.
        if (secret && length * 2 < size) {
            HexEncodeLower(hexBuffer, secret, size_t(length));
            hexBuffer[length * 2] = 0;
        }
    }
    if (apply) {
        // Loads the session's credentials into this object and remembers the connection they came
        // from.
        CopyCut(userID, sizeof userID, d->userID);
        CopyCut(password, sizeof password, d->password);
        CopyCut(loginKey, sizeof loginKey, d->loginKey);
        CopyCut(digestResponse, sizeof digestResponse, d->digest);
        ticketText = d->ticketText.substr(0, 1023);
        if (!ticketText.empty() && !userID[0]) loginDigestKind = 11;
        keyConnection = conn;
    }
    HTTPLog(7, "FindSessionKey: Matched session for userID %s", LogEscapeText(d->userID).c_str());
    return true;
}

// Only draws a key; the caller must enter it with RecordKey. A failing random source ends the loop
// at once, while a zero or taken key is drawn again. The outputs are written only on success.
bool CICHTTP::MakeSessionKey(uint32_t* high, uint32_t* low) {
    for (int draw = 0; draw < kDraws; draw++) {
        uint64_t key = 0;
        if (!SecureRandom64(&key)) {
            HTTPLog(0, "Critical Warning: Unable to generate random session key, login aborted!!!");
            return false;
        }
        uint32_t h = uint32_t(key >> 32), l = uint32_t(key);
        // 0 is no key; one that a session holds is not made twice.
        if (key && !gKeys.count(key)) {
            *high = h;
            *low = l;
            return true;
        }
        if (draw + 1 < kDraws) HTTPLog(0, "Strike %d: Non-unique session key detected (%08X/%08X)", draw + 1, h, l);
    }
    HTTPLog(0, "Critical Warning: Unable to generate random session key, login aborted!!!");
    return false;
}

// Gives this connection a fresh key on each call, without a session record. If the key cannot be
// made or entered, the former public connection stays in place.
bool CICHTTP::SetPublicConnection() {
    CICMGConnObject* conn = Connection();
    uint32_t high = 0, low = 0;
    if (!conn || !MakeSessionKey(&high, &low)) return false;
    uint64_t key = uint64_t(high) << 32 | low;
    if (!RecordKey(conn, key)) return false;
    if (gPublicConn)
        HTTPLog(1, "New public connection when one already exists? (%p->%p), session hash %08X->%08X",
                static_cast<void*>(gPublicConn), static_cast<void*>(conn), unsigned(gPublicKey), unsigned(key));
    else
        HTTPLog(5, "Set new public connection (%p), session hash = %08X", static_cast<void*>(conn), unsigned(key));
    gPublicConn = conn;
    gPublicKey = key;
    return true;
}

// Returns a record owned by the connection, which the caller must not free. Until SetRecord
// accepts it, the new record belongs to this function, so each early return has to delete it.
HTTPSessionData* CICHTTP::MakeSessionData(const char* hostName, const char* user, const char* pass,
                                          const char* loginKeyText, const char* digestText, const char* ticket) {
    if (!hostName || !user || !pass || !digestText || !ticket) {
        HTTPLog(1, "MakeSessionData: invalid parameter");
        return nullptr;
    }
    // A session needs a host, a logged-in connection and at least one of user, password, digest or
    // ticket. The digest is logged only as a star.
    if (!hostName[0] || (!user[0] && !pass[0] && !digestText[0] && !ticket[0]) || !IsLoggedIn()) {
        HTTPLog(6, "MakeSessionData: returning NULL: Host \"%s\" UserID \"%s\", Digest \"%s\"",
                LogEscapeText(hostName).c_str(), LogEscapeText(user).c_str(), digestText[0] ? "*" : "");
        return nullptr;
    }
    CICMGConnObject* conn = Connection();
    auto* d = new (std::nothrow) HTTPSessionData;
    if (!d) {
        HTTPLog(1, "Out of memory trying to generate session data");
        return nullptr;
    }
    // The credentials in the server's character set, whole characters cut to the fields.
    uint16_t from = clientCodePage ? clientCodePage : kCPUTF8;
    uint16_t to = GetServerCharset();
    auto convert = [&](const char* text, char* out, size_t size) {
        // No conversion when the server's character set is unknown (0) or the same. This must come
        // before FindSession, since stored records hold the converted text and the raw text might
        // not match them.
        if (!to || to == from) CopyCut(out, size, text);
        else ConvertStrCharset(text, from, out, uint32_t(size), to);
    };
    convert(user, d->userID, sizeof d->userID);
    convert(pass, d->password, sizeof d->password);
    SessionBinding(d->binding);
    // FindSession says only that some pooled connection matches. The record handed back is this
    // connection's own, and without one the new record is completed.
    if (FindSession(hostName, d->userID, d->password, digestText, ticket, d->binding)) {
        if (HTTPSessionData* existing = HTTPConnSessionData(conn)) {
            HTTPLog(4, "MakeSessionData: Found existing session data");
            delete d;
            return existing;
        }
    }
    d->created = NowSeconds();
    CopyCut(d->primaryKey.hostName, sizeof d->primaryKey.hostName, hostName);
    CopyCut(d->loginKey, sizeof d->loginKey, loginKeyText ? loginKeyText : "");
    CopyCut(d->digest, sizeof d->digest, digestText);
    try {
        d->ticketText = ticket;
    } catch (const std::bad_alloc&) {
        HTTPLog(1, "Out of memory allocating session ticket");
        delete d;
        return nullptr;
    }
    uint64_t key = 0;
    if (loginType == 2 && digestSessionKey) {
        // The digest key is already fixed, so unlike a random one it cannot be redrawn; a clash
        // ends the login.
        if (gKeys.count(digestSessionKey)) {
            HTTPLog(0, "Non-unique HTTP Digest session key %08X/%08X, login aborted", unsigned(digestSessionKey >> 32),
                    unsigned(digestSessionKey));
            delete d;
            return nullptr;
        }
        key = digestSessionKey;
    } else {
        uint32_t high = 0, low = 0;
        if (!MakeSessionKey(&high, &low)) {
            delete d;
            return nullptr;
        }
        key = uint64_t(high) << 32 | low;
    }
    if (!RecordKey(conn, key)) {
        delete d;
        return nullptr;
    }
    uint64_t login = 0;
    // The login key is a convenience: if its text does not parse or memory runs out, the session
    // is still made, only HTTPFindLoginKeyConnection will not find it.
    if (ParseLoginKey(d->loginKey, &login)) {
        auto* rec = new (std::nothrow) uint64_t(login);
        if (rec && conn->SetRecord(kConnRecLoginKey, rec, ReleaseLoginKey)) {
            try {
                gLoginKeys[login] = conn;
            } catch (const std::bad_alloc&) {
            }
        } else {
            delete rec;
        }
    }
    d->primaryKey.key = key;
    if (loginType == 2) {
        d->digestNC = digestNC;
        CopyCut(d->digestCNonce, sizeof d->digestCNonce, digestCNonce);
    }
    // From here on the connection owns the record and ReleaseSessionData frees it.
    if (!conn->SetRecord(kConnRecSessionData, d, ReleaseSessionData)) {
        delete d;
        return nullptr;
    }
    return d;
}

// Three outcomes count as success: the session already has a key for the host and the ticket is
// 0/0, a valid ticket is renewed and returned, or a new one is made. Callers must read 0/0 as "no
// ticket needed".
bool CICHTTP::MakeSessionTicket(const char* name, uint32_t* high, uint32_t* low) {
    CICMGConnObject* conn = Connection();
    HTTPSessionData* d = HTTPConnSessionData(conn);
    if (!d || !name) return false;
    if (SessionKeyForHost(d, name)) {
        *high = *low = 0;
        return true;
    }
    uint32_t now = NowSeconds();
    if (uint64_t t = FindValidTicket(d, name, now)) {
        *high = uint32_t(t >> 32);
        *low = uint32_t(t);
        return true;
    }
    uint64_t ticket = 0;
    for (int draw = 0;; draw++) {
        if (draw == kDraws || !SecureRandom64(&ticket)) {
            HTTPLog(0, "Critical Warning: Unable to generate random session ticket!!!");
            return false;
        }
        *high = uint32_t(ticket >> 32);
        *low = uint32_t(ticket);
        if (ticket && !gTickets.count(ticket)) break;
        if (draw + 1 < kDraws)
            HTTPLog(0, "Strike %d: Non-unique session ticket detected (%08X/%08X)", draw + 1, *high, *low);
    }
    HTTPTicketSlot* slot = nullptr;
    try {
        // The slot is only chosen here and filled at the very end, so a failure in between does
        // not leave a half-written ticket.
        if (!IsTicketSlotValid(d->ticketSlot, now)) {
            slot = &d->ticketSlot;
        } else {
            for (HTTPTicketSlot& s : d->extraTickets)
                if (!IsTicketSlotValid(s, now)) {
                    slot = &s;
                    break;
                }
            if (!slot) {
                size_t at = d->extraTickets.size();
                // Grows by five places at a time: from 5 to 10, the new ticket takes index 5. The
                // pointer is taken after the resize, which may move the elements.
                d->extraTickets.resize(at + 5);
                slot = &d->extraTickets[at];
            }
        }
        // The connection's record of its tickets: a ticket that no live slot holds any more is
        // replaced, else the record grows.
        auto* tickets = static_cast<KeyList*>(conn->GetRecord(kConnRecTickets));
        if (!tickets) {
            tickets = new KeyList{ticket};
            if (!conn->SetRecord(kConnRecTickets, tickets, ReleaseTickets)) {
                delete tickets;
                return false;
            }
        } else {
            // The chosen slot does not count as live, because its old ticket is about to be
            // overwritten.
            auto live = [&](uint64_t t) {
                if (slot != &d->ticketSlot && d->ticketSlot.ticket == t && IsTicketSlotValid(d->ticketSlot, now))
                    return true;
                for (const HTTPTicketSlot& s : d->extraTickets)
                    if (&s != slot && s.ticket == t && IsTicketSlotValid(s, now)) return true;
                return false;
            };
            bool replaced = false;
            // With {A, B} listed and A expired, A leaves the table and the list becomes {new, B};
            // if both are live it becomes {A, B, new}. One dead ticket is replaced per call.
            for (uint64_t& t : *tickets) {
                if (live(t)) continue;
                Forget(gTickets, t, conn);
                t = ticket;
                replaced = true;
                break;
            }
            if (!replaced) tickets->push_back(ticket);
        }
        gTickets[ticket] = conn;
    } catch (const std::bad_alloc&) {
        return false;
    }
    slot->ticket = ticket;
    slot->issued = now;
    slot->uses = 0;
    CopyCut(slot->name, sizeof slot->name, name);
    return true;
}

// With cashIn false this only checks the ticket: no use is counted and no credentials are copied.
bool CICHTTP::FindSessionTicket(const char* hostName, int32_t clientID, uint64_t ticket, bool cashIn) {
    // The ticket table alone, as with keys: a made-up ticket costs one lookup.
    auto it = ticket ? gTickets.find(ticket) : gTickets.end();
    CICMGConnObject* conn = it == gTickets.end() ? nullptr : it->second;
    if (!conn || InetClientConnUnusable(conn) || conn->fState == kConnClosed || conn->fState == kConnFailed) {
        HTTPLog(7, "FindSessionTicket: not found");
        return false;
    }
    HTTPLog(7, "FindSessionTicket: connObj=%p", static_cast<void*>(conn));
    if (clientID && conn->GetUserCID() != clientID) return false;
    HTTPSessionData* d = HTTPConnSessionData(conn);
    if (!d) return false;
    uint32_t now = NowSeconds();
    HTTPTicketSlot* slot = nullptr;
    // The table names the connection, but the slot decides: an expired ticket may still be in the
    // table and is refused here.
    if (SameTicket(d->ticketSlot.ticket, ticket) && IsTicketSlotValid(d->ticketSlot, now)) slot = &d->ticketSlot;
    for (HTTPTicketSlot& s : d->extraTickets)
        if (!slot && SameTicket(s.ticket, ticket) && IsTicketSlotValid(s, now)) slot = &s;
    if (!slot || (hostName && strcasecmp(slot->name, hostName) != 0)) {
        HTTPLog(7, "FindSessionTicket: not found");
        return false;
    }
    if (cashIn) {
        // A ticket serves twice at most; its second use spends it, and with it every ticket of
        // the session for the same host.
        const std::string host = slot->name;
        // The first use raises the count to 1 and leaves the ticket valid; the second reaches 2
        // and spends it. The host name was copied beforehand because the wipe clears the slot it
        // came from.
        if (++slot->uses >= 2) {
            auto spend = [&](HTTPTicketSlot& s) {
                // Without a hostName the name test is off, and all tickets of the session are
                // spent.
                if (!s.ticket || (hostName && strcasecmp(s.name, hostName) != 0)) return;
                // The table entry goes first, since the wipe destroys the number needed to find
                // it.
                Forget(gTickets, s.ticket, conn);
                WipeTicketSlot(s);
            };
            spend(d->ticketSlot);
            for (HTTPTicketSlot& s : d->extraTickets) spend(s);
        }
        // The session's key for the ticket's host: the one it holds, else a new one, so that the
        // host's later requests find the session by their own key.
        if (!SessionKeyForHost(d, host.c_str())) {
            HTTPSessionKeyPair* pair = nullptr;
            try {
                // Places are tried in order: the second pair, a free extra pair, then a new one. A
                // new pair stays free if no key can be made for it, and a later call picks it up.
                if (!d->secondKey.key) {
                    pair = &d->secondKey;
                } else {
                    for (HTTPSessionKeyPair& p : d->extraKeys)
                        if (!p.key) {
                            pair = &p;
                            break;
                        }
                    if (!pair) pair = &d->extraKeys.emplace_back();
                }
            } catch (const std::bad_alloc&) {
                HTTPLog(1, "FindSessionTicket: Out of memory trying to cash in ticket");
                return false;
            }
            uint32_t high = 0, low = 0;
            if (!MakeSessionKey(&high, &low)) return false;
            uint64_t key = uint64_t(high) << 32 | low;
            if (!RecordKey(conn, key)) {
                HTTPLog(1, "FindSessionTicket: Out of memory trying to cash in ticket");
                return false;
            }
            // The pair is filled only after RecordKey, so a key shown in the session record is one
            // the key table knows.
            CopyCut(pair->hostName, sizeof pair->hostName, host.c_str());
            pair->key = key;
        }
        // The same hand-over as in FindSessionKey, done on both uses of the ticket.
        CopyCut(userID, sizeof userID, d->userID);
        CopyCut(password, sizeof password, d->password);
        CopyCut(loginKey, sizeof loginKey, d->loginKey);
        CopyCut(digestResponse, sizeof digestResponse, d->digest);
        ticketText = d->ticketText.substr(0, 1023);
        if (!ticketText.empty() && !userID[0]) loginDigestKind = 11;
        keyConnection = conn;
    }
    HTTPLog(7, "FindSessionTicket: Matched session for userID %s", LogEscapeText(d->userID).c_str());
    return true;
}
