// The store of the core-server stand-in: users with their passwords and the MD5 credential digest,
// and a tree of objects (type, subtype, name, typed fields by id and index, child order, data).
// One SQLite database; every write is committed before the call returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_blob;

// The largest data fork a file may hold, however it comes (an upload, a seed line, a local file
// the control hands over): 128 MiB lets a 100 MB file through.
constexpr uint64_t kCoreMaxFileBytes = 128u << 20;
// A mail reader's note on a message (text): the octets its text of the message comes to and what
// it was taken from. Kept with the message and listed on its row like the other fields; writing it
// does not date the message anew.
constexpr uint16_t kMessageOctetsField = 8318;

struct CoreUser {
    std::string name;
    std::string password;   // may be empty when only the digest is known
    std::string md5Digest;  // 32 lower-case hex characters (user id + upper-cased password)
    int64_t desktop = 0;    // store id of the user's desktop
};

struct CoreField {
    uint16_t id = 0;
    int32_t index = 0;
    uint16_t kind = 0;   // field type as on the wire (0 text, 7 short, 14 long, 122 bytes, ...)
    std::string value;   // value bytes as on the wire after the field type (text without length byte)
};

struct CoreObject {
    int64_t id = 0;
    int64_t parent = 0;
    uint16_t type = 0;
    uint16_t subtype = 0;
    std::string name;
};

struct CoreRecipient {
    uint16_t kind = 0;  // 4 to, 5 copy, 14 blind copy, 34 an address-book list
    std::string address;
};

// One event in an object's history: the event code (9 delivered, 22 delayed, ...), its time
// (seconds since 1904, as sent) and whom it concerns (a domain or an address).
struct CoreHistoryEntry {
    uint16_t event = 0;
    uint32_t time = 0;
    std::string who;
};

// What a container lost: an item deleted, moved out or renamed, as its listing row showed it
// (its store number, kind, name and row fields) and the change date of its removal, on the clock
// of the items' modification dates.
struct CoreRemoved {
    int64_t object = 0;
    uint16_t type = 0;
    uint16_t subtype = 0;
    std::string name;
    uint32_t stamp = 0;
    std::vector<CoreField> fields;
};

// An item to be filed whole (a message that came in, with its attachments and nested messages).
struct CoreNewItem {
    uint16_t type = 4;
    uint16_t subtype = 0;
    std::string name;
    uint16_t status = 0;
    std::vector<CoreField> fields;
    std::map<uint16_t, std::string> data;  // data streams by data type
    std::vector<CoreRecipient> recipients;
    std::vector<CoreNewItem> children;
};

class CoreStore {
public:
    CoreStore();
    ~CoreStore();
    CoreStore(const CoreStore&) = delete;
    CoreStore& operator=(const CoreStore&) = delete;

    // Opens (creating) the database; when it holds no users yet and a fixture path is given, seeds
    // it from the fixture. false with *error set on failure. The database holds passwords and
    // keys: its files are readable by their owner only (0600), older ones are narrowed to that.
    bool Open(const std::string& path, const std::string& fixture, std::string* error);
    // Loads a fixture text into an empty store (see fixtures/demo.txt for the format).
    bool Seed(const std::string& fixtureText, std::string* error);

    std::optional<CoreUser> FindUser(const std::string& name);
    // A new password of the user, and the MD5 digest made from it; false when there is no such user
    // or the store refuses the write.
    bool SetPassword(const std::string& user, const std::string& password);
    std::optional<CoreObject> GetObject(int64_t id);
    std::vector<CoreObject> Children(int64_t parent);
    // Every object of a type and subtype, in store order.
    std::vector<CoreObject> ObjectsOfType(uint16_t type, uint16_t subtype);
    // Moves whenever the children of parent, their order or whether one is finished or held
    // changes, so that a reader may keep a listing as long as the stamp stays (0: never changed
    // since the store opened).
    uint64_t ListingStamp(int64_t parent);
    std::vector<CoreField> Fields(int64_t object);
    std::optional<CoreField> GetField(int64_t object, uint16_t id, int32_t index);
    // The fields a listing row carries besides its name: the sender text 5, thread id 38, a
    // stored message id 39, subject 1001, date 1004, a person's status 7019 and status text 7020,
    // a bookmark's address 8012, a headline 8063, client ids 8098 and 8110, form 8121,
    // conversation participants 8129, 8200, the IMAP4 flags kept for a message 8310 and the
    // octets a reader's text of a message comes to 8318 (index -1, in that order), in one query.
    std::vector<CoreField> RowFields(int64_t object);
    // What a listing row reads of the children ids of parent: their row fields (as RowFields) and
    // status words, the words of a large share of the folder in one query. Sorted by id.
    struct ChildRow {
        int64_t id = 0;
        uint16_t status = 0;
        std::vector<CoreField> fields;
        uint64_t bytes = 0;  // as ItemBytes
    };
    std::vector<ChildRow> ChildRows(int64_t parent, const std::vector<int64_t>& ids);
    bool PutField(int64_t object, const CoreField& field);
    // Several fields of one object in one transaction: all stored or none.
    bool PutFields(int64_t object, const std::vector<CoreField>& fields);
    bool RemoveField(int64_t object, uint16_t id, int32_t index);
    std::optional<int64_t> FindChildByName(int64_t parent, const std::string& name);
    // The same without regard to the letter case of ASCII letters (path opens name objects in
    // upper case).
    std::optional<int64_t> FindChildByNameNoCase(int64_t parent, const std::string& name);

    // The system profile's fields of a user, whether the user logs in as an administrator.
    std::vector<CoreField> Profile(const std::string& user);
    // The session resource packages listed at the user's logins (seed line `package <user> <name>
    // <version>`), in seed order: name and version.
    std::vector<std::pair<std::string, uint32_t>> Packages(const std::string& user);
    bool IsAdmin(const std::string& user);
    // The user whose system profile gives this client id (field 7006); empty when none.
    std::string UserByClientID(int32_t clientID);
    // Site-wide settings ("site.id", "site.name"); empty when unset.
    std::string Setting(const std::string& key);
    bool SetSetting(const std::string& key, const std::string& value);
    // The gateway's account (the first one a `gateway` line named); empty when none.
    std::string GatewayAccount();
    // An entry of the gateway's outbound queue held back (requeued) until a time (Unix seconds);
    // HeldUntil gives 0 for an entry not held. Kept across restarts.
    bool HoldUntil(int64_t id, uint32_t until);
    uint32_t HeldUntil(int64_t id);
    // Takes the delivery flag (status bit 0x04) off every message in the gateway's outbound queue:
    // at the server's start no delivery is under way, whatever the last run left. The count.
    int ClearDeliveryFlags();
    // When the earliest hold ends (Unix seconds), UINT32_MAX when nothing is held.
    uint32_t NextHoldEnd();
    // Ends the holds whose time has come (at or before now): their entries are listed again. Gives
    // those entries, so that their watchers can be told.
    std::vector<int64_t> EndHolds(uint32_t now);
    // Well-known objects of a desktop by name ("folder:12", "prefs", ...).
    std::optional<int64_t> Link(int64_t desktop, const std::string& name);
    // The objects a desktop links as its typed folders ("folder:<type>"), which belong to the
    // desktop's user wherever they are kept.
    std::vector<int64_t> TypedFolders(int64_t desktop);
    // The message id (field 39, 8 bytes) an object is known by: the one stored with it (a filed
    // instant message's, a meeting's), else the site number as the high half and the object's
    // number as the low half, as its listing row shows it. A store written before messages kept
    // an id reads the same.
    std::string MessageId(int64_t object);
    static std::string NumberedMessageId(uint32_t site, int64_t object);
    // The objects that hold this stored message id (field 39, 8 bytes), in store order: the
    // copies of one instant message in its conversation folders.
    std::vector<int64_t> CopiesOf(const std::string& messageId);
    // The objects that carry this client id (field 8110, 32-bit big-endian), in store order: the
    // rows that show the user on other desktops, and the messages the user sent.
    std::vector<int64_t> ObjectsOfClientId(uint32_t clientId);
    // Stores one field of a user's system profile.
    bool PutProfileField(const std::string& user, const CoreField& field);
    // Data streams of an object by data type (6 body, 12 data fork, 32 style, 42 document edit, 70
    // alternate body).
    std::optional<std::string> Data(int64_t object, uint16_t kind);
    // The data types an object has a stream of (Data answers none for the others), in one query.
    std::set<uint16_t> DataKinds(int64_t object);
    // The bytes [from, to) of a data stream (cut at its end) and its whole size in *total,
    // without reading the rest of a large stream.
    std::optional<std::string> DataSlice(int64_t object, uint16_t kind, uint64_t from, uint64_t to, uint64_t* total);
    bool PutData(int64_t object, uint16_t kind, const std::string& bytes);
    // A data stream written piece after piece (a large file coming in): the pieces wait in a file
    // of the upload's own in the store's fork folder (one left by a crash is removed at the next
    // open), and CommitUpload stores them, in place of the stream, in one transaction. A stream
    // of at least FileForkThreshold() bytes stays in that file, which is synced and named before
    // the commit that refers to it (see "Fork files" in core_store.cpp); a smaller one is written
    // into the database once. BeginUpload gives the upload's number (0 on failure); pieces are
    // kept in the order added.
    int64_t BeginUpload();
    bool AddUploadPiece(int64_t upload, const char* bytes, size_t length);
    // The stream becomes the first keep bytes of what it holds now (the caller checked that it
    // holds that many) followed by the pieces, whole or not at all; the pieces are gone after.
    bool CommitUpload(int64_t upload, int64_t object, uint16_t kind, uint64_t keep = 0);
    void DropUpload(int64_t upload);
    // Bytes of a data stream (0 when it has none), without reading it.
    uint64_t DataSize(int64_t object, uint16_t kind);
    // The bytes an item holds, with everything below it (its attachments): its data streams and
    // forks, pattern data, and the header block and raw text of mail (fields 8014, 8015).
    uint64_t ItemBytes(int64_t object);
    // Streams of at least this many bytes that come in through an upload are kept in a file of
    // their own beside the database (256 KB unless set; 0 turns it off). A store in memory keeps
    // every stream in the database.
    uint64_t FileForkThreshold() const { return fForkFolder.empty() || !fCheckpointer ? 0 : fFileForkMin; }
    void SetFileForkThreshold(uint64_t bytes) { fFileForkMin = bytes; }
    // The fork folder ("<database>.forks"; empty for a store in memory) and the number of fork
    // files it holds, for tests and the integrity check.
    const std::string& ForkFolder() const { return fForkFolder; }
    size_t ForkFileCount();
    // A data stream read piece after piece, in order (a large file going out): see ForkCursor.
    // Null when the object has no such stream.
    class ForkCursor;
    std::unique_ptr<ForkCursor> OpenFork(int64_t object, uint16_t kind);
    // Tree changes, each one transaction: the new object last among its siblings.
    std::optional<int64_t> CreateObject(int64_t parent, uint16_t type, uint16_t subtype, const std::string& name,
                                        const std::vector<CoreField>& fields);
    bool DeleteObject(int64_t id);  // with everything below it
    // The items a calendar, an address book or a folder of files has lost since they were first
    // kept (entries of a container go with it), oldest first: one for each name an item left
    // there, so that a client syncing with a token learns of every removal. Deletions, moves out
    // and renames note them, in the same transaction as the change.
    std::vector<CoreRemoved> Removed(int64_t parent);
    // A message being written: made with the mark "unfinished" in the same transaction, left out
    // of every listing until FinishObject takes the mark away, and removed whole when its writer
    // never finishes it (DiscardObject, or DropUnfinished at the next start). A crash at any
    // moment leaves the message whole or absent.
    std::optional<int64_t> CreateUnfinished(int64_t parent, uint16_t type, const std::string& name,
                                            const std::vector<CoreField>& fields);
    bool IsUnfinished(int64_t id);
    // Takes the mark away in one transaction; an entry still without a name is named by its
    // subject (field 1001).
    bool FinishObject(int64_t id);
    // An unfinished entry without a name named by its subject now (a message sent before its
    // writer closed it: its copies carry the name); true when it has a name or none to take.
    bool NameUnfinished(int64_t id);
    // Removes every unfinished object (their writers are gone); the number removed, -1 on error.
    int DropUnfinished();
    // A file made for an upload, its data still on the way: marked as it is made, the mark taken
    // away once its data is stored or its writer closes it. A run that ended in between leaves
    // the mark, and the next open removes the file while it holds no data (DropFilesAwaitingData:
    // the number removed, -1 on error): an upload cut off leaves no empty file where there was none.
    bool MarkAwaitingData(int64_t id);
    bool DataArrived(int64_t id);
    int DropFilesAwaitingData();
    bool MoveObject(int64_t id, int64_t newParent);  // refused below itself
    // A deep copy; a container without its members when members is false.
    std::optional<int64_t> CopyObject(int64_t id, int64_t newParent, bool members = true);
    // Files a copy of the item, with everything below it, last into each of the folders, all in
    // one transaction: the new store numbers in the folders' order, or nullopt when the store
    // refused (nothing is filed then).
    std::optional<std::vector<int64_t>> FileItem(const CoreNewItem& item, const std::vector<int64_t>& folders);
    // A user's mailbox: the desktop's typed folder 1, else its first MAILBOX; nullopt when none.
    std::optional<int64_t> Mailbox(const CoreUser& user);
    bool RenameObject(int64_t id, const std::string& name);
    // Moves an object to the given position among its siblings (clamped to the last).
    bool ReorderObject(int64_t id, int position);
    // The object's modification date (seconds since 1904-01-01 UTC): set by its creation, a move and
    // every write of its fields, data or name while the server runs (0 for an object not written
    // since the start), never the same for two writes of the object, so that a client can tell a
    // changed object from an unchanged one by its list item; a change made after a login is dated
    // later than that login, one made before it earlier.
    uint32_t ModStamp(int64_t id);
    // The date a listing row shows for the object: its modification date, a file's upload date
    // (its file information's modification date), or a message's arrival date (field 8016) among
    // its row fields.
    uint32_t RowDate(const CoreObject& o, const std::vector<CoreField>& rowFields);
    // The id the next item placed in this container will have at least: one past the highest id
    // that was ever a child of it (kept in the settings, so it never goes down, also when the
    // container is emptied or the store restarts).
    int64_t NextChildId(int64_t container);
    // Records a login of the user now (on the same clock) and gives the one before it, 0 for the
    // user's first login.
    uint32_t RecordLogin(const std::string& user);
    // The same in two steps, so that the login's answer need not wait for the write: NoteLogin
    // takes the login's time at once (later changes fall after it, a second login sees it) and
    // KeepLogins writes the times noted since its last call.
    uint32_t NoteLogin(const std::string& user);
    void KeepLogins();
    // An item's status word (0x8 draft, 0x10 deleted, 0x20 sent, 0x40 flagged, 0x80 unread).
    uint16_t Status(int64_t object);
    // Whether any child of the container has a status word with bit 0x10 (deleted).
    bool AnyChildDeleted(int64_t container);
    bool SetStatus(int64_t object, uint16_t word);
    // A message's delivery flags, as its sender's mail program set them (0x2 delivery receipt,
    // 0x800 return content, 0x1000 no failure notices): 0 when none were set.
    uint16_t MailFlags(int64_t object);
    bool SetMailFlags(int64_t object, uint16_t word);
    // Whether any child of parent is unread (0x80), found among the store's unread entries, so
    // that the answer costs the same however many read entries the parent holds.
    bool HasUnreadChild(int64_t parent);
    std::vector<CoreRecipient> Recipients(int64_t object);
    bool AddRecipient(int64_t object, uint16_t kind, const std::string& address);
    // Removes the recipient of that kind and number (counted within its kind, in order): false
    // when there is none.
    bool RemoveRecipient(int64_t object, uint16_t kind, int32_t number);
    // Every user in name order (passwords left out), a user's aliases.
    std::vector<CoreUser> Users();
    std::vector<std::string> Aliases(const std::string& user);
    // The access-control list of an object: (user, rights) in name order; one entry set.
    std::vector<std::pair<std::string, uint32_t>> Rights(int64_t object);
    bool SetRights(int64_t object, const std::string& user, uint32_t rights);
    // The history of an object (what the gateway's delivery recorded), oldest first; one entry
    // added after the others.
    std::vector<CoreHistoryEntry> History(int64_t object);
    bool AddHistory(int64_t object, const CoreHistoryEntry& entry);
    // Takes the user's entry out of the object's access-control list; false when the store refuses.
    bool RemoveRights(int64_t object, const std::string& user);
    // count locked directory entries "member00001"... with client ids from 20000 (benches).
    std::optional<int64_t> GenerateDirectory(int count);
    // Bytes of data (bodies, forks, ...) held by an object and everything below it: the count the
    // store keeps up to date at every change of a stream, pattern or object (one row read).
    uint64_t UsageBytes(int64_t top);
    // The same counted afresh by a walk over the tree.
    uint64_t CountUsageBytes(int64_t top);
    // The directory as dir sync lines (a site line with the mail domain, a line per user with
    // the aliases), lines ended by CR LF.
    std::string DirSyncText(const std::string& domain);
    // A directory line given as its fields separated by '|' (the first field the kind letter):
    // kept for DirSyncText after the users, and the dir sync item the seed named is written anew.
    bool AddDirLine(const std::string& spec);
    // The line's text: '|' becomes TAB, line ends blanks.
    static std::string DirLineText(const std::string& spec);
    // Collectors (core_store_collect.cpp). A user's external accounts, each one line of the
    // directory ('M') after the user's own, in the order given: "host[:port]|uid|password|
    // address|type|icon|extra" with '|' as TAB. SetExtmailHost replaces the host and port of the
    // user's account number n (from 1) and writes the dir sync item anew; false when the user has
    // no such account.
    std::vector<std::string> ExtmailLines(const std::string& user);
    bool SetExtmailHost(const std::string& user, size_t n, const std::string& hostPort);
    // Messages filed through the gateway's link, in the order filed: the user and the store id.
    bool NoteFiled(const std::string& user, int64_t id);
    std::vector<std::pair<std::string, int64_t>> Filed();
    // The last feed state a collector told for a recipient's feed (client id, feed id): a text
    // of the values kept (see CoreSession::KeepCollected); a later one replaces it.
    bool KeepFeedState(uint32_t cid, uint32_t feed, const std::string& text);
    std::vector<std::string> FeedStates();
    // The user an alias of the directory names; empty when none.
    std::string AliasOwner(const std::string& alias);
    // The user an Internet address of the directory's mail domain names (user@domain or
    // alias@domain, without regard to case); empty for any other address.
    std::string LocalUserOf(const std::string& address);
    // A folder "Generated" on the user's desktop holding count messages, in one transaction.
    // Message i (from 1) is "Generated message i" in thread (i - 1) % 997 + 1 (field 38).
    std::optional<int64_t> GenerateMailbox(const std::string& user, int count);
    // The same folder below any container.
    std::optional<int64_t> GenerateMailboxIn(int64_t parent, int count);
    // Calendar entries. Whether an object is a calendar (a conference of subtype 21, 22, 23 or 28).
    static bool IsCalendarObject(const CoreObject& o);
    // The calendar fields a listing row of a calendar's entry carries (times, repeat pattern, zone
    // 8030, the meeting's message id 39); none for an object outside a calendar.
    std::vector<CoreField> CalendarRowFields(const CoreObject& entry);
    // The user whose desktop holds the object (at any depth); empty outside every desktop.
    std::string DesktopOwner(int64_t object);
    // Meetings first .. first + count - 1 of the generated calendars into a calendar, in one
    // transaction; times stored in storageZone (the owner's field 7008). Meeting n is the same
    // meeting (message id 39: the site number, 0x40000000 + n) in every calendar it is put in.
    std::optional<int> GenerateCalendarEntries(int64_t calendar, int first, int count, uint32_t storageZone);
    // count generated meetings for a user: into the calendar "Calendar" on the user's desktop and,
    // when it links to another calendar, three fifths in each (the middle fifth in both); times in
    // the user's storage zone. Nullopt when the user or the calendar is missing.
    std::optional<int> GenerateCalendars(const std::string& user, int count);
    // SQLite's own check of the database file: "ok" when whole.
    std::string IntegrityCheck();

    // The span of one client request: holds the store for the calling thread, and the reads made
    // inside it share one read transaction (a write ends it and commits on its own as always).
    // Scopes nest.
    class RequestScope {
    public:
        explicit RequestScope(CoreStore* store);
        ~RequestScope();
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

    private:
        CoreStore* fStore;
    };
    // A connection's turn: holds the store for the calling thread like a request scope, and every
    // write made inside it joins one transaction, which Commit commits when the turn ends (the
    // transactions of store calls and write groups inside it become savepoints). A turn not
    // committed, or whose transaction SQLite rolled back along the way, leaves nothing in the
    // store. Outside a turn each store call commits its own writes as before.
    class TurnScope {
    public:
        explicit TurnScope(CoreStore* store);
        ~TurnScope();  // rolls back a turn not committed
        TurnScope(const TurnScope&) = delete;
        TurnScope& operator=(const TurnScope&) = delete;
        // True when every write of the turn is in the store (or it wrote nothing); false when
        // none is.
        bool Commit();
        // Why a turn was not kept (SQLite's text of the failed commit).
        const std::string& Failure() const { return fWhy; }

    private:
        bool End(bool keep);
        CoreStore* fStore;
        std::string fWhy;
        bool fOwn = false;  // the outermost turn, which ends the transaction
        bool fEnded = false;
        bool fKept = false;
    };
    // Tests: the next count commits of turns are refused, as by a disk that cannot take them.
    void RefuseTurnCommits(int count);
    // Read transactions that request scopes have opened since the store was made.
    int64_t ReadTransactions();
    // Transactions that wrote and committed since the store was made (tests).
    int64_t WriteCommits();
    // SQLite's text of the latest failure of the store's connection ("not an error" when none).
    std::string LastStoreError();
    // Statements prepared since the store was made (each SQL text once, unless used nested).
    int64_t StatementsPrepared();
    // Statements the store has run since it was made (each use of a kept statement counts).
    int64_t StatementsRun();
    // Steps of SQLite's virtual machine that the store's statements have run since the store was
    // made: the work of its queries (rows visited, compared and written), whatever the clock says.
    int64_t StatementSteps();
    // True while a commit has woken the background copy of the write-ahead log and no copy begun
    // after it has brought the whole log into the database file yet (false for a store in memory).
    bool BackgroundCopyDue();
    // Copies of the log the background thread has tried, whole or not (tests).
    int64_t BackgroundCopyRuns();
    // Times commits have woken the background thread (tests).
    int64_t BackgroundCopyWakes();

    struct Checkpointer;  // copies the write-ahead log into the database file (core_store.cpp)

    struct Statements;  // the kept prepared statements (core_store.cpp)

    // A typed value as fixture lines and the control interface write it: kind "text", "short",
    // "long" or "hex" (kinds 0, 7, 14, 122).
    static bool ParseValue(const std::string& kindWord, const std::string& text, CoreField* out);
    static std::string MakeMD5Digest(const std::string& user, const std::string& password);

    // A store call that writes more than once writes in one transaction: its own when the caller
    // has none open (inside a scope, the scope's read transaction taken over when it can), else
    // the caller's. Commit commits its own when all went well, and reports a failed COMMIT; one
    // not committed is rolled back when the group ends. A session holds one around the store
    // calls of one change that must be whole (an instant message's copies, its folders' marks and
    // its draft's end): they commit together, or none of them stays. A group inside another is
    // part of the outer one, whose end decides; a failed part must fail the outer one too.
    class WriteGroup {
    public:
        explicit WriteGroup(CoreStore* store);
        ~WriteGroup();
        WriteGroup(const WriteGroup&) = delete;
        WriteGroup& operator=(const WriteGroup&) = delete;
        bool begun() const { return fBegun; }
        bool Commit(bool ok);

    private:
        CoreStore* fStore;
        std::unique_lock<std::recursive_mutex> fHold;  // the store, for the group's length
        bool fOwn = false;
        bool fBegun = false;
    };

private:
    // Seed's work; countAtEnd: the tree counts are made once at the end rather than row by row.
    bool SeedText(const std::string& fixtureText, std::string* error, bool countAtEnd);
    bool DateSeededMessages(std::string* error);
    bool Exec(const char* sql, std::string* error);
    bool ExecInTurn(const char* sql, std::string* error);
    // Drops the kept answers a rolled-back change may have fed (see RollbackHook).
    void ForgetTransactionAnswers();
    // An entry without a name takes its subject (field 1001, at most 255 bytes) as its name.
    bool NameAfterSubject(const CoreObject& o);
    std::optional<int64_t> InsertObject(int64_t parent, uint16_t type, uint16_t subtype, const std::string& name);
    bool DateNewFolder(int64_t id, uint16_t type, const std::vector<CoreField>& fields);
    // Records that id is (or was) a child of parent for NextChildId.
    bool NoteChild(int64_t parent, int64_t id);
    bool DeleteTree(int64_t id);
    void ListingChanged(int64_t parent);
    bool SeedMessages(int64_t folder, int count, int64_t first);
    bool SeedFiles(int64_t folder, int count, int64_t first, const std::string& prefix, size_t size);
    // Seed lines of folders as file clients see them (core_store_files.cpp): "files", "rights",
    // "versions".
    std::string SeedLineOfFiles(const std::string& word, std::istringstream& in);
    std::string SeedLineOfRights(const std::string& word, std::istringstream& in);
    std::string SeedLineOfVersions(const std::string& word, std::istringstream& in);
    // pushkey <object> <common name>: the document's body becomes a fresh self-signed certificate
    // and its key, made for this store only (core_store_collect.cpp).
    std::string SeedLineOfPushkey(const std::string& word, std::istringstream& in);
    // The steps of Seed, one a fixture line kind: why the line failed, or nothing.
    std::string SeedLineOfUser(const std::string& word, std::istringstream& in);
    std::string SeedLineOfObject(const std::string& word, std::istringstream& in);
    std::string SeedLineOfTemplates(const std::string& word, std::istringstream& in);
    bool SeedObjectRow(int64_t id, int64_t parent, uint16_t type, uint16_t subtype, const std::string& name);
    std::string SeedLineOfField(const std::string& word, std::istringstream& in);
    std::string SeedLineOfProfile(const std::string& word, std::istringstream& in);
    std::string SeedLineOfCertificate(const std::string& word, std::istringstream& in);
    std::string SeedLineOfStatus(const std::string& word, std::istringstream& in);
    std::string SeedLineOfRecipient(const std::string& word, std::istringstream& in);
    std::string SeedLineOfHistory(const std::string& word, std::istringstream& in);
    std::string SeedLineOfAcl(const std::string& word, std::istringstream& in);
    std::string SeedLineOfAlias(const std::string& word, std::istringstream& in);
    std::string SeedLineOfGuest(const std::string& word, std::istringstream& in);
    std::string SeedLineOfLogons(const std::string& word, std::istringstream& in);
    std::string SeedLineOfDirsync(const std::string& word, std::istringstream& in);
    std::string SeedLineOfDirline(const std::string& word, std::istringstream& in);
    std::string SeedLineOfExtmail(const std::string& word, std::istringstream& in);
    std::string SeedLineOfPackage(const std::string& word, std::istringstream& in);
    std::string SeedLineOfWindow(const std::string& word, std::istringstream& in);
    std::string SeedLineOfLoginfo(const std::string& word, std::istringstream& in);
    std::string SeedLineOfPrivileges(const std::string& word, std::istringstream& in);
    std::string SeedSessionLine(const std::string& word, std::istringstream& in);
    std::string SeedLineOfMessages(const std::string& word, std::istringstream& in);
    std::string SeedLineOfRelay(const std::string& word, std::istringstream& in);
    std::string SeedLineOfGateway(const std::string& word, std::istringstream& in);
    std::string SeedLineOfAdmin(const std::string& word, std::istringstream& in);
    std::string SeedLineOfSite(const std::string& word, std::istringstream& in);
    std::string SeedLineOfLink(const std::string& word, std::istringstream& in);
    std::string SeedLineOfData(const std::string& word, std::istringstream& in);
    bool Within(int64_t object, int64_t top);
    std::optional<int64_t> CopyTree(int64_t id, int64_t newParent, bool members);
    std::optional<int64_t> InsertItem(const CoreNewItem& item, int64_t parent);
    void Touch(int64_t id);
    static uint32_t Now();
    bool StampFileDate(int64_t object);
    std::map<int64_t, uint32_t> fModStamps;
    // The latest modification date given to a member of each container whose members' changes
    // are dated in order (read from the members' dates the first time one changes), how each
    // container known so far orders them, and the parents of the objects dated so far.
    std::map<int64_t, uint32_t> fNewestMember;
    std::map<int64_t, uint8_t> fSyncOrder;
    std::map<int64_t, int64_t> fParentOf;
    uint32_t& NewestMember(int64_t parent);
    // Whether the container keeps its removals (Removed), and the note of one: o as it stood in
    // its container before the change, dated after every change of it and not before a change of
    // another member that syncing clients see.
    bool KeepsRemovals(int64_t container, const CoreObject& o);
    bool NoteRemoved(const CoreObject& o);
    // How a container dates its members' changes: a calendar and an address book each change of
    // every member after the changes before it (a client's sync token names the newest), a folder
    // those of its files and folders (where file clients sync), other containers in no order.
    static constexpr uint8_t kSyncOrderNone = 0, kSyncOrderAll = 1, kSyncOrderFiles = 2;
    uint8_t SyncOrderOf(int64_t container);
    bool KeepsSyncOrder(int64_t container);
    bool OrdersChangeOf(int64_t parent, int64_t id);
    int64_t ParentOf(int64_t id);
    uint32_t fLastChange = 0;  // the latest modification date given
    uint32_t fLastLogin = 0;   // the latest login time recorded
    int64_t fNextUpload = 1;
    // The open piece file of each upload that has pieces, and its name in the fork folder.
    struct UploadFile {
        int fd = -1;
        std::string path;
    };
    std::map<int64_t, UploadFile> fUploadFiles;
    // Uploads whose piece could not be written (a full disk): never committed, until dropped.
    std::set<int64_t> fFailedUploads;
    // Fork files (see core_store.cpp).
    std::string fForkFolder;
    uint64_t fFileForkMin = 262144;
    uint64_t fForkSerial = 0;
    // Files named by rows that the open transaction removes (unlinked once its commit is safe on
    // disk), and files it named (unlinked should it roll back).
    std::vector<std::string> fDoomedByTransaction;
    std::vector<std::string> fPlacedByTransaction;
    // Counts every change to the file of a stream, so that a cursor knows when to look again.
    uint64_t fForkChanges = 0;
    std::optional<std::pair<std::string, uint64_t>> ForkFile(int64_t object, uint16_t kind);
    bool DoomForkFiles(int64_t object, int kind);
    bool PlaceForkFile(int fd, const std::string& from, int64_t object, uint16_t kind, std::string* name);
    bool SweepForkFolder(std::string* error);
    std::string ForkPath(const std::string& name) const { return fForkFolder + "/" + name; }
    static int WalHook(void* self, sqlite3* db, const char* name, int pages);
    static void RollbackHook(void* self);
    // Forgets what the mirrors of changed tables kept.
    static void UpdateHook(void* self, int op, const char* database, const char* table, long long row);
    // The settings asked for, as Setting answers them (absent ones as empty texts): SetSetting
    // keeps them current, and any other change of the table (the update hook), or a rollback,
    // forgets them all. Bounded: a full cache starts again empty.
    std::unordered_map<std::string, std::string> fSettings;
    bool fSettingWrite = false;  // SetSetting's own statement runs
    std::map<std::string, uint32_t> fPendingLogins;  // login times noted, not yet written
    static constexpr size_t kSettingsKept = 4096;
    sqlite3* fDb = nullptr;
    std::unique_ptr<Statements> fStatements;
    // A commit only appends to the write-ahead log; this thread, on a connection of its own, copies
    // the log into the database file after commits, so that no request waits for that copy.
    std::unique_ptr<Checkpointer> fCheckpointer;
    std::recursive_mutex fLock;
    // The folder of the database file (empty for a store in memory): seeding writes the public
    // certificate of each authority it makes there, "ca.<name>.pem", for clients to trust.
    std::string fFolder;
    std::filesystem::path fSeedBase;  // the fixture file's folder: where a seed line's relative paths start
    // The unfinished objects (mirrors the table of that name), asked for every listing row; read
    // again after a rollback (which may have brought rows back or taken them away).
    std::unordered_set<int64_t> fUnfinished;
    bool fUnfinishedStale = false;
    std::unordered_set<int64_t>& UnfinishedSet();
    // The held entries (mirrors the settings "hold:<id>"), read once.
    std::map<int64_t, uint32_t> fHolds;
    bool fHoldsRead = false;
    // RowFields' answers, kept per object while its fields stay: a listing reads every row's fields
    // each time a folder opens. A write of an object's fields drops its entry, a rollback drops
    // them all (a read inside the transaction may have seen what it undid); past kRowFieldsKept
    // objects the whole map starts again.
    std::unordered_map<int64_t, std::vector<CoreField>> fRowFields;
    static constexpr size_t kRowFieldsKept = 100000;
    // GetObject's rows and FindUser's answers (by the name asked for) read in request scopes'
    // read transactions, kept from one to the next (see SnapshotRowsUsable): the walks up a
    // parent chain and the ownership checks of every connection at every change notice read the
    // same few rows again and again. A write of the row's table drops it (the update hook names
    // an object's row; any users row drops them all), a rollback drops all. Bounded like
    // fRowFields.
    std::unordered_map<int64_t, CoreObject> fObjectRows;
    std::unordered_map<std::string, CoreUser> fUserRows;
    bool SnapshotRowsUsable();
    template <typename Key, typename Row>
    void KeepSnapshotRow(std::unordered_map<Key, Row>* rows, const Key& key, const Row& row);
    void RowFieldsChanged(int64_t object) { fRowFields.erase(object); }
    // Children's answers the same way: every write of the objects table drops the entry of the
    // parent it touched (a rename, whose parent is not at hand, drops them all), after the write.
    std::unordered_map<int64_t, std::vector<CoreObject>> fChildren;
    size_t fChildrenRows = 0;
    static constexpr size_t kChildrenRowsKept = 200000;
    void ChildrenChanged(int64_t parent) {
        auto it = fChildren.find(parent);
        if (it == fChildren.end()) return;
        fChildrenRows -= it->second.size();
        fChildren.erase(it);
    }
    void AllChildrenChanged() {
        fChildren.clear();
        fChildrenRows = 0;
    }
    // Profile's answers by user (in lower case), UserByClientID's users by client id and
    // TypedFolders' answers by desktop: read at every change notice of every connection (whose
    // object is it?), kept between requests. A write of the profile table drops the first two, a
    // write of the links table the last, a rollback all (see UpdateHook and RollbackHook).
    std::unordered_map<std::string, std::vector<CoreField>> fProfiles;
    std::unordered_map<int32_t, std::string> fClientUsers;
    bool fClientUsersRead = false;
    std::unordered_map<int64_t, std::vector<int64_t>> fTypedFolders;
    void ProfilesChanged() {
        fProfiles.clear();
        fClientUsers.clear();
        fClientUsersRead = false;
    }
    // HasUnreadChild's counts of unread children per container, counted once and then kept up by
    // SetStatus, moves, copies and deletions; a rollback drops them all.
    std::unordered_map<int64_t, int64_t> fUnreadCounts;
    void UnreadCountChanged(int64_t parent) { fUnreadCounts.erase(parent); }
    void UnreadCountMoved(int64_t parent, int delta) {
        if (auto it = fUnreadCounts.find(parent); it != fUnreadCounts.end()) it->second += delta;
    }
    // ListingStamp's stamps, for the containers whose listing changed since the store opened.
    std::unordered_map<int64_t, uint64_t> fListingStamps;
    uint64_t fListingClock = 0;
};

// One stream being read piece after piece. It keeps the store's handle on the stored value open
// between reads, so each read goes on from where the value's pages are already known: opening the
// value afresh for every piece walks its page chain from the start, which makes sending a large
// file quadratic. A generated pattern stream is computed per read.
class CoreStore::ForkCursor {
public:
    ~ForkCursor();
    ForkCursor(const ForkCursor&) = delete;
    ForkCursor& operator=(const ForkCursor&) = delete;
    // The stream's size when the cursor was opened.
    uint64_t Size() const { return fSize; }
    // The bytes [from, to), cut at the size. Nullopt when the stream went away or changed its
    // size since the cursor was opened (a deleted or shortened file ends what is going out).
    std::optional<std::string> Read(uint64_t from, uint64_t to);
    // The same bytes in the cursor's own buffer, kept and reused from read to read (a large
    // stream goes out through it without a fresh block per range): valid until the next read.
    std::optional<std::string_view> ReadView(uint64_t from, uint64_t to);

private:
    friend class CoreStore;
    ForkCursor(CoreStore* store, int64_t object, uint16_t kind) : fStore(store), fObject(object), fKind(kind) {}
    bool Reopen();
    // The reused buffer, grown to at least n bytes (not zeroed: each read fills what it hands
    // out); null when it cannot grow.
    char* Room(size_t n);
    CoreStore* fStore;
    int64_t fObject;
    uint16_t fKind;
    sqlite3_blob* fBlob = nullptr;  // null for a pattern stream or a fork file
    int fFd = -1;                   // a fork file's
    std::string fFile;              // its name
    uint64_t fSeenChanges = 0;      // the store's fForkChanges when the file was last checked
    uint64_t fSize = 0;
    std::unique_ptr<char[]> fBuffer;
    size_t fBufferSize = 0;
    std::string fPattern;  // a pattern stream's last slice
};
