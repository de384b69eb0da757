// What the gateway's web server asks of the core server: HTTP Digest logins checked against the
// stored password, login tickets, the system-profile fields a web session reads, the site
// publishing address of an object, user lists and who is online or present; and the state the
// connections share for it (tickets, the kept monitor packets).
#include "coresrv/core_web.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "coresrv/core_session.h"
#include "core_session_internal.h"
#include "mgp/mgp_prims.h"

using namespace coresess;

// ---- shared state ------------------------------------------------------------------------------

void CoreWebState::AddTicket(const std::string& ticket, const std::string& user, uint64_t issuer) {
    std::lock_guard<std::mutex> g(fLock);
    const Clock::time_point now = Clock::now();
    // Spent and expired tickets are kept for a while, so that a second use is told from an
    // unknown ticket; the table never grows past a few thousand entries.
    if (fTickets.size() >= 4096)
        std::erase_if(fTickets, [&](const auto& e) { return e.second.used || e.second.expires <= now; });
    fTickets[ticket] = Ticket{user, now + std::chrono::seconds(fTicketSeconds), false, issuer};
}

int CoreWebState::RevokeTickets(uint64_t issuer) {
    if (issuer == 0) return 0;
    std::lock_guard<std::mutex> g(fLock);
    int n = 0;
    for (auto& [text, t] : fTickets) {
        if (t.issuer != issuer || t.used) continue;
        t.used = true;
        n++;
    }
    return n;
}

CoreWebState::TicketCheck CoreWebState::TakeTicket(const std::string& ticket, std::string* user) {
    std::lock_guard<std::mutex> g(fLock);
    auto it = fTickets.find(ticket);
    if (it == fTickets.end()) return TicketCheck::kUnknown;
    if (it->second.used) return TicketCheck::kUsed;
    if (Clock::now() >= it->second.expires) {
        fTickets.erase(it);
        return TicketCheck::kExpired;
    }
    it->second.used = true;
    *user = it->second.user;
    return TicketCheck::kGood;
}

int CoreWebState::ExpireTickets() {
    std::lock_guard<std::mutex> g(fLock);
    int n = 0;
    const Clock::time_point past = Clock::now() - std::chrono::seconds(1);
    for (auto& [text, t] : fTickets) {
        if (!t.used && t.expires > past) n++;
        t.expires = std::min(t.expires, past);
    }
    return n;
}

void CoreWebState::SetTicketSeconds(int seconds) {
    std::lock_guard<std::mutex> g(fLock);
    fTicketSeconds = std::max(seconds, 0);
}

int CoreWebState::TicketSeconds() const {
    std::lock_guard<std::mutex> g(fLock);
    return fTicketSeconds;
}

const char* CoreWebState::CheckText(TicketCheck c) {
    switch (c) {
        case TicketCheck::kGood: return "good";
        case TicketCheck::kUnknown: return "unknown ticket";
        case TicketCheck::kUsed: return "ticket already used";
        case TicketCheck::kExpired: return "ticket expired";
    }
    return "?";
}

void CoreWebState::AddPacket(const std::string& user, const std::string& packet) {
    std::string line = MonitorText(user, packet);
    std::lock_guard<std::mutex> g(fLock);
    fPackets.push_back(std::move(line));
    if (fPackets.size() > kMonitorLogSize) fPackets.pop_front();
    fPacketCount++;
}

std::vector<std::string> CoreWebState::LastPackets(size_t n) const {
    std::lock_guard<std::mutex> g(fLock);
    n = std::min(n, fPackets.size());
    return std::vector<std::string>(fPackets.end() - std::ptrdiff_t(n), fPackets.end());
}

int64_t CoreWebState::PacketsKept() const {
    std::lock_guard<std::mutex> g(fLock);
    return int64_t(fPackets.size());
}

std::string CoreWebState::MonitorText(const std::string& user, const std::string& packet) {
    // The record as it came: {ObjID, data type, index, 0, length word (bit 15 the last block),
    // data from 10}. An access-log record is data type 3000 whose data is the word 107 (big-endian)
    // and the line, NUL-terminated.
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    uint16_t type = packet.size() >= 4 ? ZPLoad16(p + 2) : 0;
    size_t stated = packet.size() >= 10 ? size_t(ZPLoad16(p + 8) & 0x7FFF) : 0;
    std::string data = packet.size() > 10 ? packet.substr(10, std::min(stated, packet.size() - 10)) : std::string();
    std::string text;
    // The gateway's event records (3002: host, address, mail address, kind and detail, each
    // ended by a tab) and notices (3003) carry their text the same way.
    bool textual = type == 3000 || type == 3002 || type == 3003;
    if (textual && data.size() >= 2 && ZPGetBE16(reinterpret_cast<const uint8_t*>(data.data())) == 107) {
        text = data.substr(2);
        text = text.substr(0, text.find('\0'));
        if (type == 3002) text = "event " + text;
        else if (type == 3003) text = "notice " + text;
    } else {
        text = "type " + std::to_string(type) + " " + CoreHex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    return CoreLogText(user, 64) + ": " + CoreLogText(text, 2048);
}

// ---- logins ------------------------------------------------------------------------------------

namespace {

bool IsHexText(const std::string& s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool HasControlBytes(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x20 || uint8_t(c) == 0x7F; });
}

std::string LowerHex(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

// HTTP Digest (RFC 7616) with the "-sess" algorithms, method 12 MD5-sess and 13 SHA1-sess. The
// gateway passes what the browser sent: field 1001 the nonce (the challenge it posed), 1013 the
// realm, 1014 the client nonce, 1015 "nc:cnonce:auth:H(method:uri)" (nc eight hexadecimal digits),
// and 1016 the Host when the browser wrote the name as "host\user". Field 1002 is the client
// stack's proof: SHA-1 over this connection's challenge followed by the Digest response (so the
// response itself never travels). The server rebuilds HA1 = H(H(name:realm:password):nonce:cnonce)
// from the stored password, the response H(HA1:nonce:field 1015), and the proof from it.
uint16_t CoreSession::CheckDigestLogin(int method, const std::string& user, const std::string& password,
                                       std::string* why) {
    auto field = [&](uint16_t id) {
        auto it = fLoginFields.find(id);
        return it == fLoginFields.end() ? std::string() : it->second;
    };
    const char* algorithm = method == 12 ? "MD5" : "SHA1";
    const size_t hexLength = method == 12 ? 32 : 40;
    std::string nonce = field(1001), proof = LowerHex(field(1002)), realm = field(1013), cnonce = field(1014);
    std::string tail = field(1015), host = field(1016);
    if (proof.size() != 40 || !IsHexText(proof, 0, 40)) {
        *why = "digest proof of the wrong length";
        return kCoreErrLoginRefused;
    }
    // "nc:cnonce:auth:H(A2)": the client nonce the same as field 1014, the digest of the method
    // and URI as long as the algorithm's digests.
    const std::string middle = ":" + cnonce + ":auth:";
    if (nonce.empty() || cnonce.empty() || tail.size() != 8 + middle.size() + hexLength || !IsHexText(tail, 0, 8) ||
        tail.compare(8, middle.size(), middle) != 0 || !IsHexText(tail, 8 + middle.size(), hexLength)) {
        *why = std::string("digest data that does not fit ") + (method == 12 ? "MD5-sess" : "SHA1-sess");
        return kCoreErrLoginRefused;
    }
    if (HasControlBytes(host) || HasControlBytes(realm) || HasControlBytes(user)) {
        *why = "control bytes in the digest name \"" + CoreLogText(host) + "\\" + CoreLogText(user) + "\"";
        return kCoreErrLoginRefused;
    }
    const std::string name = host.empty() ? user : host + "\\" + user;
    std::string inner = CoreDigestHex(algorithm, name + ":" + realm + ":" + password);
    std::string ha1 = CoreDigestHex(algorithm, inner + ":" + nonce + ":" + cnonce);
    std::string response = CoreDigestHex(algorithm, ha1 + ":" + nonce + ":" + tail);
    std::string expected = CoreDigestHex("SHA1", fChallenge + response);
    const bool ok = !expected.empty() && CoreSameText(proof, expected);
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(response.data(), response.size());
    OPENSSL_cleanse(expected.data(), expected.size());
    if (!ok) {
        OPENSSL_cleanse(ha1.data(), ha1.size());
        *why = "wrong digest response";
        return kCoreErrLoginRefused;
    }
    // The digest kernel the session hands back (system-profile field 7023): HA1's bytes, in 20
    // bytes (MD5's 16 followed by zeros), from which the gateway signs its Authentication-Info.
    std::vector<uint8_t> raw;
    FromHexText(ha1, &raw);
    OPENSSL_cleanse(ha1.data(), ha1.size());
    raw.resize(20, 0);
    OPENSSL_cleanse(fKernel.data(), fKernel.size());
    fKernel.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    OPENSSL_cleanse(raw.data(), raw.size());
    return 0;
}

// A login by ticket (method 4): field 1009 the ticket, good for one login of its user.
std::string CoreSession::TicketUser(const std::string& ticket, std::string* why) {
    if (!fConfig.web) {
        *why = "no tickets on this server";
        return std::string();
    }
    std::string user;
    CoreWebState::TicketCheck c = fConfig.web->TakeTicket(ticket, &user);
    if (c != CoreWebState::TicketCheck::kGood) {
        *why = std::string(CoreWebState::CheckText(c)) + " (\"" + CoreLogText(ticket, 64) + "\")";
        return std::string();
    }
    why->clear();
    return user;
}

// The fields a web session reads beside the stored profile: 7004 the server's name, 7023 the
// 20-byte secret (the digest kernel after a Digest login, a fresh random secret otherwise), 7027
// the client login type the session stored, and the resource packages of the user's logins
// (7041, one value per package: its name in 64 bytes, NUL-filled, and its 32-bit version).
void CoreSession::AddWebProfileFields(std::vector<CoreField>& fields, const std::set<uint16_t>& present) {
    std::string site = fStore->Setting("site.name");
    if (!present.count(7004)) fields.push_back(CoreField{7004, -1, 0, site.empty() ? "coresrv" : site});
    if (fKernel.size() != 20) {
        uint8_t secret[20];
        if (fRandom.Fill(secret, sizeof secret)) fKernel.assign(reinterpret_cast<const char*>(secret), sizeof secret);
        OPENSSL_cleanse(secret, sizeof secret);
    }
    if (fKernel.size() == 20) fields.push_back(CoreField{7023, -1, 122, fKernel});
    if (!fClientLoginType.empty()) fields.push_back(CoreField{7027, -1, 7, fClientLoginType});
    int32_t index = 0;
    for (const auto& [name, version] : fStore->Packages(fUser)) {
        std::string value(64, '\0');
        std::memcpy(value.data(), name.data(), std::min<size_t>(name.size(), 63));
        value += BE32(version);
        fields.push_back(CoreField{7041, index++, 122, value});
    }
}

// ---- requests on the profile and on objects --------------------------------------------------

namespace {

// The store number of the site folder (a folder of the gateway's "WWW" folder, typed folder 17)
// that holds storeId, and the path of names below it; 0 when the object lies in no site.
int64_t SiteOf(CoreStore* store, int64_t storeId, std::string* path) {
    std::optional<CoreUser> gateway = store->FindUser(store->GatewayAccount());
    std::optional<int64_t> www = gateway ? store->Link(gateway->desktop, "folder:17") : std::nullopt;
    if (!www) return 0;
    std::vector<std::string> names;
    std::optional<CoreObject> o = store->GetObject(storeId);
    for (int depth = 0; o && depth < 64; depth++) {
        if (o->parent == *www) {
            std::string joined;
            for (auto it = names.rbegin(); it != names.rend(); ++it) joined += "/" + *it;
            *path = joined;
            return o->id;
        }
        names.push_back(o->name);
        o = store->GetObject(o->parent);
    }
    return 0;
}

// The web server's plain port: field 2000 of configuration form 84 (the FORMDOC of the gateway's
// configuration folder whose form id, 8121, is 84); 80 when it is not there.
uint16_t HttpPort(CoreStore* store) {
    std::optional<CoreUser> gateway = store->FindUser(store->GatewayAccount());
    std::optional<int64_t> config = gateway ? store->Link(gateway->desktop, "folder:12") : std::nullopt;
    for (const CoreObject& o : config ? store->Children(*config) : std::vector<CoreObject>()) {
        std::optional<CoreField> form = store->GetField(o.id, 8121, -1);
        if (!form || form->value.size() != 2 || ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data())) != 84)
            continue;
        std::optional<CoreField> port = store->GetField(o.id, 2000, -1);
        if (port && port->value.size() == 2) return ZPGetBE16(reinterpret_cast<const uint8_t*>(port->value.data()));
    }
    return 80;
}

}  // namespace

// Class 9 requests of a web session: field 8085 (kind 110, no value) on the system profile asks for
// a login ticket, 7027 (kind 7) stores the client login type there, 8012 (kind 7) answers a
// message box, and 8084 (kind 110) on an open
// object asks for its site publishing address. Each answer is the field, sent as field data on the
// object asked. False: not one of these (the caller goes on).
bool CoreSession::HandleWebUpdate(int16_t objId, uint16_t field, const tMGPMsg& rec, int length) {
    if (fState != kLoggedIn || (field != 8084 && field != 8085 && field != 7027 && field != 8012)) return false;
    int amt = Get16(rec, 8);
    if (amt < 2 || 10 + amt > length) return false;
    uint16_t kind = ZPGetBE16(rec.b + 10);
    auto open = fObjects.find(objId);
    const bool profile = objId == kSystemProfileObj || (open != fObjects.end() && open->second.storeId == 0 &&
                                                        open->second.type == kProfileType);
    if (field == 8085 && kind == 110 && profile) {
        uint8_t raw[16];
        if (!fConfig.web || !fRandom.Fill(raw, sizeof raw)) {
            SendResult(9, kCoreErrNotSupported);
            return true;
        }
        std::string ticket = CoreHex(raw, sizeof raw);
        fConfig.web->AddTicket(ticket, fUser, uint64_t(fNumber));
        Log("login ticket for " + CoreLogText(fUser) + " (" + std::to_string(fConfig.web->TicketSeconds()) + " s)");
        SendFieldStream(objId, -1, FieldRecord(8085, 0, ticket));
        return true;
    }
    if (field == 8012 && profile) {
        // The answer to a message box: the button as a 16-bit value, at the box's index.
        if (kind != 7 || amt != 4) {
            SendResult(9, kCoreErrBadRecord);
            return true;
        }
        Log("message box " + std::to_string(int16_t(Get16(rec, 4))) + " of " + CoreLogText(fUser) + " answered " +
            std::to_string(int16_t(ZPGetBE16(rec.b + 12))));
        return true;
    }
    if (field == 7027 && profile) {
        if (kind != 7 || amt != 4) {
            SendResult(9, kCoreErrBadRecord);
            return true;
        }
        fClientLoginType.assign(reinterpret_cast<const char*>(rec.b + 12), 2);
        return true;
    }
    if (field == 8084 && kind == 110 && open != fObjects.end() && open->second.storeId != 0) {
        // The address the object is published at: the site folder's name as the host, with the
        // HTTP port of form 84 when it is not 80, then the path below the site folder; an object
        // outside every site has none (an empty text).
        std::string path, url;
        if (int64_t site = SiteOf(fStore, open->second.storeId, &path)) {
            std::optional<CoreObject> s = fStore->GetObject(site);
            uint16_t port = HttpPort(fStore);
            url = "http://" + s->name + (port == 80 ? std::string() : ":" + std::to_string(port)) +
                  (path.empty() ? "/" : path);
        }
        Log("publishing address of " + std::to_string(open->second.storeId) + ": \"" + CoreLogText(url) + "\"");
        SendFieldStream(objId, -1, FieldRecord(8084, 0, url));
        return true;
    }
    return false;
}

// ---- user lists ---------------------------------------------------------------------------------

// Rows of users on a user list: data type 55 records of item headers that carry their list
// information (type block, 8010 the name, 49 and 7006 the client id), state "present" and "new",
// then the end of data.
void CoreSession::SendUserRows(int16_t objId, const std::vector<std::string>& users) {
    std::vector<ItemRow> entries;
    for (const std::string& u : users) {
        uint32_t cid = 0;
        for (const CoreField& f : fStore->Profile(u))
            if (f.id == 7006 && f.value.size() == 4) cid = ZPGetBE32(reinterpret_cast<const uint8_t*>(f.value.data()));
        std::string block(16, '\0');
        block[0] = char(21);
        ItemRow e{};
        e.head.flags = kMGPItemLongForm;
        e.head.value1 = 0x00810000u;  // present, new
        e.head.value2 = cid;
        e.head.value3 = 21;
        std::string shortName = u.substr(0, 31);
        e.head.name[0] = uint8_t(shortName.size());
        std::memcpy(e.head.name + 1, shortName.data(), shortName.size());
        e.data = FieldRecord(2, 122, block) + FieldRecord(8010, 0, u.substr(0, 255)) + FieldRecord(49, 14, BE32(cid)) +
                 FieldRecord(7006, 14, BE32(cid));
        e.head.dataLength = uint16_t(e.data.size());
        entries.push_back(std::move(e));
        if (entries.size() >= 32767) break;
    }
    SendItemRows(objId, entries, 0);
    SendEndOfData(objId);
}

namespace {

bool NameHas(const std::string& hay, const std::string& needle) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
        if (strncasecmp(hay.c_str() + i, needle.c_str(), needle.size()) == 0) return true;
    return false;
}

}  // namespace

// Class 41 {0, the type byte at 2, the filter word at 4, a key as a counted string at 6 (at most
// 41 bytes)}: a new user list of the store's users whose names hold the key (any when empty; the
// public account is nobody's entry). Answered in class 41 {0, the list's ObjID at 2, the row count
// (32-bit) at 6, three 32-bit zeros}, then its rows.
bool CoreSession::HandleListUsers(const tMGPMsg& rec, int length) {
    size_t n = std::min<size_t>({rec.b[6], 41, size_t(std::max(0, length - 7))});
    std::string key(reinterpret_cast<const char*>(rec.b + 7), n);
    const std::string guest = fStore->Setting("guest");
    std::vector<std::string> users;
    for (const CoreUser& u : fStore->Users())
        if (u.name != guest && NameHas(u.name, key)) users.push_back(u.name);
    OpenObject oo{0, 9};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(41, kCoreErrNotSupported);
        return true;
    }
    tMGPMsg r{};
    Put16(r, 2, uint16_t(id));
    Put32(r, 6, uint32_t(users.size()));
    SendReply(41, r);
    Log("user list " + std::to_string(id) + " for \"" + CoreLogText(key) + "\": " + std::to_string(users.size()) +
        " users");
    SendUserRows(id, users);
    return true;
}

// Class 59 {ObjID (-1: who is online; a container: who is present in it), a word at 2, a byte at
// 6, the kind at 7, the key at 10: a counted string, or with kind 64 a name/value list of {tag,
// length, value} (1006 the kind, 1000 the name)}: a list of its own, answered as a class-7 open
// (type 7) and filled with one row per logged-in connection whose user's name holds the key.
bool CoreSession::HandleWhosQuery(const tMGPMsg& rec, int length) {
    int16_t where = int16_t(Get16(rec, 0));
    std::string key;
    size_t count = std::min<size_t>(rec.b[10], size_t(std::max(0, length - 11)));
    if (rec.b[7] == 64) {
        for (size_t at = 0; at + 3 <= count;) {
            uint16_t tag = ZPLoad16(rec.b + 11 + at);
            size_t n = rec.b[11 + at + 2];
            if (at + 3 + n > count) return End("who-is query whose list runs past its body");
            if (tag == 1000) key.assign(reinterpret_cast<const char*>(rec.b + 11 + at + 3), n);
            at += 3 + n;
        }
    } else {
        key.assign(reinterpret_cast<const char*>(rec.b + 11), count);
    }
    std::vector<std::string> users;
    if (where == -1) {
        if (fConfig.onlineUsers) users = fConfig.onlineUsers(0);
    } else {
        auto it = fObjects.find(where);
        if (it == fObjects.end() || it->second.storeId == 0) {
            SendResult(7, kCoreErrNoObject);
            return true;
        }
        if (fConfig.onlineUsers) users = fConfig.onlineUsers(it->second.storeId);
    }
    std::erase_if(users, [&](const std::string& u) { return !NameHas(u, key); });
    OpenObject oo{0, 7};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(7, kCoreErrNotSupported);
        return true;
    }
    tMGPMsg r{};
    r.b[2] = 7;
    Put16(r, 4, uint16_t(id));
    Put16(r, 8, uint16_t(std::min<size_t>(users.size(), 32767)));
    Put16(r, 34, kCodePageUTF8);
    SendReply(7, r);
    Log(std::string(where == -1 ? "who is online" : "who is present") + " for \"" + CoreLogText(key) +
        "\": " + std::to_string(users.size()) + " connections");
    SendUserRows(id, users);
    return true;
}

void CoreSession::SendMessageBox(int32_t id, const std::string& title, const std::string& text, int16_t style) {
    std::string value(2, '\0');
    ZPPutBE16(reinterpret_cast<uint8_t*>(value.data()), uint16_t(style));
    SendFieldStream(kSystemProfileObj, int16_t(id),
                    FieldRecord(8012, 100, text, id) + FieldRecord(8012, 100, title, id) + FieldRecord(8012, 7, value, id));
}
