// Who the caller of a request in the login space is: the allowed authentication modes of a
// request, and the credential sources that read one place each (the "mgisac" cookie, the session
// key of the "/Login" segment, the Referer, URL arguments, the login form and the Authorization
// header with Basic and Digest). A source either finds a live web session and takes its login into
// the request's login fields, or checks the syntax of new credentials and leaves them there for
// the login step; it records where they came from in CICHTTP::loginType.
//
// The per-session lookup tables (access rights and object facts of other users' shared
// documents) live here too; the validation keys are the server's (http/vkey_table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "http/auth_modes.h"
#include "zp/zp_hash.h"
#include "zp/zp_types.h"

class CICHTTP;

// The allowed authentication modes are the server's (http/auth_modes.h).

// ---- result codes of the sources ----

enum : ZPErr {
    kCredFound = 0,
    kCredNone = 1010,       // no usable credentials
    kCredRefused = 1081,    // refused
    kCredWrong = 1003,      // Digest credentials that do not match
    kCredBadForm = 1007,    // the login form cannot be read
    kCredOtherScheme = 4,   // an Authorization scheme other than Basic, Digest and OAuth
};

// The longest user id and password a login carries (bytes of UTF-8); longer ones are refused
// rather than cut.
constexpr size_t kCredUserMax = 63;
constexpr size_t kCredPasswordMax = 27;

// ---- session key texts ----

// The high word of a session key whose text begins with 16 hexadecimal digits (what follows them
// does not matter), the low word in *low; 0 and 0 for anything else and for the key 0.
uint32_t ParseSessionKeyTextParts(const char* text, uint32_t* low);
// A Login segment with a key ("Login", optionally "_" client id "_", then 16 hexadecimal digits
// and nothing more): the key's high word, the client id and the low word; 0 on any failure.
uint32_t ParseLoginSegmentKey(const char* segment, uint32_t* clientID, uint32_t* low);

// ---- the credential sources (0: credentials found) ----

ZPErr GetAuthCookieCredentials(CICHTTP& s);
ZPErr GetLoginKeyHashCredentials(CICHTTP& s);
// A key-less "/Login" request whose Referer is a page of a session on this site: answered here
// with a redirect below the session's key (curOp is then opDone).
ZPErr GetReferrerKeyHashCredentials(CICHTTP& s);
ZPErr GetAuthURLArgCredentials(CICHTTP& s);
// The body of a login form POST (the handle is disposed of and set to 0 whatever the outcome).
ZPErr ProcessLoginForm(CICHTTP& s, uint64_t& body);
ZPErr GetAuthHeaderCredentials(CICHTTP& s);
// A POST of a form (application/x-www-form-urlencoded) with no other credentials, on a site that
// has OAuth user sessions while OAuth clients are registered: the OAuth reader's result (mode 0);
// 1010 for any other request.
ZPErr GetOAuthFormCredentials(CICHTTP& s);

// The Digest hash of the kind (sha1: SHA-1, else MD5) of a text, in lower-case hexadecimal.
std::string HTTPDigestHash(bool sha1, const std::string& text);

// The session key registered for the request's host in the session whose login challenge is
// the text ("[%x-%x]"); false and 0 for anything else.
bool ChallengeToSessionKey(CICHTTP& s, const char* challenge, uint32_t* high, uint32_t* low);

// ---- OAuth grants: the OAuth user sessions of each site ----

int32_t GetOAuthGrantCount(const char* site);
bool CountOAuthGrant(const char* site);
void UncountOAuthGrant(const char* site);
void ClearOAuthGrants();

// ---- per-session lookup tables ----

struct tUserAccessEntry {
    uint32_t clientID;
    uint8_t permissions;
};

class CUserAccessInfo : public CHashTable {
  public:
    CUserAccessInfo();
    // True when the entry was updated (its permissions) or inserted.
    bool Set(const tUserAccessEntry& entry);
    tUserAccessEntry* Get(uint32_t clientID);
};

struct tUserObjectEntry {
    uint32_t clientID;
    char object[1023];  // the path below the owner's shared documents, NUL-padded
    uint32_t modDate;
    uint32_t info;  // 1: the object does not exist
};

class CUserObjectInfo : public CHashTable {
  public:
    CUserObjectInfo();
    // True when the entry was updated (date and info) or inserted.
    bool Set(const tUserObjectEntry& entry);
    // The key: the client id and the whole path buffer (padded with NUL bytes).
    tUserObjectEntry* Get(uint32_t clientID, const char (&object)[1023]);
};

// The access caches of one session.
struct SessionUserInfo {
    SessionUserInfo();
    ~SessionUserInfo();
    SessionUserInfo(const SessionUserInfo&) = delete;
    SessionUserInfo& operator=(const SessionUserInfo&) = delete;
    CUserAccessInfo* access = nullptr;
    CUserObjectInfo* objects = nullptr;
};
