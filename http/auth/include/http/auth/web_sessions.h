// Web sessions: what carries a web user's login from one request to the next. A login keeps its
// state (HTTPSessionData) on the pooled core-server connection that it produced; the session key
// that the browser presents (the "mgisac" cookie, a "/Login" path prefix, the "skey" argument)
// finds that connection again through the module's key table, whatever TCP connection the request
// comes on. Tickets hand a session on to another host for a few seconds; login-in-progress keys
// (CLoggingIn) are the short-lived challenges of a login.
//
// Every key, ticket and login-in-progress key is drawn from the kernel's random source: a key
// that can be predicted is a login. A key is looked up in the key table only, so an unknown key
// costs one hash lookup, however many connections the pool holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class CICMGConnObject;

// The records a web session keeps on its pooled connection are kConnRecSessionData,
// kConnRecSessionKeys, kConnRecLoginKey and kConnRecTickets (inetcli/inet_client.h).

// Login-in-progress keys: "[%08x-%08x]" of a random number and the tick count (1/60 s) at which
// the key was made; a key is valid for 18000 ticks (300 seconds) unless removed before. Anyone may
// ask for a key (a login page makes one for each view), so the table is bounded: it holds at most
// its cap of keys, and at most its per-address limit for one client address; past either, the
// oldest key (of the table, or of that address) goes to make room.
constexpr size_t kLoggingInCap = 10000;
constexpr size_t kLoggingInPerAddress = 100;
class CLoggingIn {
  public:
    // clock: the tick count (tests give their own); null takes the task kernel's.
    explicit CLoggingIn(uint64_t (*clock)() = nullptr);
    // Makes a key for the client address (null or empty: none, counted against the cap only)
    // and writes its text (at most size - 1 characters); false when size is below 12, the random
    // source fails or the key is already held.
    bool Add(char* buffer, size_t size, const char* address = nullptr);
    // True when the text is a key that is held and not yet 300 seconds old; an old key is removed.
    // A valid key stays valid: checking does not use it up.
    bool Check(const char* text);
    void Remove(const char* text);
    // Drops the old keys, at most once in 5 minutes.
    void Purge();
    void Clear();
    size_t Count() const { return fKeys.size(); }
    // The keys held for one client address.
    size_t CountFor(const char* address) const;
    // The bounds (0 keeps a bound as it is); keys past a lowered bound go at the next Add.
    void SetLimits(size_t cap, size_t perAddress);
    size_t Cap() const { return fCap; }
    size_t PerAddress() const { return fPerAddress; }

  private:
    struct Entry {
        uint32_t tick;
        uint64_t order;
        std::string address;
    };
    uint32_t Now() const;
    void Erase(std::unordered_map<uint64_t, Entry>::iterator it);
    std::unordered_map<uint64_t, Entry> fKeys;  // (random << 32 | tick) -> its entry
    std::map<uint64_t, uint64_t> fOrder;        // order of making -> key (the oldest first)
    std::unordered_map<std::string, std::map<uint64_t, uint64_t>> fByAddress;  // the same by address
    uint64_t fNextOrder = 0;
    size_t fCap = kLoggingInCap;
    size_t fPerAddress = kLoggingInPerAddress;
    uint64_t (*fClock)();
    uint64_t fPurgeDue;
};
// The module's table of login-in-progress keys.
CLoggingIn& HTTPLoggingIn();

// The 64-bit login key of a key text "[random-tick]": the first number in the high half. False
// for anything else (a sign, a "0x", more than 8 digits a number, text after the "]").
bool ParseLoginKey(const char* text, uint64_t* out);

// The session key of its text as browsers present it ("%08X%08X": 16 hexadecimal digits, any
// case); false for anything else, and for 0, which is no key.
bool ParseSessionKeyText(const char* text, uint64_t* key);

struct HTTPSessionKeyPair {
    uint64_t key = 0;  // 0: the pair is empty
    char hostName[256] = {};
};

struct HTTPTicketSlot {
    uint64_t ticket = 0;
    char name[256] = {};
    uint32_t issued = 0;  // seconds
    int32_t uses = 0;
};

// One logged-in web session, owned by its pooled connection.
struct HTTPSessionData {
    HTTPSessionData() = default;
    HTTPSessionData(const HTTPSessionData&) = delete;
    HTTPSessionData& operator=(const HTTPSessionData&) = delete;
    ~HTTPSessionData();  // the password and digest are wiped
    char userID[64] = {};    // in the server's character set
    char password[28] = {};  // in the server's character set; empty without one
    char loginKey[32] = {};
    char digest[129] = {};
    std::string ticketText;  // empty: none
    uint32_t created = 0;
    char binding[41] = {};   // hexadecimal MD5 of the client's address (binding on), else of nothing
    HTTPSessionKeyPair primaryKey;
    HTTPSessionKeyPair secondKey;
    std::vector<HTTPSessionKeyPair> extraKeys;
    HTTPTicketSlot ticketSlot;
    std::vector<HTTPTicketSlot> extraTickets;
    uint32_t digestNC = 0;  // the last nonce count a Digest login of the session presented
    char digestCNonce[129] = {};  // the client nonce of the Digest login (the digest kernel's)
};

// The index of login challenges: a challenge's 64-bit value ("[high-low]") to the connection whose
// login used it.
struct ChallengeIndexHash {
    size_t operator()(uint64_t value) const { return size_t((value ^ (value >> 31)) * 0x9E3779B97F4A7C15ull); }
};
struct ChallengeIndexMatch {
    bool operator()(uint64_t a, uint64_t b) const { return a == b; }
};

// A ticket slot is valid while it has a ticket, a name and an issue time, has been cashed in fewer
// than 2 times and is at most 30 seconds old (now 0: the current time).
bool IsTicketSlotValid(const HTTPTicketSlot& slot, uint32_t now);
// The first valid ticket for the name (any case), its 30 seconds started again; 0 when none.
uint64_t FindValidTicket(HTTPSessionData* data, const char* name, uint32_t now = 0);
// The key the session holds for the host (any case), 0 when none; the host of a key, null.
uint64_t SessionKeyForHost(const HTTPSessionData* data, const char* hostName);
const char* HostForSessionKey(const HTTPSessionData* data, uint64_t key);

// The session data a pooled connection carries (null when none).
HTTPSessionData* HTTPConnSessionData(CICMGConnObject* conn);
// The connection of a ticket that some live session issued (null when none); nothing is cashed in.
CICMGConnObject* HTTPFindTicketConnection(uint64_t ticket);
// The connection of a login-in-progress key used by a login, null when none.
CICMGConnObject* HTTPFindLoginKeyConnection(uint64_t loginKey);
// The connection for anonymous web access and its key (null and 0 when there is none).
CICMGConnObject* HTTPPublicConnection(uint64_t* key = nullptr);
// Forgets the public connection (its public login failed); its key stays with the connection.
void HTTPForgetPublicConnection();
// Sizes of the module's tables (for tests and reports).
size_t HTTPSessionKeyCount();
size_t HTTPSessionTicketCount();
// Empties the tables and forgets the public connection (the module stops); the records stay with
// their connections and release nothing twice.
void HTTPClearWebSessions();
// The seconds clock of tickets and session records (tests give their own; null: the real one).
void HTTPSetWebSessionClock(uint32_t (*seconds)());
