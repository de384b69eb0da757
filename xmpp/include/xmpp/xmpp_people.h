// The people of one XMPP session (the roster is built from the user's desktop: people, remote
// contacts and conferences), the session's conversation threads, and the program-wide cache of
// users' profile pictures whose hashes the presence stanzas carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zp/zp_hash.h"

// Kinds of a person entry: the desktop item's subtype, or a remote contact.
enum : int32_t {
    kPersonKindPerson = 33,     // a person link on the desktop
    kPersonKindRemote = 36,     // a "My Followers" document's address
    kPersonKindCommunity = 66,  // a community conference
};
// The core server's status number of a user who is not logged in.
inline constexpr int32_t kPersonOffline = 6;

struct PersonRec {
    int32_t status = kPersonOffline;
    char statusText[200] = {};
    char displayName[200] = {};
    int32_t listed = 1;  // 1 a desktop item, 0 a remote contact
    int32_t kind = -1;
    uint32_t CID = 0;
    char JID[100] = {};
    uint64_t jidHash = 0;  // 0: not in the JID table
    char remoteName[64] = {};
    int16_t conversation = -1;  // the conversation folder with this person, once opened
    int16_t itemObjID = -1;
    int32_t itemIndex = 0;

    // Sets the CID and, when the directory knows an address for it, the JID.
    void SetCID(uint32_t cid);
    // Sets the JID (at most 99 bytes, never cut inside a UTF-8 character) and its hash.
    void SetJID(const char* text);
};

// The hash the JID table keys on: CRC-64 of the JID with ASCII letters lower-cased, so that JIDs
// that differ only in case fall into the same bucket. Never 0.
uint64_t PersonJIDHash(const char* jid);

// Two hash tables over one set of records, by CID and by JID (compared without regard to case);
// the table owns the records.
class PeopleTable {
  public:
    PeopleTable();
    ~PeopleTable();
    PeopleTable(const PeopleTable&) = delete;
    PeopleTable& operator=(const PeopleTable&) = delete;

    // A person of the desktop item (a person link, a conference or a community) with that CID:
    // 0 (also when the CID is there already) or 1002.
    int AddPerson(uint32_t cid, const struct MLItem* item);
    // Takes the record over: 0, or 1002 (the record is then still the caller's).
    int Insert(PersonRec* person);
    PersonRec* FindByCID(uint32_t cid);
    PersonRec* FindByJID(const char* jid);
    // A walk over the records by the CID table; null at the end.
    PersonRec* First();
    PersonRec* Next();
    size_t Count() const;
    bool HasEntries() const { return fHasEntries; }
    void SetHasEntries() { fHasEntries = true; }

  private:
    CHashTable fByCID;
    CHashTable fByJID;
    CHashTableIterator fWalk;
    bool fHasEntries = false;
};

// The JID of a CID from the directory (the user's Internet address): true with the text in
// buffer (at most size - 1 bytes), false when the directory has no entry for the CID or no
// address fits.
bool LookupUserJID(uint32_t cid, char* buffer, size_t size);
// A person's JID of the name and CID as MakePersonJID writes it, the name shortened (at a
// character boundary) so that the "_CID" part always fits in size - 1 bytes.
void MakeFittedPersonJID(char* buffer, size_t size, const char* name, uint32_t cid);
// Each byte as two lower-case hexadecimal digits while a pair and the terminator fit: the number
// of bytes encoded.
size_t HexEncodeText(const uint8_t* bytes, size_t count, char* buffer, size_t size);

// ---- threads ---------------------------------------------------------------------------------------

struct ThreadRec {
    int32_t inUse = 0;
    int16_t Index = 0;
    int16_t ObjID = 0;
    uint32_t TID = 0;
    uint32_t CID = 0;
};

// The session's conversation threads: a fixed number of entries, never released.
class ThreadTable {
  public:
    static constexpr size_t kEntries = 100;
    // The entry of the thread id, else the first entry of the CID; null when neither.
    ThreadRec* FindMsgRec(uint32_t tid, uint32_t cid);
    // The first free entry filled in; null when the table is full.
    ThreadRec* EnterThreadRec(int16_t objID, int16_t index, uint32_t tid, uint32_t cid);
    const ThreadRec& At(size_t i) const { return fEntries[i]; }

  private:
    ThreadRec fEntries[kEntries];
};

// ---- the profile pictures ----------------------------------------------------------------------

// One cache for the whole program, keyed by CID. A picture a vCard builder holds (AcquirePhoto)
// is neither freed nor replaced until it is released.
class UserPhotoCache {
  public:
    static UserPhotoCache& Instance();
    UserPhotoCache();
    ~UserPhotoCache();
    UserPhotoCache(const UserPhotoCache&) = delete;
    UserPhotoCache& operator=(const UserPhotoCache&) = delete;

    // Stores the picture: true when stored or unchanged; false while the old one is held (a reset
    // is then pending) or when memory ran out (nothing held then).
    bool SetUserPhoto(uint32_t cid, const uint8_t* bytes, size_t length);
    // The lower-case hexadecimal SHA-1 of the picture; null without a record, "" without a
    // picture. Valid until the record changes.
    const char* GetPhotoHash(uint32_t cid);
    size_t GetPhotoLength(uint32_t cid);
    const char* GetPhotoType(uint32_t cid);
    bool AcquirePhoto(uint32_t cid, const uint8_t** bytes, size_t* length = nullptr);
    bool ReleasePhoto(uint32_t cid);
    // Forgets every record (the program's end; tests).
    void Clear();

  private:
    struct UserPhotoRec;
    UserPhotoRec* Find(uint32_t cid);
    static void Reset(UserPhotoRec* rec, bool force);
    CHashTable fTable;
};
