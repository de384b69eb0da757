#include "coresrv/core_store.h"
#include "zp/zp_hex.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include "coresrv/core_crypto.h"

namespace {

// SQLite hands every new page cache a first block of pages (about 90 KB) in one allocation. A
// query of the tree walks (the usage count of every login, the folder walks) opens several
// temporary tables, each with a page cache of its own: on a store opened again after a restart
// the blocks were allocated, touched page by page and given back to the system in every query,
// and the faults on that fresh memory took most of the stand-in's time during a run of logins
// (5 ms of processor time a login instead of 0.6). Without the first block a cache takes its
// pages one by one from the heap, which keeps them for the next query. The setting is taken
// only before SQLite starts, so it is made when the program loads.
[[maybe_unused]] const bool kFirstPageBlocksLeftOut = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;

// A savepoint keeps the pages it changes in a journal of its own for as long as the transaction
// lasts: in a connection's turn every store call's savepoint had a temporary file made, written
// and removed (five calls and a dozen writes per chat message) once its journal passed SQLite's
// limit for memory. The journals stay in memory, given back when the statement or the turn ends:
// a journal let spill into a file part-way fails its statement with SQLITE_FULL (the journal of
// a stream of more than the spill limit replaced in place, whose tree counts make it one).
[[maybe_unused]] const bool kSavepointJournalsInMemory =
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1) == SQLITE_OK;

}  // namespace

// Statements prepared once and kept for the store's life: each SQL text keeps the statements
// that are free (more than one only when a statement is used again while a use of it is still
// open, as in the recursive tree walks). It also keeps the request's read transaction: inside a
// CoreStore::RequestScope the first read opens one transaction that the following reads share.
// Outside a turn a write commits at once, before the store call that made it returns, but it
// takes that read transaction over rather than ending it and beginning one of its own (see
// Upgrade). Inside a CoreStore::TurnScope the first write opens the turn's write transaction
// (again taking the read transaction over), every later write joins it, the store's own
// transactions become savepoints in it, and it commits once, when the turn ends.
struct CoreStore::Statements {
    // The free statements are found by their text without making a string of it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    sqlite3* db = nullptr;
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> free;
    int scopes = 0;         // open request scopes
    bool readOpen = false;  // a read transaction of the scope is open
    uint64_t snapshot = 0;  // counts the scope's read transactions begun and ended
    int64_t reads = 0;      // read transactions opened by scopes (tests)
    int64_t prepared = 0;   // statements prepared (tests)
    int64_t steps = 0;      // virtual-machine steps of the statements given back (tests)
    int64_t run = 0;        // statements given back after a use (tests)
    int64_t commits = 0;    // transactions that wrote, committed (tests)
    bool turn = false;        // a connection's turn is open (TurnScope)
    bool turnWrites = false;  // the turn's write transaction is open
    bool turnLost = false;    // it was rolled back before the turn ended (a failed statement)
    int refuseTurnCommits = 0;  // commits of turns still to refuse (tests)
    // The open savepoints of the turn: how many files the transaction had placed and doomed when
    // each began (a rollback to it takes back what came after).
    struct Savepoint {
        size_t placed = 0, doomed = 0;
    };
    std::vector<Savepoint> savepoints;
    // A write that changes nothing: run inside a read transaction it takes the write lock, and it
    // fails when another connection has written since the transaction's snapshot was taken.
    sqlite3_stmt* upgrade = nullptr;

    ~Statements() {
        EndRead();
        sqlite3_finalize(upgrade);
        for (auto& entry : free)
            for (sqlite3_stmt* s : entry.second) sqlite3_finalize(s);
    }
    sqlite3_stmt* Take(const char* sql) {
        auto it = free.find(std::string_view(sql));
        if (it != free.end() && !it->second.empty()) {
            sqlite3_stmt* s = it->second.back();
            it->second.pop_back();
            return s;
        }
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            return nullptr;
        }
        prepared++;
        return s;
    }
    void ForgetFree() {
        for (auto& entry : free)
            for (sqlite3_stmt* s : entry.second) sqlite3_finalize(s);
        free.clear();
    }
    void Give(sqlite3_stmt* s) {
        if (!s) return;
        steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
        run++;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        try {
            const char* text = sqlite3_sql(s);
            auto it = free.find(std::string_view(text));
            if (it == free.end()) it = free.emplace(text, std::vector<sqlite3_stmt*>()).first;
            it->second.push_back(s);
        } catch (const std::bad_alloc&) {
            sqlite3_finalize(s);
        }
    }
    // Before a statement runs inside a scope: a read joins (or opens) the scope's transaction. A
    // write is seen to when it runs (TakesOver).
    void Before(sqlite3_stmt* s) {
        if (!scopes || !s || readOpen || !sqlite3_get_autocommit(db) || !sqlite3_stmt_readonly(s)) return;
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
            readOpen = true;
            snapshot++;
            reads++;
        }
    }
    // Right before a statement runs: true when it is a write that has taken the scope's read
    // transaction over, and is to commit it at once (Finish); a write that could not has ended
    // that transaction and commits on its own.
    bool TakesOver(sqlite3_stmt* s) { return readOpen && !sqlite3_stmt_readonly(s) && Upgrade(); }
    // Inside a turn, before a write: the turn's write transaction is open, the scope's read
    // transaction taken over when it can be. False when none could begin (the write must not
    // run on its own: it would commit at once).
    bool JoinTurn() {
        if (turnWrites) {
            if (!sqlite3_get_autocommit(db)) return true;
            turnLost = true;  // SQLite ended it after a failed statement
        }
        if (readOpen && Upgrade()) {
            turnWrites = true;
            return true;
        }
        EndRead();
        if (!sqlite3_get_autocommit(db) || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        turnWrites = true;
        snapshot++;
        return true;
    }
    // The scope's read transaction becomes a write transaction, with the write lock held from
    // here on, so that what it read is what its writes build on. Ending it and beginning another
    // for the write instead costs a second round of locks. When another connection has written
    // since it began (or holds the write lock), the read transaction ends as before and false
    // tells the caller to begin its own.
    bool Upgrade() {
        if (!readOpen) return false;
        if (!upgrade &&
            sqlite3_prepare_v3(db, "DELETE FROM settings WHERE 0", -1, SQLITE_PREPARE_PERSISTENT, &upgrade, nullptr) !=
                SQLITE_OK) {
            sqlite3_finalize(upgrade);
            upgrade = nullptr;
        }
        const bool taken = upgrade && sqlite3_step(upgrade) == SQLITE_DONE;
        if (upgrade) sqlite3_reset(upgrade);
        if (!taken) {
            EndRead();
            return false;
        }
        readOpen = false;
        snapshot++;
        return true;
    }
    // Ends a transaction a write took over: committed when the write succeeded (a failed COMMIT
    // is reported as the write's failure), else rolled back.
    int Finish(int rc) {
        if (sqlite3_get_autocommit(db)) return rc;
        if (rc == SQLITE_DONE) {
            const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (committed == SQLITE_OK) return rc;
            rc = committed;
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    void EndRead() {
        if (!readOpen) return;
        // Should the commit be refused, the transaction stays and ends with the scope.
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            readOpen = false;
            snapshot++;
        }
    }
};

// The background copy of the write-ahead log into the database file. Left to SQLite, the commit
// that lets the log pass its limit copies the whole log then and there (every page written a
// second time, and the file synced) before the request that made it is answered: a large upload
// waited for twice its own writes. Here the store's connection only appends to the log, and its
// commit hook wakes this thread, which copies the log on a connection of its own while the store
// goes on. A commit is as safe as before: it is in the log, which the next open recovers.
struct CoreStore::Checkpointer {
    // Log pages after which a commit wakes the thread (SQLite's own limit), and after which the
    // committing connection copies the log itself, should the thread fall that far behind.
    static constexpr int kWakePages = 1000;
    static constexpr int kOwnCopyPages = 262144;
    // A log this long that the thread has copied all but at most kWakePages of is finished by
    // the committing connection, so that the log starts over at the next write: left to the
    // thread alone, a steady stream of commits stays ahead of its copies and the log never starts
    // over. A single large commit leaves more than that to copy and goes to the thread.
    static constexpr int kTailCopyPages = 2 * kWakePages;

    // The committing connection's side (the hook's, no lock): the log's length at the last
    // commit and the length at which the next commit wakes the thread. A log past the limit
    // wakes it once for every kWakePages it grew, not at every commit: each run syncs the file.
    int lastPages = 0;
    int nextWake = kWakePages;
    // Pages of the log the thread had copied when its last run ended (0 after a log restart).
    std::atomic<int> copiedPages{0};

    std::string path;
    sqlite3* db = nullptr;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool due = false;
    bool stop = false;
    // Wakes so far, and the latest wake that a run begun after it has answered by copying the
    // whole log (both under lock).
    int64_t wakes = 0;
    int64_t answered = 0;
    int64_t runs = 0;  // copies tried (tests)
    // Fork files that committed transactions stopped naming (under lock): removed once a run has
    // copied the whole log into the synced database file, so that no crash can bring back a row
    // that names a removed file.
    std::vector<std::string> doomed;

    ~Checkpointer() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
        if (db) sqlite3_close(db);
    }
    bool Start(const std::string& file) {
        path = file;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db, 5000);
        // A connection learns that the file keeps a log when it first reads it; until then a
        // checkpoint on it does nothing.
        if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        try {
            thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void Notify() {
        {
            std::lock_guard<std::mutex> g(lock);
            due = true;
            wakes++;
        }
        wake.notify_one();
    }
    void Run() {
        std::unique_lock<std::mutex> g(lock);
        // After a run that could not copy the whole log (a reader still on an older snapshot, or
        // another copy under way) the thread tries again by itself, at growing intervals: the
        // files waiting for it must not wait for a next commit that may never come.
        std::chrono::milliseconds retry{0};
        for (;;) {
            // Commits that leave the log below the limit wake nobody, as with SQLite's own copy.
            const auto ready = [this] { return due || stop; };
            if (retry.count() == 0) wake.wait(g, ready);
            else wake.wait_for(g, retry, ready);
            if (stop) return;
            due = false;
            runs++;
            const int64_t ticket = wakes;
            std::vector<std::string> files;
            files.swap(doomed);
            g.unlock();
            int logged = 0, copied = 0;
            int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
            const bool whole = rc == SQLITE_OK && logged >= 0 && copied == logged;
            if (rc == SQLITE_OK) copiedPages.store(copied, std::memory_order_relaxed);
            if (whole)
                for (const std::string& f : files) unlink(f.c_str());
            g.lock();
            if (whole) {
                answered = std::max(answered, ticket);
                retry = std::chrono::milliseconds(0);
            } else {
                doomed.insert(doomed.end(), files.begin(), files.end());  // at a later run
                retry = std::min(std::max(retry * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
            }
        }
    }
    // Files of committed transactions to remove after the next whole copy of the log.
    void Doom(std::vector<std::string>* files) {
        {
            std::lock_guard<std::mutex> g(lock);
            doomed.insert(doomed.end(), files->begin(), files->end());
            due = true;
            wakes++;
        }
        files->clear();
        wake.notify_one();
    }
    static int Hook(void* self, sqlite3* db, const char* name, int pages) {
        auto* c = static_cast<Checkpointer*>(self);
        if (pages < c->lastPages) {
            // The log started over.
            c->nextWake = kWakePages;
            c->copiedPages.store(0, std::memory_order_relaxed);
        }
        c->lastPages = pages;
        if (pages >= kOwnCopyPages ||
            (pages >= kTailCopyPages && pages - c->copiedPages.load(std::memory_order_relaxed) <= kWakePages)) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } else if (pages >= c->nextWake) {
            c->nextWake = pages + kWakePages;
            c->Notify();
        }
        return SQLITE_OK;
    }
};

namespace {

// Keeps an answer in a map of kept answers, which starts again past most entries (or when out of
// memory).
template <typename Key, typename Row>
void KeepBounded(std::unordered_map<Key, Row>* rows, const Key& key, const Row& row, size_t most) {
    try {
        if (rows->size() >= most) rows->clear();
        rows->emplace(key, row);
    } catch (const std::bad_alloc&) {
        rows->clear();
    }
}

struct Stmt {
    CoreStore::Statements* cache;
    sqlite3_stmt* s = nullptr;
    Stmt(CoreStore::Statements* c, const char* sql) : cache(c), s(c->Take(sql)) { c->Before(s); }
    ~Stmt() { cache->Give(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return s != nullptr; }
    Stmt& Int(int i, int64_t v) { sqlite3_bind_int64(s, i, v); return *this; }
    Stmt& Text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); return *this; }
    Stmt& Blob(int i, const std::string& v) { sqlite3_bind_blob(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); return *this; }
    int Step() {
        if (!s) return SQLITE_MISUSE;
        // A write of a turn joins the turn's transaction, which commits when the turn ends.
        if (cache->turn && !sqlite3_stmt_readonly(s)) return cache->JoinTurn() ? sqlite3_step(s) : SQLITE_BUSY;
        if (!cache->TakesOver(s)) return sqlite3_step(s);
        // A write in the scope's transaction: committed before the caller learns it succeeded.
        return cache->Finish(sqlite3_step(s));
    }
    int64_t ColInt(int i) { return sqlite3_column_int64(s, i); }
    std::string ColText(int i) {
        const void* p = sqlite3_column_blob(s, i);
        return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(s, i))) : std::string();
    }
};

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY COLLATE NOCASE, password TEXT NOT NULL,"
    " md5digest TEXT NOT NULL, desktop INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, pos INTEGER NOT NULL,"
    " type INTEGER NOT NULL, subtype INTEGER NOT NULL, name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent, pos, id);"
    "CREATE INDEX IF NOT EXISTS objects_parent_name ON objects(parent, name COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS fields(object INTEGER NOT NULL, field INTEGER NOT NULL, idx INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY(object, field, idx));"
    "CREATE INDEX IF NOT EXISTS fields_message_id ON fields(value) WHERE field=39 AND idx=-1;"
    "CREATE INDEX IF NOT EXISTS fields_client_id ON fields(value) WHERE field=8110 AND idx=-1;"
    "CREATE TABLE IF NOT EXISTS profile(user TEXT NOT NULL COLLATE NOCASE, field INTEGER NOT NULL,"
    " idx INTEGER NOT NULL, kind INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY(user, field, idx));"
    "CREATE TABLE IF NOT EXISTS admins(user TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS links(desktop INTEGER NOT NULL, name TEXT NOT NULL, object INTEGER NOT NULL,"
    " PRIMARY KEY(desktop, name));"
    "CREATE TABLE IF NOT EXISTS data(object INTEGER NOT NULL, kind INTEGER NOT NULL, bytes BLOB NOT NULL,"
    " PRIMARY KEY(object, kind));"
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS status(object INTEGER PRIMARY KEY, word INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS status_unread ON status(object) WHERE (word & 128) != 0;"
    "CREATE TABLE IF NOT EXISTS mailflags(object INTEGER PRIMARY KEY, word INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS recipients(object INTEGER NOT NULL, pos INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " address TEXT NOT NULL, PRIMARY KEY(object, pos));"
    "CREATE TABLE IF NOT EXISTS patterns(object INTEGER NOT NULL, kind INTEGER NOT NULL, size INTEGER NOT NULL,"
    " PRIMARY KEY(object, kind));"
    "CREATE TABLE IF NOT EXISTS acl(object INTEGER NOT NULL, user TEXT NOT NULL COLLATE NOCASE,"
    " rights INTEGER NOT NULL, PRIMARY KEY(object, user));"
    "CREATE TABLE IF NOT EXISTS upload_pieces(upload INTEGER NOT NULL, seq INTEGER NOT NULL, bytes BLOB NOT NULL,"
    " PRIMARY KEY(upload, seq));"
    "CREATE TABLE IF NOT EXISTS unfinished(object INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS awaiting_data(object INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS stamps(object INTEGER PRIMARY KEY, stamp INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history(object INTEGER NOT NULL, seq INTEGER NOT NULL, event INTEGER NOT NULL,"
    " time INTEGER NOT NULL, who TEXT NOT NULL, PRIMARY KEY(object, seq));"
    "CREATE TABLE IF NOT EXISTS removed(parent INTEGER NOT NULL, object INTEGER NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, subtype INTEGER NOT NULL, stamp INTEGER NOT NULL, fields BLOB NOT NULL,"
    " PRIMARY KEY(parent, object, name));";

// The bytes every object holds with everything below it, kept up to date by the store itself as
// streams, patterns and objects come, change, go and move: what a login reads as the user's quota
// usage is then one row, whatever the user's tree holds. A stream's bytes count for its object and
// each object above it; an object that goes (or moves) takes its tree's count from the objects it
// was below (and brings it to its new ones). The row of an object deleted keeps counting what is
// still below it, as the walk down from it would.
#define ZR_TREE_SIZE(r) "COALESCE(CASE WHEN " r ".file IS NULL THEN length(" r ".bytes) ELSE " r ".fsize END,0)"
#define ZR_ABOVE(start) \
    "(WITH RECURSIVE up(id) AS (SELECT " start " UNION SELECT o.parent FROM objects o JOIN up u ON o.id=u.id)" \
    " SELECT id FROM up)"
#define ZR_ADD(start, amount)                                                                        \
    "INSERT INTO tree_bytes(object,bytes) SELECT id," amount " FROM " ZR_ABOVE(start)                \
    " WHERE " amount "!=0 ON CONFLICT(object) DO UPDATE SET bytes=bytes+excluded.bytes;"
#define ZR_TAKE(start, amount) \
    "UPDATE tree_bytes SET bytes=bytes-(" amount ") WHERE " amount "!=0 AND object IN " ZR_ABOVE(start) ";"
const char kTreeBytesSchema[] =
    "CREATE TABLE IF NOT EXISTS tree_bytes(object INTEGER PRIMARY KEY, bytes INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_data_in AFTER INSERT ON data BEGIN "
    ZR_ADD("NEW.object", ZR_TREE_SIZE("NEW")) " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_data_out AFTER DELETE ON data BEGIN "
    ZR_TAKE("OLD.object", ZR_TREE_SIZE("OLD")) " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_data_change AFTER UPDATE ON data BEGIN "
    ZR_TAKE("OLD.object", ZR_TREE_SIZE("OLD")) ZR_ADD("NEW.object", ZR_TREE_SIZE("NEW")) " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_patterns_in AFTER INSERT ON patterns BEGIN "
    ZR_ADD("NEW.object", "COALESCE(NEW.size,0)") " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_patterns_out AFTER DELETE ON patterns BEGIN "
    ZR_TAKE("OLD.object", "COALESCE(OLD.size,0)") " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_patterns_change AFTER UPDATE ON patterns BEGIN "
    ZR_TAKE("OLD.object", "COALESCE(OLD.size,0)") ZR_ADD("NEW.object", "COALESCE(NEW.size,0)") " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_objects_in AFTER INSERT ON objects BEGIN "
    ZR_ADD("NEW.parent", "COALESCE((SELECT bytes FROM tree_bytes WHERE object=NEW.id),0)") " END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_objects_out AFTER DELETE ON objects BEGIN "
    ZR_TAKE("OLD.parent", "COALESCE((SELECT bytes FROM tree_bytes WHERE object=OLD.id),0)")
    " DELETE FROM tree_bytes WHERE object=OLD.id AND bytes=0; END;"
    "CREATE TRIGGER IF NOT EXISTS tree_bytes_objects_move AFTER UPDATE OF parent ON objects"
    " WHEN OLD.parent!=NEW.parent BEGIN "
    ZR_TAKE("OLD.parent", "COALESCE((SELECT bytes FROM tree_bytes WHERE object=NEW.id),0)")
    ZR_ADD("NEW.parent", "COALESCE((SELECT bytes FROM tree_bytes WHERE object=NEW.id),0)") " END;";
// A store made before the counts were kept: every stream's and pattern's bytes counted once for
// its object and each object above it.
const char kTreeBytesFill[] =
    "DELETE FROM tree_bytes;"
    "INSERT INTO tree_bytes(object,bytes)"
    " WITH RECURSIVE own(object,size) AS (SELECT object," ZR_TREE_SIZE("data") " FROM data"
    " UNION ALL SELECT object,COALESCE(size,0) FROM patterns),"
    " up(origin,id) AS (SELECT DISTINCT object,object FROM own"
    " UNION SELECT u.origin,o.parent FROM objects o JOIN up u ON o.id=u.id)"
    " SELECT up.id,SUM(own.size) FROM up JOIN own ON own.object=up.origin GROUP BY up.id HAVING SUM(own.size)!=0;";
#undef ZR_TAKE
#undef ZR_ADD
#undef ZR_ABOVE
#undef ZR_TREE_SIZE
// A seed counts its rows once at its end (kTreeBytesFill) instead of in a trigger at each of
// them: the triggers' walks up the tree were most of the time a large seed took (10,000 files of
// one folder, each a walk through a table of its own).
const char kTreeBytesTriggersDrop[] =
    "DROP TRIGGER IF EXISTS tree_bytes_data_in; DROP TRIGGER IF EXISTS tree_bytes_data_out;"
    "DROP TRIGGER IF EXISTS tree_bytes_data_change; DROP TRIGGER IF EXISTS tree_bytes_patterns_in;"
    "DROP TRIGGER IF EXISTS tree_bytes_patterns_out; DROP TRIGGER IF EXISTS tree_bytes_patterns_change;"
    "DROP TRIGGER IF EXISTS tree_bytes_objects_in; DROP TRIGGER IF EXISTS tree_bytes_objects_out;"
    "DROP TRIGGER IF EXISTS tree_bytes_objects_move;";

constexpr uint16_t kFolderObjectType = 2, kFileObjectType = 6;

// Object type words of the fixture.
int TypeNumber(const std::string& word) {
    static const struct { const char* name; int type; } kTypes[] = {
        {"DESKTOP", 0}, {"CONFERENCE", 1}, {"FOLDER", 2}, {"CONFITEM", 3}, {"MESSAGE", 4}, {"TEXT", 5},
        {"FILE", 6}, {"DIRLIST", 7}, {"USERLIST", 9}, {"FORM", 12}, {"CHAT", 14}, {"FORMDOC", 17}, {"USER", 21},
        {"DOCUMENT", 22},
        {"DIRSYNC", 33}, {"MAILBOX", 24}};
    for (auto& t : kTypes)
        if (word == t.name) return t.type;
    return -1;
}

std::string RestOfLine(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    size_t b = rest.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : rest.substr(b);
}

constexpr size_t kMaxSeedData = kCoreMaxFileBytes;
constexpr size_t kLazyPattern = 1u << 20;

std::string CoreLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A typed value of a fixture line: text, short, long or hex.
bool ParseFixtureValue(const std::string& kindWord, const std::string& v, CoreField* f) {
    f->value.clear();
    if (kindWord == "text") {
        f->kind = 0;
        f->value = v;
    } else if (kindWord == "short" || kindWord == "long") {
        long n = std::strtol(v.c_str(), nullptr, 10);
        f->kind = kindWord == "short" ? 7 : 14;
        int bytes = f->kind == 7 ? 2 : 4;
        for (int i = bytes - 1; i >= 0; i--) f->value += char((n >> (8 * i)) & 0xFF);
    } else if (kindWord == "hex") {
        f->kind = 122;
        f->value.assign(v.size() / 2, '\0');
        if (!ZPHexDecode(v.data(), v.size(), reinterpret_cast<uint8_t*>(f->value.data()))) return false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

CoreStore::CoreStore() : fStatements(std::make_unique<Statements>()) {}

CoreStore::~CoreStore() {
    if (fDb) KeepLogins();
    for (auto& [upload, file] : fUploadFiles) {
        close(file.fd);
        unlink(file.path.c_str());
    }
    // The thread's connection goes first: the store's, closed last, then copies what is left of
    // the log and removes it.
    if (fDb && fCheckpointer) sqlite3_wal_hook(fDb, nullptr, nullptr);
    std::vector<std::string> doomed;
    if (fCheckpointer) {
        std::lock_guard<std::mutex> g(fCheckpointer->lock);
        doomed.swap(fCheckpointer->doomed);
    }
    fCheckpointer.reset();
    fStatements.reset();
    // Files no longer named once the last copy of the log is in the database; should the close
    // fail, the next open's sweep removes them.
    if (fDb && sqlite3_close(fDb) == SQLITE_OK)
        for (const std::string& f : doomed) unlink(f.c_str());
}

CoreStore::RequestScope::RequestScope(CoreStore* store) : fStore(store) {
    fStore->fLock.lock();
    fStore->fStatements->scopes++;
}

CoreStore::RequestScope::~RequestScope() {
    if (--fStore->fStatements->scopes == 0) fStore->fStatements->EndRead();
    fStore->fLock.unlock();
}

int64_t CoreStore::ReadTransactions() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return fStatements->reads;
}

int64_t CoreStore::WriteCommits() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return fStatements->commits;
}

std::string CoreStore::LastStoreError() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (!fDb) return "no store";
    return std::string(sqlite3_errmsg(fDb)) + " (" + std::to_string(sqlite3_extended_errcode(fDb)) + ")";
}

CoreStore::TurnScope::TurnScope(CoreStore* store) : fStore(store) {
    fStore->fLock.lock();
    Statements& st = *fStore->fStatements;
    st.scopes++;
    // A turn inside another (or inside a transaction of a store call) is part of it.
    fOwn = !st.turn && (st.readOpen || sqlite3_get_autocommit(fStore->fDb));
    if (fOwn) {
        st.turn = true;
        st.turnWrites = false;
        st.turnLost = false;
        st.savepoints.clear();
    }
}

CoreStore::TurnScope::~TurnScope() {
    if (fOwn && !fEnded) End(false);
    Statements& st = *fStore->fStatements;
    if (--st.scopes == 0) st.EndRead();
    fStore->fLock.unlock();
}

bool CoreStore::TurnScope::Commit() {
    if (!fOwn) return true;
    if (fEnded) return fKept;
    return End(true);
}

bool CoreStore::TurnScope::End(bool keep) {
    Statements& st = *fStore->fStatements;
    sqlite3* db = fStore->fDb;
    fEnded = true;
    // A transaction SQLite ended along the way took the turn's writes with it.
    bool kept = keep && !st.turnLost && st.savepoints.empty() && !(st.turnWrites && sqlite3_get_autocommit(db));
    if (keep && !kept) fWhy = "its transaction was rolled back along the way";
    if (st.turnWrites && !sqlite3_get_autocommit(db)) {
        if (!kept || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            if (kept) fWhy = std::string(sqlite3_errmsg(db)) + " (" + std::to_string(sqlite3_extended_errcode(db)) + ")";
            kept = false;
            // A refused COMMIT may leave the transaction open; the rollback ends it.
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        st.snapshot++;
    }
    st.turn = false;
    st.turnWrites = false;
    st.turnLost = false;
    st.savepoints.clear();
    fKept = kept;
    return kept;
}

void CoreStore::RefuseTurnCommits(int count) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    fStatements->refuseTurnCommits = count;
}

// Inside a turn the store's own transactions are savepoints of the turn's: "BEGIN" opens one,
// "COMMIT" releases it into the turn, "ROLLBACK" takes back what was written since it opened.
bool CoreStore::ExecInTurn(const char* sql, std::string* error) {
    Statements& st = *fStatements;
    // A savepoint's mark is counted as the BEGIN a turn's write takes over was not: the group's
    // end is its one statement.
    auto run = [&](const std::string& text) {
        if (text.compare(0, 10, "SAVEPOINT ") != 0) st.run++;
        char* msg = nullptr;
        if (sqlite3_exec(fDb, text.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
        if (error) *error = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    };
    const std::string name = "turn" + std::to_string(st.savepoints.size());
    if (std::strcmp(sql, "BEGIN") == 0) {
        if (!st.JoinTurn()) {
            if (error) *error = "the turn's transaction cannot begin";
            return false;
        }
        st.savepoints.push_back({fPlacedByTransaction.size(), fDoomedByTransaction.size()});
        if (run("SAVEPOINT " + name)) return true;
        st.savepoints.pop_back();
        return false;
    }
    if (std::strcmp(sql, "COMMIT") == 0 || std::strcmp(sql, "ROLLBACK") == 0) {
        if (st.savepoints.empty()) return std::strcmp(sql, "ROLLBACK") == 0;
        const std::string top = "turn" + std::to_string(st.savepoints.size() - 1);
        if (sql[0] == 'C') {
            if (!run("RELEASE " + top)) return false;
            st.savepoints.pop_back();
            return true;
        }
        const Statements::Savepoint mark = st.savepoints.back();
        st.savepoints.pop_back();
        const bool undone = run("ROLLBACK TO " + top) && run("RELEASE " + top);
        // What the kept answers saw may be gone, as after a whole rollback; the files written
        // since the savepoint are no longer named, those doomed since are named again.
        ForgetTransactionAnswers();
        for (size_t i = std::min(mark.placed, fPlacedByTransaction.size()); i < fPlacedByTransaction.size(); i++)
            unlink(fPlacedByTransaction[i].c_str());
        fPlacedByTransaction.resize(std::min(mark.placed, fPlacedByTransaction.size()));
        fDoomedByTransaction.resize(std::min(mark.doomed, fDoomedByTransaction.size()));
        if (!undone) st.turnLost = true;  // the turn cannot say what stays
        return undone;
    }
    if (!st.JoinTurn()) {
        if (error) *error = "the turn's transaction cannot begin";
        return false;
    }
    return run(sql);
}

CoreStore::WriteGroup::WriteGroup(CoreStore* store) : fStore(store), fHold(store->fLock) {
    // Inside a turn every group is a savepoint of its own.
    fOwn = fStore->fStatements->turn || fStore->fStatements->readOpen || sqlite3_get_autocommit(fStore->fDb);
    fBegun = !fOwn || fStore->Exec("BEGIN", nullptr);
}

CoreStore::WriteGroup::~WriteGroup() {
    if (fOwn && fBegun) fStore->Exec("ROLLBACK", nullptr);
}

bool CoreStore::WriteGroup::Commit(bool ok) {
    if (!fBegun) return false;
    if (!fOwn) return ok;
    fBegun = false;
    if (ok && fStore->Exec("COMMIT", nullptr)) return true;
    fStore->Exec("ROLLBACK", nullptr);
    return false;
}

bool CoreStore::BackgroundCopyDue() {
    if (!fCheckpointer) return false;
    std::lock_guard<std::mutex> g(fCheckpointer->lock);
    return fCheckpointer->answered < fCheckpointer->wakes;
}

int64_t CoreStore::BackgroundCopyWakes() {
    if (!fCheckpointer) return 0;
    std::lock_guard<std::mutex> g(fCheckpointer->lock);
    return fCheckpointer->wakes;
}

int64_t CoreStore::BackgroundCopyRuns() {
    if (!fCheckpointer) return 0;
    std::lock_guard<std::mutex> g(fCheckpointer->lock);
    return fCheckpointer->runs;
}

int64_t CoreStore::StatementsPrepared() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return fStatements->prepared;
}

int64_t CoreStore::StatementsRun() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return fStatements->run;
}

int64_t CoreStore::StatementSteps() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return fStatements->steps;
}

bool CoreStore::Exec(const char* sql, std::string* error) {
    if (fStatements->turn) return ExecInTurn(sql, error);
    // A transaction begun inside a scope takes the scope's read transaction over when it can.
    if (std::strcmp(sql, "BEGIN") == 0 && fStatements->Upgrade()) return true;
    fStatements->EndRead();
    fStatements->run++;
    char* msg = nullptr;
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (error) *error = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    return false;
}

namespace {

// Creates the database file with mode 0600 before SQLite opens it (SQLite would make it 0644, and
// gives its journal files the mode of the database), and takes group and other rights away from
// the files of an older store. A file that cannot be made is left for SQLite to report.
void KeepStorePrivate(const std::string& path) {
    if (path.empty() || path[0] == ':' || path.compare(0, 5, "file:") == 0) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::string f = path + suffix;
        struct stat st;
        if (stat(f.c_str(), &st) == 0 && (st.st_mode & 077)) chmod(f.c_str(), st.st_mode & 0700);
    }
}

}  // namespace

namespace {

// Writes a public text (an authority's certificate) whole: a temporary file renamed over the name.
bool WritePublicFile(const std::string& path, const std::string& text) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

}  // namespace

bool CoreStore::Open(const std::string& path, const std::string& fixture, std::string* error) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    KeepStorePrivate(path);
    if (!path.empty() && path[0] != ':') {
        size_t slash = path.rfind('/');
        fFolder = slash == std::string::npos ? "." : path.substr(0, slash);
    }
    // Every use of the connection holds fLock: SQLite's own lock around each of its calls (a
    // step, each column read) would only take a second one.
    if (sqlite3_open_v2(path.c_str(), &fDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        if (error) *error = fDb ? sqlite3_errmsg(fDb) : "cannot open store";
        return false;
    }
    fStatements->db = fDb;
    sqlite3_update_hook(fDb, &CoreStore::UpdateHook, this);
    sqlite3_rollback_hook(fDb, &CoreStore::RollbackHook, this);
    sqlite3_commit_hook(
        fDb,
        [](void* statements) {
            auto* st = static_cast<Statements*>(statements);
            // A refused commit becomes a rollback, as one the disk cannot take.
            if (st->turn && st->refuseTurnCommits > 0) {
                st->refuseTurnCommits--;
                return 1;
            }
            st->commits++;
            return 0;
        },
        fStatements.get());
    sqlite3_busy_timeout(fDb, 5000);
    // The store's pages are read through a mapping: a large stream sent to a client then costs
    // no read call per page.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA mmap_size=268435456;"
              " PRAGMA journal_size_limit=67108864;", error) ||
        !Exec(kSchema, error))
        return false;
    // Stores made before fork files name no file in their rows: the columns are added (NULL).
    {
        Stmt cols(fStatements.get(), "SELECT COUNT(*) FROM pragma_table_info('data') WHERE name='file'");
        if (cols.Step() != SQLITE_ROW) {
            if (error) *error = sqlite3_errmsg(fDb);
            return false;
        }
        if (cols.ColInt(0) == 0 &&
            !Exec("ALTER TABLE data ADD COLUMN file TEXT; ALTER TABLE data ADD COLUMN fsize INTEGER;", error))
            return false;
    }
    // The kept tree counts (their triggers fire also for the row a REPLACE takes away).
    {
        bool counted = false;
        {
            Stmt had(fStatements.get(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tree_bytes'");
            if (had.Step() != SQLITE_ROW) {
                if (error) *error = sqlite3_errmsg(fDb);
                return false;
            }
            counted = had.ColInt(0) != 0;
        }
        if (!Exec("PRAGMA recursive_triggers=ON;", error) || !Exec(kTreeBytesSchema, error) ||
            (!counted && !Exec(kTreeBytesFill, error)))
            return false;
    }
    if (!fFolder.empty() && path.compare(0, 5, "file:") != 0) {
        // The log is copied into the file in the background (above); without the thread SQLite
        // keeps doing it itself.
        auto c = std::make_unique<Checkpointer>();
        if (c->Start(path)) {
            fCheckpointer = std::move(c);
            sqlite3_wal_hook(fDb, &CoreStore::WalHook, this);
        }
        // New fork files need the thread, which removes a replaced file once the change is safe
        // on disk; the files already there are read without it.
        fForkFolder = path + ".forks";
        if (mkdir(fForkFolder.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = "cannot make " + fForkFolder + ": " + std::strerror(errno);
            return false;
        }
        if (!SweepForkFolder(error)) return false;
    }
    // Pieces of uploads that never ended (the last run stopped during them) are nobody's.
    if (!Exec("DELETE FROM upload_pieces", error)) return false;
    // Messages whose writers were cut off by the end of the last run never become visible.
    if (DropUnfinished() < 0) {
        if (error) *error = "cannot remove unfinished messages: " + std::string(sqlite3_errmsg(fDb));
        return false;
    }
    // Nor do files made for an upload that never arrived.
    if (DropFilesAwaitingData() < 0) {
        if (error) *error = "cannot remove files made for uploads: " + std::string(sqlite3_errmsg(fDb));
        return false;
    }
    // The objects' modification dates, as the last run left them: a restart dates nothing anew.
    // Nor does it date a change before a removal it kept.
    {
        Stmt stamps(fStatements.get(), "SELECT object, stamp FROM stamps");
        while (stamps.Step() == SQLITE_ROW) {
            const uint32_t stamp = uint32_t(stamps.ColInt(1));
            fModStamps[stamps.ColInt(0)] = stamp;
            fLastChange = std::max(fLastChange, stamp);
        }
        Stmt removed(fStatements.get(), "SELECT COALESCE(MAX(stamp),0) FROM removed");
        if (removed.Step() == SQLITE_ROW) fLastChange = std::max(fLastChange, uint32_t(removed.ColInt(0)));
    }
    Stmt count(fStatements.get(), "SELECT COUNT(*) FROM users");
    int64_t users = count.Step() == SQLITE_ROW ? count.ColInt(0) : 0;
    if (users > 0 || fixture.empty()) return true;
    std::ifstream in(fixture);
    fSeedBase = std::filesystem::path(fixture).parent_path();
    if (!in) {
        if (error) *error = "cannot read fixture " + fixture;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return SeedText(text.str(), error, true) && DateSeededMessages(error);
}

// A message of the first seed that names its date (1004, seconds since 1970; not a calendar's
// entry) was last written then, as far as its readers can tell: its row is dated so (on the store's clock, since 1904)
// rather than by the seeding, as a message that arrived on that day would be. A later change
// dates it anew as any change does (the store's clock is past every such date).
bool CoreStore::DateSeededMessages(std::string* error) {
    constexpr uint32_t k1904To1970 = 2082844800u;
    constexpr int kMessage = 4;
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt dated(fStatements.get(), "SELECT f.object,f.value,o.parent FROM fields f JOIN objects o ON o.id=f.object"
                                  " WHERE o.type=? AND f.field=1004 AND f.idx=-1 AND length(f.value)=4");
    dated.Int(1, kMessage);
    std::vector<std::pair<int64_t, uint32_t>> dates;
    while (dated.Step() == SQLITE_ROW) {
        // A calendar's entry keeps its repeat end there: it is dated by the seeding.
        if (std::optional<CoreObject> parent = GetObject(dated.ColInt(2)); !parent || IsCalendarObject(*parent)) continue;
        const std::string v = dated.ColText(1);
        const uint32_t unixTime = uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 |
                                  uint32_t(uint8_t(v[2])) << 8 | uint8_t(v[3]);
        const uint64_t stamp = uint64_t(unixTime) + k1904To1970;
        // Only a date before the seeding: a message is never dated ahead of the store's clock.
        if (unixTime && stamp < fLastChange) dates.emplace_back(dated.ColInt(0), uint32_t(stamp));
    }
    if (!Exec("BEGIN", error)) return false;
    for (const auto& [object, stamp] : dates) {
        Stmt s(fStatements.get(), "UPDATE stamps SET stamp=? WHERE object=?");
        s.Int(1, stamp).Int(2, object);
        if (s.Step() != SQLITE_DONE) {
            if (error) *error = sqlite3_errmsg(fDb);
            Exec("ROLLBACK", nullptr);
            return false;
        }
        fModStamps[object] = stamp;
    }
    fNewestMember.clear();
    return Exec("COMMIT", error);
}

// Fixture lines (# starts a comment), one step each: a step reads the rest of its line and gives
// why it failed, or nothing.
//   user <name> <password> <desktop id>
//   object <id> <parent id> <TYPE> <name ...>
//   field <object id> <field id> <index> text|short|long|hex <value ...>
std::string CoreStore::SeedLineOfUser(const std::string&, std::istringstream& in) {
    std::string name, password;
    int64_t desktop = 0;
    // A name with spaces is written in double quotes.
    if (!(in >> std::quoted(name) >> password >> desktop)) return "user <name> <password> <desktop>";
    Stmt s(fStatements.get(), "INSERT INTO users VALUES(?,?,?,?)");
    s.Text(1, name).Text(2, password).Text(3, MakeMD5Digest(name, password)).Int(4, desktop);
    if (s.Step() != SQLITE_DONE) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfObject(const std::string&, std::istringstream& in) {
    int64_t id = 0, parent = 0;
    std::string typeWord;
    // TYPE or TYPE:subtype
    if (!(in >> id >> parent >> typeWord)) return "object <id> <parent> <TYPE> <name>";
    long subtype = 0;
    if (size_t colon = typeWord.find(':'); colon != std::string::npos) {
        char* end = nullptr;
        subtype = std::strtol(typeWord.c_str() + colon + 1, &end, 10);
        if (*end || subtype < 0 || subtype > 255) return "bad subtype in " + typeWord;
        typeWord.resize(colon);
    }
    if (TypeNumber(typeWord) < 0) return "unknown object type " + typeWord;
    return SeedObjectRow(id, parent, uint16_t(TypeNumber(typeWord)), uint16_t(subtype), RestOfLine(in)) ? std::string()
                                                                                                       : sqlite3_errmsg(fDb);
}

// A seeded object, last in its parent; seeded folders are dated by the seeding (a field line may
// date one otherwise).
bool CoreStore::SeedObjectRow(int64_t id, int64_t parent, uint16_t type, uint16_t subtype, const std::string& name) {
    Stmt pos(fStatements.get(), "SELECT COUNT(*) FROM objects WHERE parent=?");
    pos.Int(1, parent);
    int64_t p = pos.Step() == SQLITE_ROW ? pos.ColInt(0) : 0;
    Stmt s(fStatements.get(), "INSERT INTO objects VALUES(?,?,?,?,?,?)");
    s.Int(1, id).Int(2, parent).Int(3, p).Int(4, type).Int(5, subtype).Text(6, name);
    if (s.Step() != SQLITE_DONE) return false;
    ListingChanged(parent);
    ChildrenChanged(parent);
    return DateNewFolder(id, type, {});
}

// templates <folder> <first id> <directory>: the files of a directory on disk (relative to the
// fixture's own folder, or to the project's fixture folder), sorted by name, as FILE objects of the folder with their bytes as data
// fork, its folders as FOLDER objects holding theirs; ids from first id on, in that order. The
// web templates of the project come into the store this way, as they are when the store is made.
std::string CoreStore::SeedLineOfTemplates(const std::string&, std::istringstream& in) {
    namespace fs = std::filesystem;
    int64_t folder = 0, next = 0;
    if (!(in >> folder >> next) || folder <= 0 || next <= 0) return "templates <folder> <first id> <directory>";
    fs::path dir = RestOfLine(in);
    if (dir.empty()) return "templates <folder> <first id> <directory>";
    if (dir.is_relative()) {
        // A copy of a fixture written elsewhere (tests change a line or two of the demo's) still
        // finds the project's files: next to the copy first, then next to the project's fixtures.
        std::error_code ec;
        fs::path here = fSeedBase / dir;
        if (!fs::exists(here, ec) && fs::exists(fs::path(CORESRV_FIXTURE_DIR) / dir, ec))
            here = fs::path(CORESRV_FIXTURE_DIR) / dir;
        dir = here;
    }
    constexpr size_t kMaxEntries = 20000;  // a bound on what one line may bring in
    size_t made = 0;
    std::string why;
    std::function<bool(const fs::path&, int64_t)> walk = [&](const fs::path& from, int64_t parent) {
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
        if (ec) {
            why = "cannot read " + from.string() + ": " + ec.message();
            return false;
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const fs::directory_entry& e : entries) {
            const std::string name = e.path().filename().string();
            const bool isDir = e.is_directory(ec);
            if (!isDir && !e.is_regular_file(ec)) continue;
            if (++made > kMaxEntries || name.size() > 255) {
                why = "too many files or too long a name below " + dir.string();
                return false;
            }
            // A name the folder holds already (a second line laid over the first) keeps its
            // object and takes the new bytes.
            std::optional<int64_t> existing = FindChildByName(parent, name);
            const int64_t id = existing ? *existing : next++;
            if (!existing && !SeedObjectRow(id, parent, uint16_t(TypeNumber(isDir ? "FOLDER" : "FILE")), 0, name)) {
                why = sqlite3_errmsg(fDb);
                return false;
            }
            if (isDir) {
                if (!walk(e.path(), id)) return false;
                continue;
            }
            std::ifstream file(e.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            if (!file || bytes.str().size() > kMaxSeedData) {
                why = "cannot read " + e.path().string();
                return false;
            }
            if (!PutData(id, 12, bytes.str())) {
                why = sqlite3_errmsg(fDb);
                return false;
            }
        }
        return true;
    };
    walk(dir, folder);
    return why;
}

std::string CoreStore::SeedLineOfField(const std::string&, std::istringstream& in) {
    int64_t object = 0, id = 0, index = 0;
    std::string kindWord;
    if (!(in >> object >> id >> index >> kindWord)) return "field <object> <id> <index> <kind> <value>";
    CoreField f;
    f.id = uint16_t(id);
    f.index = int32_t(index);
    if (!ParseFixtureValue(kindWord, RestOfLine(in), &f))
        return kindWord == "hex" ? "bad hexadecimal value" : "unknown field kind " + kindWord;
    if (!PutField(object, f)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfProfile(const std::string&, std::istringstream& in) {
    std::string user, kindWord;
    int64_t id = 0, index = 0;
    if (!(in >> user >> id >> index >> kindWord)) return "profile <user> <id> <index> <kind> <value>";
    CoreField f;
    f.id = uint16_t(id);
    f.index = int32_t(index);
    if (!ParseFixtureValue(kindWord, RestOfLine(in), &f))
        return kindWord == "hex" ? "bad hexadecimal value" : "unknown field kind " + kindWord;
    Stmt st(fStatements.get(), "INSERT OR REPLACE INTO profile VALUES(?,?,?,?,?)");
    st.Text(1, user).Int(2, f.id).Int(3, f.index).Int(4, f.kind).Blob(5, f.value);
    if (st.Step() != SQLITE_DONE) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfCertificate(const std::string&, std::istringstream& in) {
    // certificate <id> <folder> <name> <common name>: a PEM document holding a fresh
    // certificate and its key, naming the authority document "ca.<name>" (id + 1) that
    // signed it.
    int64_t id = 0, folder = 0;
    std::string name;
    if (!(in >> id >> folder >> name)) return "certificate <id> <folder> <name> <common name>";
    if (name.find('/') != std::string::npos || name[0] == '.') return "bad certificate name " + name;
    // "... smime <address>..." after the common name: S/MIME certificates of those
    // addresses from the same authority, the documents "smime.<address>" (id + 2, ...).
    std::string cn = RestOfLine(in), caPem, pem;
    std::vector<std::string> addresses, smime;
    if (size_t at = (" " + cn + " ").find(" smime "); at != std::string::npos) {
        std::istringstream list(cn.substr(std::min(cn.size(), at + 6)));
        for (std::string a; list >> a;) addresses.push_back(a);
        cn = at == 0 ? std::string() : cn.substr(0, at - 1);
    }
    if (!CoreMakeCertificates(cn.empty() ? name : cn, &caPem, &pem, addresses, &smime) ||
        smime.size() != addresses.size())
        return "OpenSSL made no certificate";
    pem += "CACertificate: ca." + name + "\n";
    if (!fFolder.empty() && !WritePublicFile(fFolder + "/ca." + name + ".pem", caPem))
        return "cannot write " + fFolder + "/ca." + name + ".pem";
    std::vector<std::tuple<int64_t, std::string, std::string>> docs = {{id, name, pem}, {id + 1, "ca." + name, caPem}};
    for (size_t i = 0; i < smime.size(); i++)
        docs.emplace_back(id + 2 + int64_t(i), "smime." + addresses[i], smime[i] + "CACertificate: ca." + name + "\n");
    for (auto [oid, oname, body] : docs) {
        Stmt pos(fStatements.get(), "SELECT COUNT(*) FROM objects WHERE parent=?");
        pos.Int(1, folder);
        int64_t p = pos.Step() == SQLITE_ROW ? pos.ColInt(0) : 0;
        Stmt st(fStatements.get(), "INSERT INTO objects VALUES(?,?,?,22,0,?)");
        st.Int(1, oid).Int(2, folder).Int(3, p).Text(4, oname);
        ListingChanged(folder);
        const bool stored = st.Step() == SQLITE_DONE;
        ChildrenChanged(folder);
        if (!stored || !PutData(oid, 6, body)) return sqlite3_errmsg(fDb);
    }
    return {};
}

std::string CoreStore::SeedLineOfStatus(const std::string&, std::istringstream& in) {
    // status <object> <word>: the item's status word (0x8 draft, 0x10 deleted, 0x20 sent,
    // 0x40 flagged, 0x80 unread); decimal or 0x-hexadecimal.
    int64_t object = 0;
    std::string w;
    if (!(in >> object >> w)) return "status <object> <word>";
    char* end = nullptr;
    unsigned long v = std::strtoul(w.c_str(), &end, 0);
    if (*end || v > 0xFFFF) return "bad status word " + w;
    if (!SetStatus(object, uint16_t(v))) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfRecipient(const std::string&, std::istringstream& in) {
    // recipient <object> <kind> <address>: kinds 4 (to), 5 (copy), 14 (blind copy), 34
    // (an address-book list), in the order given.
    int64_t object = 0, kind = 0;
    if (!(in >> object >> kind)) return "recipient <object> <kind> <address>";
    std::string address = RestOfLine(in);
    if (address.empty() || address.size() > 255) return "recipient address missing or too long";
    if (!AddRecipient(object, uint16_t(kind), address)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfHistory(const std::string&, std::istringstream& in) {
    // history <object> <event> <time> <who>: an event of the item's delivery history (9
    // delivered, 22 delayed, ...) at a time in seconds since 1904, concerning a domain or an
    // address, in the order given.
    int64_t object = 0, event = 0, time = 0;
    if (!(in >> object >> event >> time)) return "history <object> <event> <time> <who>";
    std::string who = RestOfLine(in);
    if (who.empty() || who.size() > 23) return "history: who missing or longer than 23 bytes";
    if (event <= 0 || event > 0x7FFF || time < 0 || time > int64_t(UINT32_MAX)) return "bad history event or time";
    if (!GetObject(object)) return "history of object " + std::to_string(object) + ", which is not there";
    if (!AddHistory(object, CoreHistoryEntry{uint16_t(event), uint32_t(time), who})) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfAcl(const std::string&, std::istringstream& in) {
    // acl <object> <user> <rights>: an entry of the object's access-control list.
    int64_t object = 0;
    std::string user, w;
    if (!(in >> object >> std::quoted(user) >> w)) return "acl <object> <user> <rights>";
    if (!SetRights(object, user, uint32_t(std::strtoul(w.c_str(), nullptr, 0))))
        return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfAlias(const std::string&, std::istringstream& in) {
    // alias <user> <alias>: another name the directory knows the user by.
    std::string user, alias;
    if (!(in >> user >> alias)) return "alias <user> <alias>";
    if (!SetSetting("alias:" + CoreLower(alias), user)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfGuest(const std::string&, std::istringstream& in) {
    // guest <user>: the public account that guest logins (no user id, no password) use.
    std::string user;
    if (!(in >> user)) return "guest <user>";
    if (!SetSetting("guest", user)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfLogons(const std::string&, std::istringstream& in) {
    // logons open|closed [user]: whether the store takes logins at all, or (with a user)
    // whether that one account does.
    std::string w, user;
    if (!(in >> w) || (w != "open" && w != "closed")) return "logons open|closed [user]";
    in >> user;
    if (!SetSetting(user.empty() ? std::string("logons") : "logons:" + CoreLower(user), w))
        return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfDirsync(const std::string&, std::istringstream& in) {
    // dirsync <object> <domain>: the object's body becomes the directory as sync lines;
    // given after the users, aliases and client ids it describes.
    int64_t object = 0;
    std::string domain;
    if (!(in >> object >> domain)) return "dirsync <object> <domain>";
    if (!PutData(object, 6, DirSyncText(domain)) || !SetSetting("dirsync.object", std::to_string(object)) ||
        !SetSetting("dirsync.domain", domain))
        return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfDirline(const std::string&, std::istringstream& in) {
    // dirline <fields separated by |>: another line of the directory (an 'O' or 'S' site,
    // an 'R' user of another site, a 'C' conference, a '*' deleted entry).
    std::string spec;
    std::getline(in >> std::ws, spec);
    if (spec.empty() || !AddDirLine(spec)) return "dirline <kind>|<field>|...";
    return {};
}

std::string CoreStore::SeedLineOfExtmail(const std::string&, std::istringstream& in) {
    // extmail <user> <host|uid|password|address|type|icon|extra>: an external account of the
    // user (type 0 POP3, 1 IMAP, 2 HTTP), an 'M' line after the user's own.
    std::string user, spec;
    if (!(in >> user) || !std::getline(in >> std::ws, spec) || spec.empty()) return "extmail <user> <fields>";
    // A user may have several: each is a line of its own.
    std::string kept = Setting("extmail:" + user);
    if (!SetSetting("extmail:" + user, (kept.empty() ? "" : kept + "\n") + DirLineText(spec))) return sqlite3_errmsg(fDb);
    // A dir sync item seeded before this line is written anew.
    int64_t object = std::atoll(Setting("dirsync.object").c_str());
    if (object > 0 && !PutData(object, 6, DirSyncText(Setting("dirsync.domain")))) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfPackage(const std::string&, std::istringstream& in) {
    // package <user> <name> <version>: a session resource package listed at the user's
    // logins (system-profile field 7041).
    std::string user, name;
    uint32_t version = 0;
    if (!(in >> user >> name >> version) || name.size() > 63) return "package <user> <name> <version>";
    std::string key = "package:" + CoreLower(user);
    if (!SetSetting(key, Setting(key) + name + " " + std::to_string(version) + "\n"))
        return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfWindow(const std::string&, std::istringstream& in) {
    // window <container> <top> <left> <bottom> <right> <view word> <flag word>: the window
    // part of the container's information record in its open reply.
    int64_t object = 0;
    long v[6];
    if (!(in >> object >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5]))
        return "window <container> <top> <left> <bottom> <right> <view> <flags>";
    std::string value;
    for (long x : v) {
        if (x < -32768 || x > 65535) return "window value out of range";
        value += (value.empty() ? "" : " ") + std::to_string(x);
    }
    if (!SetSetting("window:" + std::to_string(object), value)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfLoginfo(const std::string&, std::istringstream& in) {
    // loginfo <user> <used seconds> <limit seconds> <automatic registration> <link version>
    std::string user;
    long used = 0, limit = 0, autoreg = 0, link = 0;
    if (!(in >> user >> used >> limit >> autoreg >> link) || used < 0 || autoreg < -32768 || autoreg > 32767 ||
        link < 0 || link > 65535)
        return "loginfo <user> <used> <limit> <autoreg> <link version>";
    if (!SetSetting("loginfo:" + CoreLower(user), std::to_string(used) + " " + std::to_string(limit) + " " +
                                                      std::to_string(autoreg) + " " + std::to_string(link)))
        return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfPrivileges(const std::string&, std::istringstream& in) {
    // privileges <user> <8 hex digits> <8 hex digits>: the two privilege sets of the login
    // reply as their four bytes each (privilege n: bit 7 - n mod 8 of byte n / 8).
    std::string user, first, second;
    CoreField a, b;
    if (!(in >> user >> first >> second) || !ParseFixtureValue("hex", first, &a) ||
        !ParseFixtureValue("hex", second, &b) || a.value.size() != 4 || b.value.size() != 4)
        return "privileges <user> <8 hex digits> <8 hex digits>";
    if (!SetSetting("privileges:" + CoreLower(user), first + " " + second)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedSessionLine(const std::string& word, std::istringstream& in) {
    // broadcast <user> <text>: a broadcast line sent after each login of the user;
    // unsolicited <user> <object>: the object opened for each login of the user (a
    // reminder, a chat invitation); notice <user> <kind> <name>: a change notice of a
    // container of that subtype.
    std::string user;
    if (!(in >> user)) return word + " <user> ...";
    std::string rest = RestOfLine(in);
    if (rest.empty() || rest.size() > 255 || rest.find('\n') != std::string::npos) return word + ": no value";
    std::string key = word + ":" + CoreLower(user);
    if (!SetSetting(key, Setting(key) + rest + "\n")) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfMessages(const std::string&, std::istringstream& in) {
    // messages <folder> <count> <first id>: count generated messages with the ids from
    // first id on, last in the folder (listings and benches of large folders).
    int64_t folder = 0, first = 0;
    long count = 0;
    if (!(in >> folder >> count >> first) || count < 0 || count > 100000 || first <= 0)
        return "messages <folder> <count> <first id>";
    if (!SeedMessages(folder, int(count), first)) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfRelay(const std::string&, std::istringstream& in) {
    // relay <user>: the user may relay mail through the gateway (the login reply says so).
    std::string user;
    if (!(in >> user)) return "relay <user>";
    if (!SetSetting("relay:" + CoreLower(user), "1")) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfGateway(const std::string&, std::istringstream& in) {
    std::string user;
    if (!(in >> user)) return "gateway <user>";
    if (!SetSetting("gateway:" + user, "1")) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfAdmin(const std::string&, std::istringstream& in) {
    std::string user;
    if (!(in >> user)) return "admin <user>";
    Stmt st(fStatements.get(), "INSERT OR REPLACE INTO admins VALUES(?)");
    st.Text(1, user);
    if (st.Step() != SQLITE_DONE) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfSite(const std::string&, std::istringstream& in) {
    int64_t id = 0;
    if (!(in >> id)) return "site <id> <name>";
    std::string name = RestOfLine(in);
    if (!SetSetting("site.id", std::to_string(id)) || !SetSetting("site.name", name))
        return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfLink(const std::string&, std::istringstream& in) {
    int64_t desktop = 0, object = 0;
    std::string name;
    if (!(in >> desktop >> name >> object)) return "link <desktop> <name> <object>";
    Stmt st(fStatements.get(), "INSERT OR REPLACE INTO links VALUES(?,?,?)");
    st.Int(1, desktop).Text(2, name).Int(3, object);
    if (st.Step() != SQLITE_DONE) return sqlite3_errmsg(fDb);
    return {};
}

std::string CoreStore::SeedLineOfData(const std::string&, std::istringstream& in) {
    int64_t object = 0, kind = 0;
    std::string form;
    if (!(in >> object >> kind >> form)) return "data <object> <kind> text|hex|pattern <value>";
    std::string v = RestOfLine(in), bytes;
    if (form == "text") {
        // "\n" stands for a line end, so that bodies of several lines fit on one fixture line,
        // and "\t" for a tab (the columns of tab-separated documents).
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == 'n' || v[i + 1] == 't')) {
                bytes += v[i + 1] == 'n' ? "\r\n" : "\t";
                i++;
            } else {
                bytes += v[i];
            }
        }
    } else if (form == "hex") {
        CoreField f;
        if (!ParseFixtureValue("hex", v, &f)) return "bad hex data";
        bytes = f.value;
    } else if (form == "pattern") {
        // pattern <count> [lazy]: count bytes whose value is their offset modulo 251; "lazy"
        // keeps a smaller one as its size too (the store stays small).
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        const bool lazy = end && std::string(end) == " lazy";
        if (n < 0 || size_t(n) > kMaxSeedData) return "pattern size out of range";
        if (size_t(n) > kLazyPattern || (lazy && n > 0)) {
            // A large pattern is kept as its size and made when read, so that a seed with
            // big files stays quick to load (tests seed a fresh store each time).
            Stmt st(fStatements.get(), "INSERT OR REPLACE INTO patterns VALUES(?,?,?)");
            st.Int(1, object).Int(2, kind).Int(3, n);
            if (!DoomForkFiles(object, kind)) return sqlite3_errmsg(fDb);
            Stmt drop(fStatements.get(), "DELETE FROM data WHERE object=? AND kind=?");
            drop.Int(1, object).Int(2, kind);
            if (st.Step() != SQLITE_DONE || drop.Step() != SQLITE_DONE) return sqlite3_errmsg(fDb);
            if (kind == 12 && !StampFileDate(object)) return sqlite3_errmsg(fDb);
            return {};
        }
        bytes.resize(size_t(n));
        for (long i = 0; i < n; i++) bytes[size_t(i)] = char(i % 251);
    } else {
        return "unknown data form " + form;
    }
    if (!PutData(object, uint16_t(kind), bytes)) return sqlite3_errmsg(fDb);
    return {};
}

bool CoreStore::Seed(const std::string& fixtureText, std::string* error) { return SeedText(fixtureText, error, false); }

bool CoreStore::SeedText(const std::string& fixtureText, std::string* error, bool countAtEnd) {
    using Step = std::string (CoreStore::*)(const std::string&, std::istringstream&);
    static const std::unordered_map<std::string, Step> kSteps = {
        {"user", &CoreStore::SeedLineOfUser},
        {"object", &CoreStore::SeedLineOfObject},
        {"templates", &CoreStore::SeedLineOfTemplates},
        {"field", &CoreStore::SeedLineOfField},
        {"profile", &CoreStore::SeedLineOfProfile},
        {"certificate", &CoreStore::SeedLineOfCertificate},
        {"status", &CoreStore::SeedLineOfStatus},
        {"recipient", &CoreStore::SeedLineOfRecipient},
        {"history", &CoreStore::SeedLineOfHistory},
        {"acl", &CoreStore::SeedLineOfAcl},
        {"alias", &CoreStore::SeedLineOfAlias},
        {"guest", &CoreStore::SeedLineOfGuest},
        {"logons", &CoreStore::SeedLineOfLogons},
        {"dirsync", &CoreStore::SeedLineOfDirsync},
        {"dirline", &CoreStore::SeedLineOfDirline},
        {"extmail", &CoreStore::SeedLineOfExtmail},
        {"package", &CoreStore::SeedLineOfPackage},
        {"window", &CoreStore::SeedLineOfWindow},
        {"loginfo", &CoreStore::SeedLineOfLoginfo},
        {"privileges", &CoreStore::SeedLineOfPrivileges},
        {"broadcast", &CoreStore::SeedSessionLine},
        {"unsolicited", &CoreStore::SeedSessionLine},
        {"notice", &CoreStore::SeedSessionLine},
        {"messages", &CoreStore::SeedLineOfMessages},
        {"files", &CoreStore::SeedLineOfFiles},
        {"rights", &CoreStore::SeedLineOfRights},
        {"versions", &CoreStore::SeedLineOfVersions},
        {"pushkey", &CoreStore::SeedLineOfPushkey},
        {"relay", &CoreStore::SeedLineOfRelay},
        {"gateway", &CoreStore::SeedLineOfGateway},
        {"admin", &CoreStore::SeedLineOfAdmin},
        {"site", &CoreStore::SeedLineOfSite},
        {"link", &CoreStore::SeedLineOfLink},
        {"data", &CoreStore::SeedLineOfData},
    };
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (!Exec("BEGIN", error)) return false;
    if (countAtEnd && !Exec(kTreeBytesTriggersDrop, error)) {
        Exec("ROLLBACK", nullptr);
        return false;
    }
    std::istringstream lines(fixtureText);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        if (error) *error = "fixture line " + std::to_string(lineNo) + ": " + why;
        Exec("ROLLBACK", nullptr);
        return false;
    };
    while (std::getline(lines, line)) {
        lineNo++;
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word[0] == '#') continue;
        auto step = kSteps.find(word);
        if (step == kSteps.end()) return fail("unknown line kind " + word);
        if (std::string why = (this->*step->second)(word, in); !why.empty()) return fail(why);
    }
    // What the seed wrote is dated once, by the seeding, however often each object was written.
    fLastChange = Now();
    for (auto& entry : fModStamps) entry.second = fLastChange;
    fNewestMember.clear();
    fSyncOrder.clear();
    Stmt stamps(fStatements.get(), "UPDATE stamps SET stamp=?");
    stamps.Int(1, fLastChange);
    if (stamps.Step() != SQLITE_DONE) return fail(sqlite3_errmsg(fDb));
    std::string why;
    if (countAtEnd && (!Exec(kTreeBytesFill, &why) || !Exec(kTreeBytesSchema, &why))) return fail(why);
    if (!Exec("COMMIT", error)) return false;
    // The statements kept for reuse were made for the schema before the triggers were dropped
    // and made again: run as they are, each would first be refused and made anew.
    if (countAtEnd) fStatements->ForgetFree();
    return true;
}

uint16_t CoreStore::Status(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT word FROM status WHERE object=?");
    s.Int(1, object);
    return s.Step() == SQLITE_ROW ? uint16_t(s.ColInt(0)) : 0;
}

bool CoreStore::AnyChildDeleted(int64_t container) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT 1 FROM objects o JOIN status s ON s.object=o.id WHERE o.parent=? AND (s.word & 16) != 0 LIMIT 1");
    s.Int(1, container);
    return s.Step() == SQLITE_ROW;
}

bool CoreStore::SetStatus(int64_t object, uint16_t word) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // Reading or flagging a message leaves its date alone: the row shows the new status word
    // itself, and the message's text (dated by its row) stays the same.
    // A kept unread count of the object's container follows the change of its unread bit.
    int64_t parent = 0;
    bool wasUnread = false;
    if (!fUnreadCounts.empty()) {
        Stmt p(fStatements.get(), "SELECT parent FROM objects WHERE id=?");
        p.Int(1, object);
        if (p.Step() == SQLITE_ROW && fUnreadCounts.count(parent = p.ColInt(0))) wasUnread = (Status(object) & 0x80) != 0;
        else parent = 0;
    }
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO status VALUES(?,?)");
    s.Int(1, object).Int(2, word);
    const bool done = s.ok() && s.Step() == SQLITE_DONE;
    // A rollback during the write (a failed one, or a statement refused and run again) has
    // dropped the kept counts.
    if (auto it = fUnreadCounts.find(parent); parent && it != fUnreadCounts.end()) {
        if (!done) fUnreadCounts.erase(it);
        else it->second += int((word & 0x80) != 0) - int(wasUnread);
    }
    return done;
}

uint16_t CoreStore::MailFlags(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT word FROM mailflags WHERE object=?");
    s.Int(1, object);
    return s.Step() == SQLITE_ROW ? uint16_t(s.ColInt(0)) : 0;
}

bool CoreStore::SetMailFlags(int64_t object, uint16_t word) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO mailflags VALUES(?,?)");
    s.Int(1, object).Int(2, word);
    return s.ok() && s.Step() == SQLITE_DONE;
}

bool CoreStore::HasUnreadChild(int64_t parent) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (auto it = fUnreadCounts.find(parent); it != fUnreadCounts.end()) return it->second > 0;
    // Counted once over the container's own children; SetStatus keeps the count from then on.
    Stmt s(fStatements.get(), "SELECT COUNT(*) FROM objects AS o JOIN status AS s ON s.object = o.id"
                              " WHERE o.parent = ? AND (s.word & 128) != 0");
    s.Int(1, parent);
    if (s.Step() != SQLITE_ROW) return false;
    const int64_t n = s.ColInt(0);
    try {
        if (fUnreadCounts.size() >= kRowFieldsKept) fUnreadCounts.clear();
        fUnreadCounts[parent] = n;
    } catch (const std::bad_alloc&) {
        fUnreadCounts.clear();
    }
    return n > 0;
}

std::vector<CoreRecipient> CoreStore::Recipients(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreRecipient> out;
    Stmt s(fStatements.get(), "SELECT kind,address FROM recipients WHERE object=? ORDER BY pos");
    s.Int(1, object);
    while (s.Step() == SQLITE_ROW) out.push_back(CoreRecipient{uint16_t(s.ColInt(0)), s.ColText(1)});
    return out;
}

bool CoreStore::AddRecipient(int64_t object, uint16_t kind, const std::string& address) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // After the last one kept (a removed recipient leaves a gap in the numbers).
    Stmt s(fStatements.get(),
           "INSERT INTO recipients VALUES(?,(SELECT COALESCE(MAX(pos)+1,0) FROM recipients WHERE object=?),?,?)");
    s.Int(1, object).Int(2, object).Int(3, kind).Text(4, address);
    return s.ok() && s.Step() == SQLITE_DONE;
}

bool CoreStore::RemoveRecipient(int64_t object, uint16_t kind, int32_t number) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (number < 0) return false;
    Stmt s(fStatements.get(),
           "DELETE FROM recipients WHERE object=? AND pos=(SELECT pos FROM recipients WHERE object=? AND kind=?"
           " ORDER BY pos LIMIT 1 OFFSET ?)");
    s.Int(1, object).Int(2, object).Int(3, kind).Int(4, number);
    return s.ok() && s.Step() == SQLITE_DONE && sqlite3_changes(fDb) > 0;
}

std::vector<CoreUser> CoreStore::Users() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreUser> out;
    Stmt s(fStatements.get(), "SELECT name,'',md5digest,desktop FROM users ORDER BY name COLLATE NOCASE");
    while (s.Step() == SQLITE_ROW) out.push_back(CoreUser{s.ColText(0), s.ColText(1), s.ColText(2), s.ColInt(3)});
    return out;
}

std::vector<std::string> CoreStore::Aliases(const std::string& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<std::string> out;
    // The aliases are the settings "alias:<lower-case alias>" (AliasOwner): a range of the keys'
    // index (';' follows ':'), where LIKE would read every setting of the store.
    Stmt s(fStatements.get(),
           "SELECT substr(key,7) FROM settings WHERE key >= 'alias:' AND key < 'alias;' AND value=? COLLATE NOCASE"
           " ORDER BY key");
    s.Text(1, user);
    while (s.Step() == SQLITE_ROW) out.push_back(s.ColText(0));
    return out;
}

std::vector<std::pair<std::string, uint32_t>> CoreStore::Rights(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<std::pair<std::string, uint32_t>> out;
    Stmt s(fStatements.get(), "SELECT user,rights FROM acl WHERE object=? ORDER BY user COLLATE NOCASE");
    s.Int(1, object);
    while (s.Step() == SQLITE_ROW) out.emplace_back(s.ColText(0), uint32_t(s.ColInt(1)));
    return out;
}

bool CoreStore::SetRights(int64_t object, const std::string& user, uint32_t rights) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    Touch(object);
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO acl VALUES(?,?,?)");
    s.Int(1, object).Text(2, user).Int(3, rights);
    return writes.Commit(s.ok() && s.Step() == SQLITE_DONE);
}

std::vector<CoreHistoryEntry> CoreStore::History(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreHistoryEntry> out;
    Stmt s(fStatements.get(), "SELECT event,time,who FROM history WHERE object=? ORDER BY seq");
    s.Int(1, object);
    while (s.Step() == SQLITE_ROW) out.push_back(CoreHistoryEntry{uint16_t(s.ColInt(0)), uint32_t(s.ColInt(1)), s.ColText(2)});
    return out;
}

bool CoreStore::AddHistory(int64_t object, const CoreHistoryEntry& entry) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(),
           "INSERT INTO history SELECT ?, COALESCE(MAX(seq),0)+1, ?, ?, ? FROM history WHERE object=?");
    s.Int(1, object).Int(2, entry.event).Int(3, entry.time).Text(4, entry.who).Int(5, object);
    return s.ok() && s.Step() == SQLITE_DONE;
}

bool CoreStore::RemoveRights(int64_t object, const std::string& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    Touch(object);
    Stmt s(fStatements.get(), "DELETE FROM acl WHERE object=? AND user=?");
    s.Int(1, object).Text(2, user);
    return writes.Commit(s.ok() && s.Step() == SQLITE_DONE);
}

std::optional<int64_t> CoreStore::GenerateDirectory(int count) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (count < 0 || !Exec("BEGIN", nullptr)) return std::nullopt;
    bool ok = true;
    for (int i = 0; ok && i < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "member%05d", i + 1);
        // Directory entries only: an empty password locks the account.
        Stmt u(fStatements.get(), "INSERT INTO users VALUES(?,'','',0)");
        u.Text(1, name);
        Stmt p(fStatements.get(), "INSERT OR REPLACE INTO profile VALUES(?,7006,-1,14,?)");
        uint32_t cid = uint32_t(20000 + i);
        std::string v{char(cid >> 24), char(cid >> 16), char(cid >> 8), char(cid)};
        p.Text(1, name).Blob(2, v);
        ok = u.Step() == SQLITE_DONE && p.Step() == SQLITE_DONE;
    }
    if (!ok || !Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return std::nullopt;
    }
    return count;
}

uint64_t CoreStore::UsageBytes(int64_t top) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // Every login of a user with a quota asks this twice (the system profile and the session's
    // profile object): one kept row, whatever the tree below holds.
    Stmt s(fStatements.get(), "SELECT bytes FROM tree_bytes WHERE object=?");
    s.Int(1, top);
    return s.Step() == SQLITE_ROW ? uint64_t(std::max<int64_t>(s.ColInt(0), 0)) : 0;
}

uint64_t CoreStore::CountUsageBytes(int64_t top) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(),
           "WITH RECURSIVE tree(id) AS (SELECT ? UNION SELECT o.id FROM objects o JOIN tree t ON o.parent=t.id)"
           " SELECT COALESCE((SELECT SUM(CASE WHEN file IS NULL THEN length(bytes) ELSE fsize END) FROM data"
           " WHERE object IN tree),0)"
           " + COALESCE((SELECT SUM(size) FROM patterns WHERE object IN tree),0)");
    s.Int(1, top);
    return s.Step() == SQLITE_ROW ? uint64_t(s.ColInt(0)) : 0;
}

void CoreStore::UpdateHook(void* self, int, const char*, const char* table, long long row) {
    if (!table) return;
    auto* store = static_cast<CoreStore*>(self);
    const bool objects = std::strcmp(table, "objects") == 0;
    if (objects) store->fObjectRows.erase(row);  // the table's row id is the object's id
    if (objects) {
    } else if (std::strcmp(table, "settings") == 0 && !store->fSettingWrite)
        store->fSettings.clear();
    else if (std::strcmp(table, "users") == 0)
        store->fUserRows.clear();
    else if (std::strcmp(table, "profile") == 0)
        store->ProfilesChanged();
    else if (std::strcmp(table, "links") == 0)
        store->fTypedFolders.clear();
}

std::string CoreStore::AliasOwner(const std::string& alias) { return Setting("alias:" + CoreLower(alias)); }

std::string CoreStore::LocalUserOf(const std::string& address) {
    const size_t at = address.rfind('@');
    const std::string domain = Setting("dirsync.domain");
    if (at == std::string::npos || at == 0 || domain.empty() || CoreLower(address.substr(at + 1)) != CoreLower(domain))
        return std::string();
    const std::string local = address.substr(0, at);
    if (std::string owner = AliasOwner(local); !owner.empty()) return owner;
    for (const CoreUser& u : Users())
        if (CoreLower(u.name) == CoreLower(local)) return u.name;
    return std::string();
}

std::optional<int64_t> CoreStore::GenerateMailbox(const std::string& user, int count) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreUser> u = FindUser(user);
    if (!u) return std::nullopt;
    return GenerateMailboxIn(u->desktop, count);
}

std::optional<int64_t> CoreStore::GenerateMailboxIn(int64_t parent, int count) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (count < 0 || !GetObject(parent) || !Exec("BEGIN", nullptr)) return std::nullopt;
    std::optional<int64_t> folder = InsertObject(parent, 2, 0, "Generated");
    static const char* const kFrom[] = {"alice", "bob", "carol", "demo"};
    for (int i = 0; folder && i < count; i++) {
        std::string subject = "Generated message " + std::to_string(i + 1);
        std::optional<int64_t> m = InsertObject(*folder, 4, 0, subject);
        CoreField subj{1001, -1, 0, subject}, from{1002, -1, 0, kFrom[i % 4]}, date{1004, -1, 14, ""};
        uint32_t when = 1700000000u + uint32_t(i) * 3600u;
        for (int b = 3; b >= 0; b--) date.value += char((when >> (8 * b)) & 0xFF);
        // The thread id: 8 bytes, the thread number in the low half.
        CoreField thread{38, -1, 122, std::string(4, '\0')};
        uint32_t number = uint32_t(i % 997) + 1;
        for (int b = 3; b >= 0; b--) thread.value += char((number >> (8 * b)) & 0xFF);
        if (!m || !PutField(*m, subj) || !PutField(*m, from) || !PutField(*m, date) || !PutField(*m, thread) ||
            !PutData(*m, 6, "Body of generated message " + std::to_string(i + 1) + ".\r\n") ||
            !AddRecipient(*m, 4, "demo") || (i % 3 == 0 && !SetStatus(*m, 0x80)))
            folder.reset();
    }
    if (!folder || !Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return std::nullopt;
    }
    return folder;
}

// Generated messages for listings of large folders: subjects and senders that vary, a date an
// hour apart, threads of ten messages (38: the thread number in the low half), a body whose length
// varies, every third unread and every seventh flagged, form 0.
bool CoreStore::SeedMessages(int64_t folder, int count, int64_t first) {
    static const char* const kFrom[] = {"alice", "bob", "carol", "dave"};
    Stmt pos(fStatements.get(), "SELECT COALESCE(MAX(pos),-1)+1 FROM objects WHERE parent=?");
    pos.Int(1, folder);
    if (pos.Step() != SQLITE_ROW) return false;
    const int64_t at = pos.ColInt(0);
    auto be32 = [](uint32_t v) {
        std::string out;
        for (int b = 3; b >= 0; b--) out += char((v >> (8 * b)) & 0xFF);
        return out;
    };
    for (int i = 0; i < count; i++) {
        const int n = i + 1;
        const std::string subject = "Bench message " + std::to_string(n) + " of thread " + std::to_string(i / 10 + 1);
        Stmt s(fStatements.get(), "INSERT INTO objects VALUES(?,?,?,?,?,?)");
        s.Int(1, first + i).Int(2, folder).Int(3, at + i).Int(4, 4).Int(5, 0).Text(6, subject);
        if (s.Step() != SQLITE_DONE || !NoteChild(folder, first + i)) return false;
        const int64_t m = first + i;
        if (!PutField(m, CoreField{1001, -1, 0, subject}) || !PutField(m, CoreField{1002, -1, 0, kFrom[i % 4]}) ||
            !PutField(m, CoreField{1004, -1, 14, be32(1767225600u + uint32_t(i) * 3600u)}) ||
            !PutField(m, CoreField{38, -1, 122, std::string(4, '\0') + be32(uint32_t(i / 10 + 1))}) ||
            !PutData(m, 6, "Body of bench message " + std::to_string(n) + ".\r\n" + std::string(size_t(i % 50) * 4, 'x')) ||
            !AddRecipient(m, 4, "demo"))
            return false;
        const uint16_t status = uint16_t((i % 3 == 0 ? 0x80 : 0) | (i % 7 == 0 ? 0x40 : 0));
        if (status && !SetStatus(m, status)) return false;
    }
    ListingChanged(folder);
    return true;
}

// count files named "<prefix>NNNNN.txt" (numbered from 1, five digits) with the ids from first
// on, last in the folder, each with a data fork of size pattern bytes (none for 0): a folder of
// thousands of files seeded in one pass, without a count of the folder per row.
bool CoreStore::SeedFiles(int64_t folder, int count, int64_t first, const std::string& prefix, size_t size) {
    Stmt pos(fStatements.get(), "SELECT COALESCE(MAX(pos),-1)+1 FROM objects WHERE parent=?");
    pos.Int(1, folder);
    if (pos.Step() != SQLITE_ROW) return false;
    const int64_t at = pos.ColInt(0);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = char(i % 251);
    for (int i = 0; i < count; i++) {
        char number[16];
        std::snprintf(number, sizeof number, "%05d", i + 1);
        Stmt s(fStatements.get(), "INSERT INTO objects VALUES(?,?,?,?,?,?)");
        s.Int(1, first + i).Int(2, folder).Int(3, at + i).Int(4, 6).Int(5, 0).Text(6, prefix + number + ".txt");
        if (s.Step() != SQLITE_DONE) return false;
        if (size && !PutData(first + i, 12, bytes)) return false;
    }
    // The folder's next child number once, past the last file.
    if (count > 0 && !NoteChild(folder, first + count - 1)) return false;
    ListingChanged(folder);
    ChildrenChanged(folder);
    return true;
}

std::string CoreStore::MakeMD5Digest(const std::string& user, const std::string& password) {
    return CoreMD5Hex(user + CoreUpper(password));
}

// GetObject's and FindUser's kept rows are read and used inside a request scope's read
// transaction. They stay from one transaction to the next, as the kept children, fields and
// settings do: this store's connection is the only one that writes rows, and its writes drop
// the rows they touch (the update hook), a rollback all of them. Outside a scope's read
// transaction each read goes to the file.
// Inside a turn's write transaction too: every write of it passes the update hook, and a rollback
// (whole or to a savepoint) forgets the kept rows.
bool CoreStore::SnapshotRowsUsable() { return fStatements->readOpen || (fStatements->turn && fStatements->turnWrites); }

template <typename Key, typename Row>
void CoreStore::KeepSnapshotRow(std::unordered_map<Key, Row>* rows, const Key& key, const Row& row) {
    if (SnapshotRowsUsable()) KeepBounded(rows, key, row, kRowFieldsKept);
}

std::optional<CoreUser> CoreStore::FindUser(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (SnapshotRowsUsable())
        if (auto it = fUserRows.find(name); it != fUserRows.end()) return it->second;
    Stmt s(fStatements.get(), "SELECT name,password,md5digest,desktop FROM users WHERE name=?");
    s.Text(1, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    CoreUser u{s.ColText(0), s.ColText(1), s.ColText(2), s.ColInt(3)};
    KeepSnapshotRow(&fUserRows, name, u);
    return u;
}

bool CoreStore::SetPassword(const std::string& user, const std::string& password) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::string digest = MakeMD5Digest(user, password);
    Stmt s(fStatements.get(), "UPDATE users SET password=?,md5digest=? WHERE name=?");
    s.Text(1, password).Text(2, digest).Text(3, user);
    const bool done = s.Step() == SQLITE_DONE && sqlite3_changes(fDb) == 1;
    OPENSSL_cleanse(digest.data(), digest.size());
    return done;
}

std::optional<CoreObject> CoreStore::GetObject(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (SnapshotRowsUsable())
        if (auto it = fObjectRows.find(id); it != fObjectRows.end()) return it->second;
    Stmt s(fStatements.get(), "SELECT id,parent,type,subtype,name FROM objects WHERE id=?");
    s.Int(1, id);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    CoreObject o{s.ColInt(0), s.ColInt(1), uint16_t(s.ColInt(2)), uint16_t(s.ColInt(3)), s.ColText(4)};
    KeepSnapshotRow(&fObjectRows, id, o);
    return o;
}

std::vector<CoreObject> CoreStore::Children(int64_t parent) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (auto it = fChildren.find(parent); it != fChildren.end()) return it->second;
    std::vector<CoreObject> out;
    Stmt s(fStatements.get(), "SELECT id,parent,type,subtype,name FROM objects WHERE parent=? ORDER BY pos,id");
    s.Int(1, parent);
    int step = SQLITE_ROW;
    while ((step = s.Step()) == SQLITE_ROW)
        out.push_back(CoreObject{s.ColInt(0), s.ColInt(1), uint16_t(s.ColInt(2)), uint16_t(s.ColInt(3)), s.ColText(4)});
    // Only a finished read is kept (a step that failed may have cut the answer short).
    if (step != SQLITE_DONE) return out;
    try {
        if (fChildrenRows + out.size() > kChildrenRowsKept || fChildren.size() >= kChildrenRowsKept) AllChildrenChanged();
        fChildren.emplace(parent, out);
        fChildrenRows += out.size();
    } catch (const std::bad_alloc&) {
        AllChildrenChanged();
    }
    return out;
}

std::vector<CoreObject> CoreStore::ObjectsOfType(uint16_t type, uint16_t subtype) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreObject> out;
    Stmt s(fStatements.get(), "SELECT id,parent,type,subtype,name FROM objects WHERE type=? AND subtype=? ORDER BY id");
    s.Int(1, type).Int(2, subtype);
    while (s.Step() == SQLITE_ROW)
        out.push_back(CoreObject{s.ColInt(0), s.ColInt(1), uint16_t(s.ColInt(2)), uint16_t(s.ColInt(3)), s.ColText(4)});
    return out;
}

uint64_t CoreStore::ListingStamp(int64_t parent) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    auto it = fListingStamps.find(parent);
    return it == fListingStamps.end() ? 0 : it->second;
}

void CoreStore::ListingChanged(int64_t parent) { fListingStamps[parent] = ++fListingClock; }

std::optional<int64_t> CoreStore::FindChildByName(int64_t parent, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // The entries of that name whatever its case come from the index of names (named, as the
    // folder order's index would spare the sort but read the whole folder); the exact one of them
    // is taken.
    Stmt s(fStatements.get(),
           "SELECT id FROM objects INDEXED BY objects_parent_name WHERE parent=? AND name=? COLLATE NOCASE AND name=?"
           " ORDER BY pos,id LIMIT 1");
    s.Int(1, parent).Text(2, name).Text(3, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return s.ColInt(0);
}

std::optional<int64_t> CoreStore::FindChildByNameNoCase(int64_t parent, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT id FROM objects INDEXED BY objects_parent_name WHERE parent=? AND name=? COLLATE NOCASE"
                                       " ORDER BY pos,id LIMIT 1");
    s.Int(1, parent).Text(2, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return s.ColInt(0);
}

namespace {
// The rows (field, idx, kind, value) of a prepared query as fields.
std::vector<CoreField> FieldRows(Stmt& s) {
    std::vector<CoreField> out;
    while (s.Step() == SQLITE_ROW)
        out.push_back(CoreField{uint16_t(s.ColInt(0)), int32_t(s.ColInt(1)), uint16_t(s.ColInt(2)), s.ColText(3)});
    return out;
}
}  // namespace

std::vector<CoreField> CoreStore::Fields(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT field,idx,kind,value FROM fields WHERE object=? ORDER BY field,idx");
    s.Int(1, object);
    return FieldRows(s);
}

std::vector<CoreField> CoreStore::RowFields(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (auto it = fRowFields.find(object); it != fRowFields.end()) return it->second;
    // The stored resource names of calendar and contact clients come as fields of the entry's
    // form (index 0): the row carries them as the entry's own when it has none of its own.
    Stmt s(fStatements.get(), "SELECT field,idx,kind,value FROM fields WHERE object=? AND (idx=-1 OR (idx=0 AND field IN (1105,1165)))"
                " AND field IN (5,38,39,51,1001,1002,1004,1105,1165,7019,7020,8012,8016,8063,8088,8089,8098,8110,8121,8129,8200,8310,8318)"
                " ORDER BY field,idx");
    s.Int(1, object);
    std::vector<CoreField> out;
    int step = SQLITE_ROW;
    while ((step = s.Step()) == SQLITE_ROW) {
        const uint16_t id = uint16_t(s.ColInt(0));
        if (s.ColInt(1) == 0 && !out.empty() && out.back().id == id) continue;
        out.push_back(CoreField{id, -1, uint16_t(s.ColInt(2)), s.ColText(3)});
    }
    if (step != SQLITE_DONE) return out;  // not kept: the read may have been cut short
    try {
        if (fRowFields.size() >= kRowFieldsKept) fRowFields.clear();
        fRowFields.emplace(object, out);
    } catch (const std::bad_alloc&) {
        fRowFields.clear();  // read again next time
    }
    return out;
}

// What one part of an item adds to its size: its bytes, except the forks of what is attached to
// it (12, 13), which mail carries in base64 lines of 76 characters.
#define kItemPartBytes "CASE WHEN own OR kind NOT IN (12,13) THEN n ELSE (n+2)/3*4+((n+2)/3*4+75)/76*2 END"

std::vector<CoreStore::ChildRow> CoreStore::ChildRows(int64_t parent, const std::vector<int64_t>& ids) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<ChildRow> out;
    out.reserve(ids.size());
    for (int64_t id : ids) out.push_back(ChildRow{id, 0, RowFields(id)});
    std::sort(out.begin(), out.end(), [](const ChildRow& a, const ChildRow& b) { return a.id < b.id; });
    // The status words and sizes of most of a folder's rows in one pass over the folder; of a few
    // rows (a search's answer in a long folder), one by one.
    if (ids.size() * 4 < Children(parent).size()) {
        for (ChildRow& row : out) {
            row.status = Status(row.id);
            row.bytes = ItemBytes(row.id);
        }
        return out;
    }
    auto rowOf = [&out](int64_t id) -> ChildRow* {
        auto it = std::lower_bound(out.begin(), out.end(), id, [](const ChildRow& r, int64_t v) { return r.id < v; });
        return it != out.end() && it->id == id ? &*it : nullptr;
    };
    Stmt sizes(fStatements.get(),
               "WITH RECURSIVE tree(top,id) AS (SELECT id,id FROM objects WHERE parent=?1"
               " UNION SELECT t.top,o.id FROM tree t JOIN objects o ON o.parent=t.id),"
               " parts(top,own,kind,n) AS ("
               "SELECT t.top,t.id=t.top,d.kind,CASE WHEN d.file IS NULL THEN length(d.bytes) ELSE d.fsize END"
               " FROM tree t JOIN data d ON d.object=t.id"
               " UNION ALL SELECT t.top,t.id=t.top,p.kind,p.size FROM tree t JOIN patterns p ON p.object=t.id"
               " UNION ALL SELECT t.top,1,0,length(f.value) FROM tree t JOIN fields f ON f.object=t.id"
               " AND f.field IN (8014,8015) AND f.idx=-1)"
               " SELECT top,SUM(" kItemPartBytes ") FROM parts GROUP BY top");
    sizes.Int(1, parent);
    while (sizes.Step() == SQLITE_ROW)
        if (ChildRow* row = rowOf(sizes.ColInt(0))) row->bytes = uint64_t(sizes.ColInt(1));
    Stmt s(fStatements.get(), "SELECT s.object,s.word FROM objects AS o JOIN status AS s ON s.object=o.id"
                              " WHERE o.parent=?");
    s.Int(1, parent);
    while (s.Step() == SQLITE_ROW) {
        const int64_t id = s.ColInt(0);
        auto it = std::lower_bound(out.begin(), out.end(), id, [](const ChildRow& r, int64_t v) { return r.id < v; });
        if (it != out.end() && it->id == id) it->status = uint16_t(s.ColInt(1));
    }
    return out;
}

std::optional<CoreField> CoreStore::GetField(int64_t object, uint16_t id, int32_t index) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT field,idx,kind,value FROM fields WHERE object=? AND field=? AND idx=?");
    s.Int(1, object).Int(2, id).Int(3, index);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return CoreField{uint16_t(s.ColInt(0)), int32_t(s.ColInt(1)), uint16_t(s.ColInt(2)), s.ColText(3)};
}

// The store's clock: seconds since 1904-01-01, the clock of list items' dates.
uint32_t CoreStore::Now() {
    constexpr uint64_t k1904To1970 = 2082844800;
    return uint32_t(uint64_t(std::time(nullptr)) + k1904To1970);
}

// A change falls after every login before it and gives its object a date it did not have, even
// when the same second saw a login or an earlier change of that object: a client tells changed
// objects by their dates and new ones by comparing them with a login time.
// Within a calendar or an address book no change is dated before an earlier change of another
// member: a client that asks for the changes since the latest date it saw (a sync token) misses
// none, also when an item changed several times in one second was dated ahead of the clock.
uint8_t CoreStore::SyncOrderOf(int64_t container) {
    auto it = fSyncOrder.find(container);
    if (it != fSyncOrder.end()) return it->second;
    std::optional<CoreObject> o = GetObject(container);
    uint8_t order = kSyncOrderNone;
    if (o && (IsCalendarObject(*o) || (IsContainer(o->type) && (o->subtype == 7 || o->subtype == 10))))
        order = kSyncOrderAll;
    else if (o && o->type == kFolderObjectType)
        order = kSyncOrderFiles;
    return fSyncOrder[container] = order;
}

bool CoreStore::KeepsSyncOrder(int64_t container) { return SyncOrderOf(container) == kSyncOrderAll; }

bool CoreStore::OrdersChangeOf(int64_t parent, int64_t id) {
    const uint8_t order = SyncOrderOf(parent);
    if (order != kSyncOrderFiles) return order == kSyncOrderAll;
    std::optional<CoreObject> o = GetObject(id);
    return o && (o->type == kFileObjectType || o->type == kFolderObjectType);
}

int64_t CoreStore::ParentOf(int64_t id) {
    auto it = fParentOf.find(id);
    if (it != fParentOf.end()) return it->second;
    Stmt p(fStatements.get(), "SELECT parent FROM objects WHERE id=?");
    p.Int(1, id);
    const int64_t parent = p.Step() == SQLITE_ROW ? p.ColInt(0) : -1;
    if (parent > 0) fParentOf[id] = parent;
    return parent;
}

uint32_t& CoreStore::NewestMember(int64_t parent) {
    auto it = fNewestMember.find(parent);
    if (it != fNewestMember.end()) return it->second;
    uint32_t newest = 0;
    Stmt s(fStatements.get(), "SELECT id FROM objects WHERE parent=?");
    s.Int(1, parent);
    while (s.Step() == SQLITE_ROW) {
        auto m = fModStamps.find(s.ColInt(0));
        if (m != fModStamps.end()) newest = std::max(newest, m->second);
    }
    Stmt r(fStatements.get(), "SELECT COALESCE(MAX(stamp),0) FROM removed WHERE parent=?");
    r.Int(1, parent);
    if (r.Step() == SQLITE_ROW) newest = std::max(newest, uint32_t(r.ColInt(0)));
    return fNewestMember[parent] = newest;
}

void CoreStore::Touch(int64_t id) {
    const int64_t parent = ParentOf(id);
    uint32_t& stamp = fModStamps[id];
    stamp = std::max({Now(), fLastLogin + 1, stamp + 1});
    if (parent > 0 && OrdersChangeOf(parent, id)) {
        uint32_t& newest = NewestMember(parent);
        stamp = std::max(stamp, newest);
        newest = stamp;
    } else if (auto it = parent > 0 ? fNewestMember.find(parent) : fNewestMember.end(); it != fNewestMember.end()) {
        // A member dated in no order still counts for those that are.
        it->second = std::max(it->second, stamp);
    }
    fLastChange = std::max(fLastChange, stamp);
    // Kept in the store too: a message keeps its date across a restart.
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO stamps VALUES(?,?)");
    s.Int(1, id).Int(2, stamp);
    s.Step();
}

uint32_t CoreStore::RecordLogin(const std::string& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    uint32_t previous = NoteLogin(user);
    KeepLogins();
    return previous;
}

uint32_t CoreStore::NoteLogin(const std::string& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::string key = "login.last:";
    for (char c : user) key += char(std::tolower(static_cast<unsigned char>(c)));
    auto pending = fPendingLogins.find(key);
    uint32_t previous = pending != fPendingLogins.end() ? pending->second
                                                       : uint32_t(std::strtoul(Setting(key).c_str(), nullptr, 10));
    // A login falls after every change before it (also those of before a restart's login).
    fLastLogin = std::max({Now(), fLastChange + 1, fLastLogin, previous});
    try {
        fPendingLogins[key] = fLastLogin;
    } catch (const std::bad_alloc&) {
        SetSetting(key, std::to_string(fLastLogin));
    }
    return previous;
}

void CoreStore::KeepLogins() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (fPendingLogins.empty()) return;
    std::map<std::string, uint32_t> pending;
    pending.swap(fPendingLogins);
    // The logins of a turn are written together (one commit, not one each).
    WriteGroup writes(this);
    bool ok = writes.begun();
    for (const auto& [key, when] : pending) ok = SetSetting(key, std::to_string(when)) && ok;
    if (!writes.Commit(ok)) {
        // Written one by one instead: a login time is not lost for a refused group.
        for (const auto& [key, when] : pending) SetSetting(key, std::to_string(when));
    }
}

uint32_t CoreStore::ModStamp(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    auto it = fModStamps.find(id);
    return it == fModStamps.end() ? 0 : it->second;
}

uint32_t CoreStore::RowDate(const CoreObject& o, const std::vector<CoreField>& rowFields) {
    constexpr uint16_t kFileInfo = 43, kArrivalDate = 8016;
    auto be32 = [](const char* p) {
        return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
    };
    uint32_t stamp = ModStamp(o.id);
    if (o.type == kFileObjectType)
        if (std::optional<std::string> info = Data(o.id, kFileInfo); info && info->size() == 16)
            if (uint32_t modified = be32(info->data() + 12)) stamp = modified;
    for (const CoreField& f : rowFields)
        if (f.id == kArrivalDate && f.value.size() == 4) stamp = be32(f.value.data());
    return stamp;
}

bool CoreStore::PutField(int64_t object, const CoreField& f) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    // A reader's note of the octets its text of the message comes to describes the message as
    // it is: it does not date the message anew (the note names the date it was taken at).
    if (f.id != kMessageOctetsField) Touch(object);
    RowFieldsChanged(object);
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO fields VALUES(?,?,?,?,?)");
    s.Int(1, object).Int(2, f.id).Int(3, f.index).Int(4, f.kind).Blob(5, f.value);
    return writes.Commit(s.ok() && s.Step() == SQLITE_DONE);
}

bool CoreStore::PutFields(int64_t object, const std::vector<CoreField>& fields) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    RowFieldsChanged(object);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    bool ok = true;
    for (const CoreField& f : fields) {
        Stmt s(fStatements.get(), "INSERT OR REPLACE INTO fields VALUES(?,?,?,?,?)");
        s.Int(1, object).Int(2, f.id).Int(3, f.index).Int(4, f.kind).Blob(5, f.value);
        if (!s.ok() || s.Step() != SQLITE_DONE) {
            ok = false;
            break;
        }
    }
    if (ok) Touch(object);
    return writes.Commit(ok);
}

bool CoreStore::RemoveField(int64_t object, uint16_t id, int32_t index) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    Touch(object);
    RowFieldsChanged(object);
    Stmt s(fStatements.get(), "DELETE FROM fields WHERE object=? AND field=? AND idx=?");
    s.Int(1, object).Int(2, id).Int(3, index);
    return writes.Commit(s.ok() && s.Step() == SQLITE_DONE);
}

std::vector<std::pair<std::string, uint32_t>> CoreStore::Packages(const std::string& user) {
    std::vector<std::pair<std::string, uint32_t>> out;
    std::istringstream list(Setting("package:" + CoreLower(user)));
    std::string name;
    uint32_t version = 0;
    while (list >> name >> version) out.emplace_back(name, version);
    return out;
}

std::vector<CoreField> CoreStore::Profile(const std::string& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    const std::string key = CoreLower(user);
    if (auto kept = fProfiles.find(key); kept != fProfiles.end()) return kept->second;
    Stmt s(fStatements.get(), "SELECT field,idx,kind,value FROM profile WHERE user=? ORDER BY field,idx");
    s.Text(1, user);
    std::vector<CoreField> rows = FieldRows(s);
    KeepBounded(&fProfiles, key, rows, kRowFieldsKept);
    return rows;
}

bool CoreStore::IsAdmin(const std::string& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT 1 FROM admins WHERE user=?");
    s.Text(1, user);
    return s.Step() == SQLITE_ROW;
}

std::string CoreStore::Setting(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // A login time noted but not yet written is the setting's value already.
    if (!fPendingLogins.empty())
        if (auto p = fPendingLogins.find(key); p != fPendingLogins.end()) return std::to_string(p->second);
    // A login asks for a dozen settings, a directory search for several: kept between requests.
    if (auto kept = fSettings.find(key); kept != fSettings.end()) return kept->second;
    Stmt s(fStatements.get(), "SELECT value FROM settings WHERE key=?");
    s.Text(1, key);
    const int step = s.Step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) return std::string();  // not kept: asked again
    std::string value = step == SQLITE_ROW ? s.ColText(0) : std::string();
    try {
        if (fSettings.size() >= kSettingsKept) fSettings.clear();
        fSettings[key] = value;
    } catch (const std::bad_alloc&) {
        fSettings.clear();
    }
    return value;
}

std::string CoreStore::GatewayAccount() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT substr(key,9) FROM settings WHERE key LIKE 'gateway:%' AND value='1' ORDER BY key");
    return s.Step() == SQLITE_ROW ? s.ColText(0) : std::string();
}

bool CoreStore::HoldUntil(int64_t id, uint32_t until) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    HeldUntil(id);  // reads the holds once
    if (!SetSetting("hold:" + std::to_string(id), std::to_string(until))) return false;
    fHolds[id] = until;
    if (std::optional<CoreObject> o = GetObject(id)) ListingChanged(o->parent);
    return true;
}

int CoreStore::ClearDeliveryFlags() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    const std::string account = GatewayAccount();
    std::optional<CoreUser> u = account.empty() ? std::nullopt : FindUser(account);
    std::optional<int64_t> box = u ? Mailbox(*u) : std::nullopt;
    if (!box) return 0;
    int cleared = 0;
    for (const CoreObject& k : Children(*box)) {
        const uint16_t status = Status(k.id);
        if ((status & 0x04) && SetStatus(k.id, uint16_t(status & ~0x04))) cleared++;
    }
    return cleared;
}

uint32_t CoreStore::HeldUntil(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (!fHoldsRead) {
        Stmt s(fStatements.get(), "SELECT substr(key,6),value FROM settings WHERE key LIKE 'hold:%'");
        while (s.Step() == SQLITE_ROW)
            fHolds[std::atoll(s.ColText(0).c_str())] = uint32_t(std::strtoul(s.ColText(1).c_str(), nullptr, 10));
        fHoldsRead = true;
    }
    auto it = fHolds.find(id);
    return it == fHolds.end() ? 0 : it->second;
}

uint32_t CoreStore::NextHoldEnd() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    HeldUntil(0);  // reads the holds once
    uint32_t next = UINT32_MAX;
    for (const auto& [id, until] : fHolds) next = std::min(next, until);
    return next;
}

std::vector<int64_t> CoreStore::EndHolds(uint32_t now) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    HeldUntil(0);
    std::vector<int64_t> ended;
    for (auto it = fHolds.begin(); it != fHolds.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        const int64_t id = it->first;
        Stmt s(fStatements.get(), "DELETE FROM settings WHERE key=?");
        s.Text(1, "hold:" + std::to_string(id));
        fSettingWrite = true;
        const bool ok = s.ok() && s.Step() == SQLITE_DONE;
        fSettingWrite = false;
        fSettings.erase("hold:" + std::to_string(id));
        // A hold the store cannot drop ends all the same: it has passed, and the listings leave
        // out only entries held into the future.
        (void)ok;
        it = fHolds.erase(it);
        if (std::optional<CoreObject> o = GetObject(id)) {
            ListingChanged(o->parent);
            ended.push_back(id);
        }
    }
    return ended;
}

bool CoreStore::SetSetting(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO settings VALUES(?,?)");
    s.Text(1, key).Text(2, value);
    fSettingWrite = true;
    const bool ok = s.ok() && s.Step() == SQLITE_DONE;
    fSettingWrite = false;
    fSettings.erase(key);
    if (ok) {
        try {
            if (fSettings.size() >= kSettingsKept) fSettings.clear();
            fSettings[key] = value;
        } catch (const std::bad_alloc&) {
            fSettings.clear();
        }
    }
    return ok;
}

std::optional<int64_t> CoreStore::Link(int64_t desktop, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "SELECT object FROM links WHERE desktop=? AND name=?");
    s.Int(1, desktop).Text(2, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return s.ColInt(0);
}

std::vector<int64_t> CoreStore::TypedFolders(int64_t desktop) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (auto kept = fTypedFolders.find(desktop); kept != fTypedFolders.end()) return kept->second;
    std::vector<int64_t> out;
    Stmt s(fStatements.get(), "SELECT object FROM links WHERE desktop=? AND name LIKE 'folder:%'");
    s.Int(1, desktop);
    while (s.Step() == SQLITE_ROW) out.push_back(s.ColInt(0));
    KeepBounded(&fTypedFolders, desktop, out, kRowFieldsKept);
    return out;
}

std::string CoreStore::NumberedMessageId(uint32_t site, int64_t object) {
    const uint32_t low = uint32_t(object);
    return std::string{char(site >> 24), char(site >> 16), char(site >> 8), char(site),
                       char(low >> 24),  char(low >> 16),  char(low >> 8),  char(low)};
}

std::string CoreStore::MessageId(int64_t object) {
    if (std::optional<CoreField> stored = GetField(object, 39, -1); stored && stored->value.size() == 8)
        return stored->value;
    return NumberedMessageId(uint32_t(std::strtoul(Setting("site.id").c_str(), nullptr, 10)), object);
}

std::vector<int64_t> CoreStore::CopiesOf(const std::string& messageId) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<int64_t> out;
    Stmt s(fStatements.get(), "SELECT object FROM fields WHERE field=39 AND idx=-1 AND value=? ORDER BY object");
    s.Blob(1, messageId);
    while (s.Step() == SQLITE_ROW) out.push_back(s.ColInt(0));
    return out;
}

std::vector<int64_t> CoreStore::ObjectsOfClientId(uint32_t clientId) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<int64_t> out;
    Stmt s(fStatements.get(), "SELECT object FROM fields WHERE field=8110 AND idx=-1 AND value=? ORDER BY object");
    s.Blob(1, std::string{char(clientId >> 24), char(clientId >> 16), char(clientId >> 8), char(clientId)});
    while (s.Step() == SQLITE_ROW) out.push_back(s.ColInt(0));
    return out;
}

bool CoreStore::PutProfileField(const std::string& user, const CoreField& f) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO profile VALUES(?,?,?,?,?)");
    s.Text(1, user).Int(2, f.id).Int(3, f.index).Int(4, f.kind).Blob(5, f.value);
    return s.ok() && s.Step() == SQLITE_DONE;
}

std::set<uint16_t> CoreStore::DataKinds(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::set<uint16_t> kinds;
    Stmt s(fStatements.get(), "SELECT kind FROM data WHERE object=?1 UNION SELECT kind FROM patterns WHERE object=?1");
    s.Int(1, object);
    while (s.Step() == SQLITE_ROW) kinds.insert(uint16_t(s.ColInt(0)));
    return kinds;
}

std::optional<std::string> CoreStore::Data(int64_t object, uint16_t kind) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (ForkFile(object, kind)) return DataSlice(object, kind, 0, UINT64_MAX, nullptr);
    Stmt s(fStatements.get(), "SELECT bytes FROM data WHERE object=? AND kind=?");
    s.Int(1, object).Int(2, kind);
    if (s.Step() == SQLITE_ROW) return s.ColText(0);
    Stmt p(fStatements.get(), "SELECT size FROM patterns WHERE object=? AND kind=?");
    p.Int(1, object).Int(2, kind);
    if (p.Step() != SQLITE_ROW) return std::nullopt;
    std::string bytes(size_t(p.ColInt(0)), '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char(i % 251);
    return bytes;
}

std::optional<std::string> CoreStore::DataSlice(int64_t object, uint16_t kind, uint64_t from, uint64_t to,
                                                uint64_t* total) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    uint64_t size = 0;
    if (std::optional<std::pair<std::string, uint64_t>> file = ForkFile(object, kind)) {
        size = file->second;
        if (total) *total = size;
        to = std::min(to, size);
        from = std::min(from, to);
        std::string bytes(size_t(to - from), '\0');
        if (bytes.empty()) return bytes;
        int fd = open(ForkPath(file->first).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        close(fd);
        if (done != bytes.size()) return std::nullopt;
        return bytes;
    }
    Stmt s(fStatements.get(), "SELECT length(bytes), rowid FROM data WHERE object=? AND kind=?");
    s.Int(1, object).Int(2, kind);
    bool stored = s.Step() == SQLITE_ROW;
    int64_t row = 0;
    if (stored) {
        size = uint64_t(s.ColInt(0));
        row = s.ColInt(1);
    } else {
        Stmt p(fStatements.get(), "SELECT size FROM patterns WHERE object=? AND kind=?");
        p.Int(1, object).Int(2, kind);
        if (p.Step() != SQLITE_ROW) return std::nullopt;
        size = uint64_t(p.ColInt(0));
    }
    if (total) *total = size;
    to = std::min(to, size);
    from = std::min(from, to);
    std::string bytes;
    if (stored) {
        // Incremental blob I/O reads only the slice's pages; substr() would load the whole value
        // for every slice, which makes sending a large fork quadratic.
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(fDb, "main", "data", "bytes", row, 0, &blob) == SQLITE_OK) {
            bytes.resize(size_t(to - from));
            if (!bytes.empty() && sqlite3_blob_read(blob, bytes.data(), int(bytes.size()), int(from)) != SQLITE_OK)
                bytes.clear();
        }
        sqlite3_blob_close(blob);
    } else {
        bytes.resize(size_t(to - from));
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((from + i) % 251);
    }
    return bytes;
}

std::unique_ptr<CoreStore::ForkCursor> CoreStore::OpenFork(int64_t object, uint16_t kind) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    uint64_t size = 0;
    if (!DataSlice(object, kind, 0, 0, &size)) return nullptr;
    std::unique_ptr<ForkCursor> c(new ForkCursor(this, object, kind));
    c->fSize = size;
    c->Reopen();  // no handle for a generated pattern
    return c;
}

// Opens the handle on the stream's current row; false (no handle) when there is none or it no
// longer has the size being read.
bool CoreStore::ForkCursor::Reopen() {
    sqlite3* db = fStore->fDb;
    if (fBlob) sqlite3_blob_close(fBlob);
    fBlob = nullptr;
    if (fFd >= 0) close(fFd);
    fFd = -1;
    fFile.clear();
    fSeenChanges = fStore->fForkChanges;
    if (std::optional<std::pair<std::string, uint64_t>> file = fStore->ForkFile(fObject, fKind)) {
        if (file->second != fSize) return false;
        fFd = open(fStore->ForkPath(file->first).c_str(), O_RDONLY | O_CLOEXEC);
        if (fFd < 0) return false;
        fFile = file->first;
        return true;
    }
    Stmt s(fStore->fStatements.get(), "SELECT rowid FROM data WHERE object=? AND kind=?");
    s.Int(1, fObject).Int(2, fKind);
    if (s.Step() != SQLITE_ROW) return false;
    int64_t row = s.ColInt(0);
    if (sqlite3_blob_open(db, "main", "data", "bytes", row, 0, &fBlob) != SQLITE_OK ||
        uint64_t(sqlite3_blob_bytes(fBlob)) != fSize) {
        sqlite3_blob_close(fBlob);
        fBlob = nullptr;
        return false;
    }
    return true;
}

CoreStore::ForkCursor::~ForkCursor() {
    std::lock_guard<std::recursive_mutex> g(fStore->fLock);
    if (fBlob) sqlite3_blob_close(fBlob);
    if (fFd >= 0) close(fFd);
}

std::optional<std::string> CoreStore::ForkCursor::Read(uint64_t from, uint64_t to) {
    std::optional<std::string_view> bytes = ReadView(from, to);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
}

char* CoreStore::ForkCursor::Room(size_t n) {
    if (n > fBufferSize) {
        fBuffer.reset(new (std::nothrow) char[n]);
        fBufferSize = fBuffer ? n : 0;
    }
    return fBuffer.get();
}

std::optional<std::string_view> CoreStore::ForkCursor::ReadView(uint64_t from, uint64_t to) {
    std::lock_guard<std::recursive_mutex> g(fStore->fLock);
    to = std::min(to, fSize);
    from = std::min(from, to);
    if (fFd >= 0 && fSeenChanges != fStore->fForkChanges) {
        // Some stream's file changed: when it was this one, the stream now read is its new file
        // (of the same size), or none.
        std::optional<std::pair<std::string, uint64_t>> file = fStore->ForkFile(fObject, fKind);
        fSeenChanges = fStore->fForkChanges;
        if (!file || file->first != fFile) {
            if (!Reopen()) return std::nullopt;
        }
    }
    if (fFd >= 0) {
        const size_t n = size_t(to - from);
        if (n == 0) return std::string_view();
        if (!Room(n)) return std::nullopt;
        size_t done = 0;
        while (done < n) {
            ssize_t got = pread(fFd, fBuffer.get() + done, n - done, off_t(from + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            done += size_t(got);
        }
        return std::string_view(fBuffer.get(), n);
    }
    if (!fBlob) {
        // A pattern stream; once written for real it has a row, read from then on.
        uint64_t total = 0;
        std::optional<std::string> bytes = fStore->DataSlice(fObject, fKind, from, to, &total);
        if (!bytes || total != fSize) return std::nullopt;
        fPattern = std::move(*bytes);
        return std::string_view(fPattern);
    }
    const size_t n = size_t(to - from);
    if (n == 0) return std::string_view();
    if (!Room(n)) return std::nullopt;
    int rc = sqlite3_blob_read(fBlob, fBuffer.get(), int(n), int(from));
    if (rc == SQLITE_ABORT) {
        // The row was written (or a rollback touched it) since the handle opened: read the
        // current row when it still has the size being sent.
        if (!Reopen()) return std::nullopt;
        rc = sqlite3_blob_read(fBlob, fBuffer.get(), int(n), int(from));
    }
    if (rc != SQLITE_OK) return std::nullopt;
    return std::string_view(fBuffer.get(), n);
}

// ---- Fork files ----------------------------------------------------------------------------------
// A large stream that comes in through an upload stays in the file its pieces were written to, in
// the folder "<database>.forks" beside the database, instead of being written a second time into
// the database (and a third by the log's copy). Its row in "data" keeps an empty value and names
// the file (column "file") and its size ("fsize"); rows of older stores name none and keep their
// bytes. A file is written once, synced, and given its name (synced in the folder) before the
// transaction that names it commits: a crash before the commit leaves a file that no row names,
// which the next open removes (as it removes unfinished piece files). A row replaced or deleted
// leaves its file until the commit is in the synced database file (the checkpoint thread's whole
// copy of the log); until then a crash could bring the old row back. A copied object's row names a
// hard link of its own, so each file has exactly one row.

std::optional<std::pair<std::string, uint64_t>> CoreStore::ForkFile(int64_t object, uint16_t kind) {
    Stmt s(fStatements.get(), "SELECT file, fsize FROM data WHERE object=? AND kind=? AND file IS NOT NULL");
    s.Int(1, object).Int(2, kind);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return std::make_pair(s.ColText(0), uint64_t(s.ColInt(1)));
}

// The files of the object's rows (of one kind, or every kind with kind -1) go once the open
// transaction commits.
bool CoreStore::DoomForkFiles(int64_t object, int kind) {
    Stmt s(fStatements.get(), kind < 0 ? "SELECT file FROM data WHERE object=? AND file IS NOT NULL"
                                       : "SELECT file FROM data WHERE object=? AND kind=? AND file IS NOT NULL");
    s.Int(1, object);
    if (kind >= 0) s.Int(2, kind);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        fDoomedByTransaction.push_back(ForkPath(s.ColText(0)));
        fForkChanges++;
    }
    return rc == SQLITE_DONE;
}

namespace {
bool SyncFolder(const std::string& folder) {
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = fsync(dir) == 0;
    close(dir);
    return ok;
}
}  // namespace

// Syncs the file written at path from (open as fd) and gives it a name of its own for the
// object's stream, synced in the folder; the name is undone should the transaction roll back.
bool CoreStore::PlaceForkFile(int fd, const std::string& from, int64_t object, uint16_t kind, std::string* name) {
    if (fdatasync(fd) != 0) return false;
    for (int tries = 0; tries < 16; tries++) {
        char text[96];
        std::snprintf(text, sizeof text, "%lld-%u-%llx-%llx", static_cast<long long>(object), unsigned(kind),
                      static_cast<unsigned long long>(std::time(nullptr)),
                      static_cast<unsigned long long>(++fForkSerial));
        const std::string to = ForkPath(text);
        if (link(from.c_str(), to.c_str()) == 0) {
            fPlacedByTransaction.push_back(to);
            if (!SyncFolder(fForkFolder)) return false;
            *name = text;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The open's sweep: piece files of uploads that never ended and files that no row names (their
// transaction never committed, or their row went and the store stopped before removing them).
bool CoreStore::SweepForkFolder(std::string* error) {
    std::unordered_set<std::string> named;
    {
        Stmt s(fStatements.get(), "SELECT file FROM data WHERE file IS NOT NULL");
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) named.insert(s.ColText(0));
        if (rc != SQLITE_DONE) {
            if (error) *error = sqlite3_errmsg(fDb);
            return false;
        }
    }
    DIR* dir = opendir(fForkFolder.c_str());
    if (!dir) {
        if (error) *error = "cannot read " + fForkFolder + ": " + std::strerror(errno);
        return false;
    }
    while (dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || named.count(n)) continue;
        unlink(ForkPath(n).c_str());
    }
    closedir(dir);
    return true;
}

size_t CoreStore::ForkFileCount() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    size_t n = 0;
    if (DIR* dir = fForkFolder.empty() ? nullptr : opendir(fForkFolder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') n++;
        closedir(dir);
    }
    return n;
}

// After every commit: the files the transaction stopped naming go to the checkpoint thread, and
// the files it named are the store's.
int CoreStore::WalHook(void* self, sqlite3* db, const char* name, int pages) {
    auto* store = static_cast<CoreStore*>(self);
    store->fPlacedByTransaction.clear();
    if (!store->fDoomedByTransaction.empty()) {
        store->fCheckpointer->Doom(&store->fDoomedByTransaction);
        return SQLITE_OK;
    }
    return Checkpointer::Hook(store->fCheckpointer.get(), db, name, pages);
}

void CoreStore::RollbackHook(void* self) {
    auto* store = static_cast<CoreStore*>(self);
    // A turn's transaction rolled back before the turn ended: the turn's writes are gone.
    if (store->fStatements->turnWrites) store->fStatements->turnLost = true;
    store->ForgetTransactionAnswers();
    store->fDoomedByTransaction.clear();
    for (const std::string& f : store->fPlacedByTransaction) unlink(f.c_str());
    store->fPlacedByTransaction.clear();
}

std::unordered_set<int64_t>& CoreStore::UnfinishedSet() {
    if (fUnfinishedStale) {
        std::unordered_set<int64_t> ids;
        Stmt s(fStatements.get(), "SELECT object FROM unfinished");
        while (s.Step() == SQLITE_ROW) ids.insert(s.ColInt(0));
        fUnfinished.swap(ids);
        fUnfinishedStale = false;
    }
    return fUnfinished;
}

void CoreStore::ForgetTransactionAnswers() {
    CoreStore* store = this;
    // The mirrors of tables are read again when next asked for.
    fUnfinishedStale = true;
    fHolds.clear();
    fHoldsRead = false;
    // A setting, a row's fields, an unread count or a listing taken or kept up inside the
    // transaction saw rows that are gone now (whoever rolled it back: a store call, a write that
    // had taken a scope's transaction over, or SQLite after a failed statement).
    store->fSettings.clear();
    store->fRowFields.clear();
    store->fUnreadCounts.clear();
    store->fObjectRows.clear();
    store->fUserRows.clear();
    store->ProfilesChanged();
    store->fTypedFolders.clear();
    store->AllChildrenChanged();
}

bool CoreStore::PutData(int64_t object, uint16_t kind, const std::string& bytes) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    Touch(object);
    Stmt drop(fStatements.get(), "DELETE FROM patterns WHERE object=? AND kind=?");
    drop.Int(1, object).Int(2, kind);
    if (drop.Step() != SQLITE_DONE || !DoomForkFiles(object, kind)) return false;
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO data(object,kind,bytes) VALUES(?,?,?)");
    s.Int(1, object).Int(2, kind).Blob(3, bytes);
    if (!s.ok() || s.Step() != SQLITE_DONE) return false;
    return writes.Commit(kind != 12 || StampFileDate(object));
}

int64_t CoreStore::BeginUpload() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return fNextUpload++;
}

namespace {

bool WriteAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// Copies length bytes of in from its offset to the end of out, in the kernel where it can.
bool CopyFileBytes(int in, off_t offset, int out, uint64_t length) {
    while (length > 0) {
        off_t at = offset;
        ssize_t n = copy_file_range(in, &at, out, nullptr, size_t(std::min<uint64_t>(length, 1u << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            std::vector<char> piece(size_t(1) << 20);
            while (length > 0) {
                ssize_t got = pread(in, piece.data(), size_t(std::min<uint64_t>(length, piece.size())), offset);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0 || !WriteAll(out, piece.data(), size_t(got))) return false;
                offset += got;
                length -= uint64_t(got);
            }
            return true;
        }
        if (n <= 0) return false;
        offset += n;
        length -= uint64_t(n);
    }
    return true;
}

}  // namespace

// A piece file of the store's own, created 0600: in the fork folder, where it may become the
// stream's file, else in the database's folder (or /tmp), unlinked at once.
static bool MakePieceFile(const std::string& forkFolder, const std::string& folder, int* fd, std::string* path) {
    std::string name = forkFolder.empty() ? (folder.empty() ? std::string("/tmp") : folder) + "/.upload-XXXXXX"
                                          : forkFolder + "/.upload-XXXXXX";
    *fd = mkostemp(name.data(), O_CLOEXEC);
    if (*fd < 0) return false;
    if (forkFolder.empty()) unlink(name.c_str());
    else *path = name;
    return true;
}

bool CoreStore::AddUploadPiece(int64_t upload, const char* bytes, size_t length) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (upload <= 0 || upload >= fNextUpload || length > size_t(INT32_MAX) || fFailedUploads.count(upload)) return false;
    auto it = fUploadFiles.find(upload);
    if (it == fUploadFiles.end()) {
        // The pieces are written once, here; a large stream stays in this file (see "Fork files").
        UploadFile f;
        if (!MakePieceFile(fForkFolder, fFolder, &f.fd, &f.path)) {
            fFailedUploads.insert(upload);
            return false;
        }
        it = fUploadFiles.emplace(upload, std::move(f)).first;
    }
    if (!WriteAll(it->second.fd, bytes, length)) {
        // A full disk (or any failed write) ends the upload; the stream keeps what it held, and
        // a commit of what is left is refused.
        DropUpload(upload);
        fFailedUploads.insert(upload);
        return false;
    }
    return true;
}

void CoreStore::DropUpload(int64_t upload) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    fFailedUploads.erase(upload);
    auto it = fUploadFiles.find(upload);
    if (it == fUploadFiles.end()) return;
    close(it->second.fd);
    if (!it->second.path.empty()) unlink(it->second.path.c_str());
    fUploadFiles.erase(it);
}

uint64_t CoreStore::ItemBytes(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // An item with nothing below it (a message without attachments, a file) is counted from its
    // own rows, without the walk of a tree; every part is its own, so counts as it is.
    if (Children(object).empty()) {
        Stmt own(fStatements.get(),
                 "SELECT COALESCE((SELECT SUM(CASE WHEN file IS NULL THEN length(bytes) ELSE fsize END) FROM data"
                 " WHERE object=?1),0) + COALESCE((SELECT SUM(size) FROM patterns WHERE object=?1),0)"
                 " + COALESCE((SELECT SUM(length(value)) FROM fields WHERE object=?1 AND field IN (8014,8015)"
                 " AND idx=-1),0)");
        own.Int(1, object);
        return own.Step() == SQLITE_ROW ? uint64_t(own.ColInt(0)) : 0;
    }
    Stmt s(fStatements.get(),
           "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT o.id FROM objects o JOIN tree t ON o.parent=t.id),"
           " parts(own,kind,n) AS ("
           "SELECT t.id=?1,d.kind,CASE WHEN d.file IS NULL THEN length(d.bytes) ELSE d.fsize END"
           " FROM tree t JOIN data d ON d.object=t.id"
           " UNION ALL SELECT t.id=?1,p.kind,p.size FROM tree t JOIN patterns p ON p.object=t.id"
           " UNION ALL SELECT 1,0,length(f.value) FROM tree t JOIN fields f ON f.object=t.id"
           " AND f.field IN (8014,8015) AND f.idx=-1)"
           " SELECT COALESCE(SUM(" kItemPartBytes "),0) FROM parts");
    s.Int(1, object);
    return s.Step() == SQLITE_ROW ? uint64_t(s.ColInt(0)) : 0;
}

uint64_t CoreStore::DataSize(int64_t object, uint16_t kind) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    uint64_t size = 0;
    return DataSlice(object, kind, 0, 0, &size) ? size : 0;
}

bool CoreStore::CommitUpload(int64_t upload, int64_t object, uint16_t kind, uint64_t keep) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (fFailedUploads.count(upload)) {
        DropUpload(upload);
        return false;
    }
    if (!Exec("BEGIN", nullptr)) return false;
    int joined = -1;  // a continued upload's new piece file: the bytes kept, then the pieces
    std::string joinedPath;
    auto fail = [&] {
        Exec("ROLLBACK", nullptr);
        DropUpload(upload);
        if (joined >= 0) {
            close(joined);
            unlink(joinedPath.c_str());
        }
        return false;
    };
    uint64_t total = keep;
    auto file = fUploadFiles.find(upload);
    int fd = file == fUploadFiles.end() ? -1 : file->second.fd;
    std::string path = file == fUploadFiles.end() ? std::string() : file->second.path;
    uint64_t pieces = 0;
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail();
        pieces = uint64_t(st.st_size);
        total += pieces;
    }
    if (total > uint64_t(INT32_MAX)) return fail();
    const uint64_t threshold = FileForkThreshold();
    if (threshold > 0 && total >= threshold) {
        // The stream stays in a file (see "Fork files"). A continued one is joined first: the
        // bytes kept (from the file or the value they are in now), then the pieces.
        if (keep > 0) {
            if (!MakePieceFile(fForkFolder, fFolder, &joined, &joinedPath)) return fail();
            std::optional<std::pair<std::string, uint64_t>> old = ForkFile(object, kind);
            if (old) {
                int in = open(ForkPath(old->first).c_str(), O_RDONLY | O_CLOEXEC);
                bool ok = in >= 0 && old->second >= keep && CopyFileBytes(in, 0, joined, keep);
                if (in >= 0) close(in);
                if (!ok) return fail();
            } else {
                for (uint64_t at = 0; at < keep;) {
                    uint64_t size = 0;
                    const uint64_t to = std::min<uint64_t>(keep, at + (uint64_t(1) << 20));
                    std::optional<std::string> part = DataSlice(object, kind, at, to, &size);
                    if (!part || part->size() != to - at || !WriteAll(joined, part->data(), part->size()))
                        return fail();
                    at = to;
                }
            }
            if (fd >= 0 && !CopyFileBytes(fd, 0, joined, pieces)) return fail();
        } else if (fd < 0 || path.empty()) {
            return fail();
        }
        const int from = joined >= 0 ? joined : fd;
        const std::string& fromPath = joined >= 0 ? joinedPath : path;
        std::string name;
        Touch(object);
        Stmt drop(fStatements.get(), "DELETE FROM patterns WHERE object=? AND kind=?");
        drop.Int(1, object).Int(2, kind);
        if (drop.Step() != SQLITE_DONE || !DoomForkFiles(object, kind) ||
            !PlaceForkFile(from, fromPath, object, kind, &name))
            return fail();
        Stmt put(fStatements.get(), "INSERT OR REPLACE INTO data(object,kind,bytes,file,fsize) VALUES(?,?,x'',?,?)");
        put.Int(1, object).Int(2, kind).Text(3, name).Int(4, int64_t(total));
        if (put.Step() != SQLITE_DONE) return fail();
        if ((kind == 12 && !StampFileDate(object)) || !Exec("COMMIT", nullptr)) return fail();
        if (joined >= 0) {
            close(joined);
            unlink(joinedPath.c_str());
        }
        DropUpload(upload);  // the piece file's own name goes; the stream's stays
        return true;
    }
    // What is kept of the stream comes first: read before the stream is replaced.
    std::string kept;
    if (keep > 0) {
        uint64_t size = 0;
        std::optional<std::string> head = DataSlice(object, kind, 0, keep, &size);
        if (!head || head->size() != keep) return fail();
        kept = std::move(*head);
    }
    Touch(object);
    Stmt drop(fStatements.get(), "DELETE FROM patterns WHERE object=? AND kind=?");
    drop.Int(1, object).Int(2, kind);
    if (drop.Step() != SQLITE_DONE || !DoomForkFiles(object, kind)) return fail();
    bool ok = true;
    if (keep == 0 && fd >= 0 && total > 0) {
        // A whole new stream goes in straight from the upload file: SQLite writes each of its
        // pages once, where a zero-filled value written over piece by piece has every page written
        // twice and, once the cache spills, read back in between.
        void* map = mmap(nullptr, size_t(total), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return fail();
        Stmt put(fStatements.get(), "INSERT OR REPLACE INTO data(object,kind,bytes) VALUES(?,?,?)");
        put.Int(1, object).Int(2, kind);
        ok = put.ok() && sqlite3_bind_blob64(put.s, 3, map, total, SQLITE_STATIC) == SQLITE_OK &&
             put.Step() == SQLITE_DONE;
        // The statement lets the mapping go before it is unmapped.
        sqlite3_reset(put.s);
        sqlite3_clear_bindings(put.s);
        munmap(map, size_t(total));
        if (!ok) return fail();
        if ((kind == 12 && !StampFileDate(object)) || !Exec("COMMIT", nullptr)) return fail();
        DropUpload(upload);
        return true;
    }
    Stmt put(fStatements.get(), "INSERT OR REPLACE INTO data(object,kind,bytes) VALUES(?,?,zeroblob(?))");
    put.Int(1, object).Int(2, kind).Int(3, int64_t(total));
    if (put.Step() != SQLITE_DONE) return fail();
    int64_t row = sqlite3_last_insert_rowid(fDb);
    if (total > 0) {
        sqlite3_blob* blob = nullptr;
        ok = sqlite3_blob_open(fDb, "main", "data", "bytes", row, 1, &blob) == SQLITE_OK;
        int at = 0;
        if (ok && !kept.empty()) {
            ok = sqlite3_blob_write(blob, kept.data(), int(kept.size()), 0) == SQLITE_OK;
            at = int(kept.size());
        }
        std::vector<char> piece(fd >= 0 ? size_t(1) << 20 : 0);
        for (off_t from = 0; ok && fd >= 0;) {
            ssize_t n = pread(fd, piece.data(), piece.size(), from);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            ok = sqlite3_blob_write(blob, piece.data(), int(n), at) == SQLITE_OK;
            at += int(n);
            from += n;
        }
        sqlite3_blob_close(blob);
        ok = ok && uint64_t(at) == total;
    }
    if (!ok) return fail();
    if ((kind == 12 && !StampFileDate(object)) || !Exec("COMMIT", nullptr)) return fail();
    DropUpload(upload);
    return true;
}

// A file's date (1004, seconds since 1970, big-endian) is the time its contents were last
// written, so that listings show when a file changed. Other kinds keep the date they were given.
bool CoreStore::StampFileDate(int64_t object) {
    std::optional<CoreObject> o = GetObject(object);
    if (!o || o->type != 6) return true;
    uint32_t now = uint32_t(std::time(nullptr));
    std::string when;
    for (int b = 3; b >= 0; b--) when += char((now >> (8 * b)) & 0xFF);
    return PutField(object, CoreField{1004, -1, 14, when});
}

std::optional<int64_t> CoreStore::CreateObject(int64_t parent, uint16_t type, uint16_t subtype, const std::string& name,
                                               const std::vector<CoreField>& fields) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return std::nullopt;
    std::optional<int64_t> id = InsertObject(parent, type, subtype, name);
    for (const CoreField& f : fields)
        if (id && !PutField(*id, f)) id.reset();
    if (id && !DateNewFolder(*id, type, fields)) id.reset();
    if (!writes.Commit(id.has_value())) return std::nullopt;
    return id;
}

std::optional<int64_t> CoreStore::InsertObject(int64_t parent, uint16_t type, uint16_t subtype, const std::string& name) {
    // Item ids come from one counter of the store that only grows (kept in the settings, so it
    // survives a restart): an id once given is never given again, even after the object with the
    // highest id was deleted, so ids serve as stable unique ids (IMAP UIDs) of a folder made again.
    Stmt next(fStatements.get(), "SELECT MAX(COALESCE((SELECT MAX(id) FROM objects),0)+1,"
                   " COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key='next.id'),1))");
    Stmt pos(fStatements.get(), "SELECT COALESCE(MAX(pos),-1)+1 FROM objects WHERE parent=?");
    pos.Int(1, parent);
    if (next.Step() != SQLITE_ROW || pos.Step() != SQLITE_ROW) return std::nullopt;
    int64_t id = next.ColInt(0), last = pos.ColInt(0);
    Stmt s(fStatements.get(), "INSERT INTO objects VALUES(?,?,?,?,?,?)");
    s.Int(1, id).Int(2, parent).Int(3, last).Int(4, type).Int(5, subtype).Text(6, name);
    if (s.Step() != SQLITE_DONE) return std::nullopt;
    fParentOf[id] = parent;
    ChildrenChanged(parent);
    if (!SetSetting("next.id", std::to_string(id + 1))) return std::nullopt;
    ListingChanged(parent);
    if (!NoteChild(parent, id)) return std::nullopt;
    // A folder made in a folder takes its rights word, as its entries' may-change bits.
    if (type == 2 && parent > 0) {
        const std::string rights = Setting("rights:" + std::to_string(parent));
        if (!rights.empty() && !SetSetting("rights:" + std::to_string(id), rights)) return std::nullopt;
    }
    Touch(id);
    return id;
}

// A folder is dated by its making (1004, seconds since 1970, big-endian, as a file's date), so
// that listings show when it came to be; a date given with it stays.
bool CoreStore::DateNewFolder(int64_t id, uint16_t type, const std::vector<CoreField>& fields) {
    if (type != 2) return true;
    for (const CoreField& f : fields)
        if (f.id == 1004 && f.index == -1) return true;
    uint32_t now = uint32_t(std::time(nullptr));
    std::string when;
    for (int b = 3; b >= 0; b--) when += char((now >> (8 * b)) & 0xFF);
    return PutField(id, CoreField{1004, -1, 14, when});
}

bool CoreStore::NoteChild(int64_t parent, int64_t id) {
    if (parent <= 0) return true;
    std::string key = "next.child:" + std::to_string(parent);
    if (std::atoll(Setting(key).c_str()) > id) return true;
    return SetSetting(key, std::to_string(id + 1));
}

int64_t CoreStore::NextChildId(int64_t container) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt top(fStatements.get(), "SELECT COALESCE(MAX(id),0)+1 FROM objects WHERE parent=?");
    top.Int(1, container);
    int64_t seen = top.Step() == SQLITE_ROW ? top.ColInt(0) : 1;
    return std::max<int64_t>(seen, std::atoll(Setting("next.child:" + std::to_string(container)).c_str()));
}

bool CoreStore::DeleteTree(int64_t id) {
    std::optional<CoreObject> o = GetObject(id);
    if (o) ListingChanged(o->parent);
    const bool unread = o && fUnreadCounts.count(o->parent) && (Status(id) & 0x80);
    ListingChanged(id);
    for (const CoreObject& c : Children(id))
        if (!DeleteTree(c.id)) return false;
    if (!DoomForkFiles(id, -1)) return false;
    RowFieldsChanged(id);
    for (const char* sql : {"DELETE FROM fields WHERE object=?", "DELETE FROM data WHERE object=?",
                            "DELETE FROM links WHERE object=?", "DELETE FROM status WHERE object=?",
                            "DELETE FROM mailflags WHERE object=?",
                            "DELETE FROM recipients WHERE object=?", "DELETE FROM patterns WHERE object=?",
                            "DELETE FROM acl WHERE object=?", "DELETE FROM unfinished WHERE object=?",
                            "DELETE FROM awaiting_data WHERE object=?",
                            "DELETE FROM history WHERE object=?", "DELETE FROM removed WHERE parent=?",
                            "DELETE FROM objects WHERE id=?"}) {
        Stmt s(fStatements.get(), sql);
        s.Int(1, id);
        if (s.Step() != SQLITE_DONE) return false;
    }
    if (o) ChildrenChanged(o->parent);
    if (unread) UnreadCountMoved(o->parent, -1);
    ChildrenChanged(id);
    UnreadCountChanged(id);
    UnfinishedSet().erase(id);
    return true;
}

std::optional<int64_t> CoreStore::CreateUnfinished(int64_t parent, uint16_t type, const std::string& name,
                                                   const std::vector<CoreField>& fields) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (!Exec("BEGIN", nullptr)) return std::nullopt;
    std::optional<int64_t> id = InsertObject(parent, type, 0, name);
    for (const CoreField& f : fields)
        if (id && !PutField(*id, f)) id.reset();
    if (id) {
        Stmt mark(fStatements.get(), "INSERT INTO unfinished VALUES(?)");
        mark.Int(1, *id);
        if (mark.Step() != SQLITE_DONE) id.reset();
    }
    if (!id || !Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return std::nullopt;
    }
    UnfinishedSet().insert(*id);
    ListingChanged(parent);
    return id;
}

bool CoreStore::IsUnfinished(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    return UnfinishedSet().count(id) != 0;
}

bool CoreStore::NameAfterSubject(const CoreObject& o) {
    if (!o.name.empty()) return true;
    std::optional<CoreField> subject = GetField(o.id, 1001, -1);
    std::string name = subject && subject->kind == 0 ? subject->value : std::string();
    if (size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    // An entry's name holds at most 255 bytes, cut before a character, not inside one.
    if (name.size() > 255) {
        size_t cut = 255;
        while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) cut--;
        name.resize(cut);
    }
    if (name.empty()) return true;
    Stmt s(fStatements.get(), "UPDATE objects SET name=? WHERE id=?");
    s.Text(1, name).Int(2, o.id);
    const bool ok = s.Step() == SQLITE_DONE;
    ChildrenChanged(o.parent);
    return ok;
}

bool CoreStore::NameUnfinished(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreObject> o = GetObject(id);
    return o && UnfinishedSet().count(id) && NameAfterSubject(*o);
}

bool CoreStore::FinishObject(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreObject> o = GetObject(id);
    if (!o || !UnfinishedSet().count(id) || !Exec("BEGIN", nullptr)) return false;
    bool ok = NameAfterSubject(*o);
    Stmt mark(fStatements.get(), "DELETE FROM unfinished WHERE object=?");
    mark.Int(1, id);
    ok = ok && mark.Step() == SQLITE_DONE && sqlite3_changes(fDb) == 1;
    if (!ok || !Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return false;
    }
    UnfinishedSet().erase(id);
    ListingChanged(o->parent);
    Touch(id);
    return true;
}

int CoreStore::DropUnfinished() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<int64_t> ids;
    {
        Stmt s(fStatements.get(), "SELECT object FROM unfinished");
        while (s.Step() == SQLITE_ROW) ids.push_back(s.ColInt(0));
    }
    if (ids.empty()) return 0;
    if (!Exec("BEGIN", nullptr)) return -1;
    for (int64_t id : ids) {
        Stmt s(fStatements.get(), "DELETE FROM unfinished WHERE object=?");
        s.Int(1, id);
        if (s.Step() != SQLITE_DONE || (GetObject(id) && !DeleteTree(id))) {
            Exec("ROLLBACK", nullptr);
            return -1;
        }
    }
    if (!Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return -1;
    }
    UnfinishedSet().clear();
    return int(ids.size());
}

bool CoreStore::MarkAwaitingData(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "INSERT OR IGNORE INTO awaiting_data VALUES(?)");
    s.Int(1, id);
    return s.Step() == SQLITE_DONE;
}

bool CoreStore::DataArrived(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "DELETE FROM awaiting_data WHERE object=?");
    s.Int(1, id);
    return s.Step() == SQLITE_DONE;
}

int CoreStore::DropFilesAwaitingData() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<int64_t> ids;
    {
        Stmt s(fStatements.get(), "SELECT object FROM awaiting_data");
        while (s.Step() == SQLITE_ROW) ids.push_back(s.ColInt(0));
    }
    if (ids.empty()) return 0;
    if (!Exec("BEGIN", nullptr)) return -1;
    int removed = 0;
    for (int64_t id : ids) {
        Stmt s(fStatements.get(), "DELETE FROM awaiting_data WHERE object=?");
        s.Int(1, id);
        bool ok = s.Step() == SQLITE_DONE;
        // Only a file (type 6) that holds no data goes: one stored before its mark could go stays.
        std::optional<CoreObject> o = ok ? GetObject(id) : std::nullopt;
        if (o && o->type == 6 && DataSize(id, 12) == 0 && DataSize(id, 13) == 0) {
            ok = DeleteTree(id);
            removed++;
        }
        if (!ok) {
            Exec("ROLLBACK", nullptr);
            return -1;
        }
    }
    if (!Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return -1;
    }
    return removed;
}

bool CoreStore::DeleteObject(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreObject> o = GetObject(id);
    if (!o) return false;
    WriteGroup writes(this);
    // The container remembers the id, so that its next child's id stays above it.
    return writes.begun() && writes.Commit(NoteChild(o->parent, id) && NoteRemoved(*o) && DeleteTree(id));
}

// Calendars and address books, and folders for their files and folders (where file clients
// sync); a message leaving a mail folder is not kept.
bool CoreStore::KeepsRemovals(int64_t container, const CoreObject& o) {
    if (container <= 0) return false;
    if (KeepsSyncOrder(container)) return true;
    if (o.type != kFileObjectType && o.type != kFolderObjectType) return false;
    std::optional<CoreObject> c = GetObject(container);
    return c && c->type == kFolderObjectType;
}

bool CoreStore::NoteRemoved(const CoreObject& o) {
    if (!KeepsRemovals(o.parent, o)) return true;
    // Not before the newest change of the container's members (a client's token names it), and
    // not after the date a change made next would get: the containers that keep removals date
    // their members' changes in order (a file's change is its row's change stamp, not its upload
    // date).
    uint32_t& newest = NewestMember(o.parent);
    const uint32_t stamp = std::max({Now(), fLastLogin + 1, newest});
    newest = stamp;
    fLastChange = std::max(fLastChange, stamp);
    std::string fields;
    for (const CoreField& f : RowFields(o.id)) {
        char head[12];
        const uint32_t n = uint32_t(f.value.size());
        const uint32_t index = uint32_t(f.index);
        const uint8_t bytes[12] = {uint8_t(f.id >> 8),    uint8_t(f.id),         uint8_t(index >> 24), uint8_t(index >> 16),
                                   uint8_t(index >> 8),   uint8_t(index),        uint8_t(f.kind >> 8), uint8_t(f.kind),
                                   uint8_t(n >> 24),      uint8_t(n >> 16),      uint8_t(n >> 8),      uint8_t(n)};
        std::memcpy(head, bytes, sizeof head);
        fields.append(head, sizeof head);
        fields += f.value;
    }
    Stmt s(fStatements.get(), "INSERT OR REPLACE INTO removed VALUES(?,?,?,?,?,?,?)");
    s.Int(1, o.parent).Int(2, o.id).Text(3, o.name).Int(4, o.type).Int(5, o.subtype).Int(6, stamp).Blob(7, fields);
    return s.ok() && s.Step() == SQLITE_DONE;
}

std::vector<CoreRemoved> CoreStore::Removed(int64_t parent) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreRemoved> out;
    Stmt s(fStatements.get(), "SELECT object,name,type,subtype,stamp,fields FROM removed WHERE parent=? ORDER BY stamp,rowid");
    s.Int(1, parent);
    while (s.Step() == SQLITE_ROW) {
        CoreRemoved r;
        r.object = s.ColInt(0);
        r.name = s.ColText(1);
        r.type = uint16_t(s.ColInt(2));
        r.subtype = uint16_t(s.ColInt(3));
        r.stamp = uint32_t(s.ColInt(4));
        const std::string fields = s.ColText(5);
        const auto* p = reinterpret_cast<const uint8_t*>(fields.data());
        for (size_t at = 0; at + 12 <= fields.size();) {
            CoreField f;
            f.id = uint16_t(p[at] << 8 | p[at + 1]);
            f.index = int32_t(uint32_t(p[at + 2]) << 24 | uint32_t(p[at + 3]) << 16 | uint32_t(p[at + 4]) << 8 | p[at + 5]);
            f.kind = uint16_t(p[at + 6] << 8 | p[at + 7]);
            const size_t n = size_t(uint32_t(p[at + 8]) << 24 | uint32_t(p[at + 9]) << 16 | uint32_t(p[at + 10]) << 8 | p[at + 11]);
            at += 12;
            if (n > fields.size() - at) break;
            f.value = fields.substr(at, n);
            at += n;
            r.fields.push_back(std::move(f));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Whether object lies in the tree of top (top itself included); a parent chain that loops ends
// the walk.
bool CoreStore::Within(int64_t object, int64_t top) {
    int steps = 0;
    for (std::optional<CoreObject> p = GetObject(object); p && steps < 100000;
         p = p->parent ? GetObject(p->parent) : std::nullopt, steps++)
        if (p->id == top) return true;
    return false;
}

bool CoreStore::MoveObject(int64_t id, int64_t newParent) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    // An object never moves below itself: the tree stays a tree.
    if (Within(newParent, id)) return false;
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    Stmt pos(fStatements.get(), "SELECT COALESCE(MAX(pos),-1)+1 FROM objects WHERE parent=?");
    pos.Int(1, newParent);
    if (pos.Step() != SQLITE_ROW) return false;
    int64_t last = pos.ColInt(0);
    Stmt s(fStatements.get(), "UPDATE objects SET parent=?, pos=? WHERE id=?");
    s.Int(1, newParent).Int(2, last).Int(3, id);
    std::optional<CoreObject> o = GetObject(id);
    if (o && o->parent != newParent && !NoteRemoved(*o)) return false;
    if (o) ListingChanged(o->parent);
    ListingChanged(newParent);
    // Dated as a member of the folder it moves into.
    fParentOf[id] = newParent;
    Touch(id);
    const bool unread = o && (Status(id) & 0x80);
    const bool moved = s.Step() == SQLITE_DONE && sqlite3_changes(fDb) == 1;
    if (!moved) fParentOf.erase(id);
    if (o) ChildrenChanged(o->parent);
    ChildrenChanged(newParent);
    if (moved && unread && o->parent != newParent) {
        UnreadCountMoved(o->parent, -1);
        UnreadCountMoved(newParent, 1);
    }
    return writes.Commit(moved && NoteChild(newParent, id));
}

std::optional<int64_t> CoreStore::CopyTree(int64_t id, int64_t newParent, bool members) {
    std::optional<CoreObject> o = GetObject(id);
    if (!o) return std::nullopt;
    std::optional<int64_t> copy = InsertObject(newParent, o->type, o->subtype, o->name);
    if (!copy) return std::nullopt;
    RowFieldsChanged(*copy);
    if (Status(id) & 0x80) UnreadCountMoved(newParent, 1);
    for (const char* sql : {"INSERT INTO fields SELECT ?,field,idx,kind,value FROM fields WHERE object=?",
                            "INSERT INTO data(object,kind,bytes) SELECT ?,kind,bytes FROM data WHERE object=? AND file IS NULL",
                            "INSERT INTO status SELECT ?,word FROM status WHERE object=?",
                            "INSERT INTO recipients SELECT ?,pos,kind,address FROM recipients WHERE object=?",
                            "INSERT INTO patterns SELECT ?,kind,size FROM patterns WHERE object=?"}) {
        Stmt s(fStatements.get(), sql);
        s.Int(1, *copy).Int(2, id);
        if (s.Step() != SQLITE_DONE) return std::nullopt;
    }
    // A fork file is shared through a hard link of the copy's own: no bytes are copied, and each
    // row's file goes with its row.
    std::vector<std::tuple<int64_t, std::string, int64_t>> files;
    {
        Stmt f(fStatements.get(), "SELECT kind, file, fsize FROM data WHERE object=? AND file IS NOT NULL");
        f.Int(1, id);
        int rc;
        while ((rc = f.Step()) == SQLITE_ROW) files.emplace_back(f.ColInt(0), f.ColText(1), f.ColInt(2));
        if (rc != SQLITE_DONE) return std::nullopt;
    }
    for (const auto& [kind, file, size] : files) {
        std::string name;
        const std::string from = ForkPath(file);
        int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        bool placed = fd >= 0 && PlaceForkFile(fd, from, *copy, uint16_t(kind), &name);
        if (fd >= 0) close(fd);
        if (!placed) return std::nullopt;
        Stmt put(fStatements.get(), "INSERT INTO data(object,kind,bytes,file,fsize) VALUES(?,?,x'',?,?)");
        put.Int(1, *copy).Int(2, kind).Text(3, name).Int(4, size);
        if (put.Step() != SQLITE_DONE) return std::nullopt;
    }
    if (members)
        for (const CoreObject& c : Children(id))
            if (!CopyTree(c.id, *copy, true)) return std::nullopt;
    return copy;
}

std::optional<int64_t> CoreStore::CopyObject(int64_t id, int64_t newParent, bool members) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (Within(newParent, id)) return std::nullopt;
    if (!Exec("BEGIN", nullptr)) return std::nullopt;
    std::optional<int64_t> copy = CopyTree(id, newParent, members);
    if (!copy || !Exec("COMMIT", nullptr)) {
        Exec("ROLLBACK", nullptr);
        return std::nullopt;
    }
    return copy;
}

std::optional<int64_t> CoreStore::InsertItem(const CoreNewItem& item, int64_t parent) {
    std::optional<int64_t> id = InsertObject(parent, item.type, item.subtype, item.name);
    if (!id) return std::nullopt;
    // The fields are written together, the item dated once for them (a date for each field
    // would put a new item's date as many ticks ahead).
    if (!item.fields.empty() && !PutFields(*id, item.fields)) return std::nullopt;
    for (const auto& [kind, bytes] : item.data)
        if (!PutData(*id, kind, bytes)) return std::nullopt;
    for (const CoreRecipient& r : item.recipients)
        if (!AddRecipient(*id, r.kind, r.address)) return std::nullopt;
    if (item.status != 0 && !SetStatus(*id, item.status)) return std::nullopt;
    for (const CoreNewItem& c : item.children)
        if (!InsertItem(c, *id)) return std::nullopt;
    return id;
}

std::optional<std::vector<int64_t>> CoreStore::FileItem(const CoreNewItem& item, const std::vector<int64_t>& folders) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return std::nullopt;
    std::vector<int64_t> ids;
    for (int64_t folder : folders) {
        std::optional<int64_t> id = GetObject(folder) ? InsertItem(item, folder) : std::nullopt;
        if (!id) return std::nullopt;
        ids.push_back(*id);
    }
    if (!writes.Commit(true)) return std::nullopt;
    return ids;
}

std::optional<int64_t> CoreStore::Mailbox(const CoreUser& user) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (std::optional<int64_t> box = Link(user.desktop, "folder:1")) return box;
    for (const CoreObject& c : Children(user.desktop))
        if (c.type == 24) return c.id;
    return std::nullopt;
}

bool CoreStore::RenameObject(int64_t id, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    WriteGroup writes(this);
    if (!writes.begun()) return false;
    // The old name is gone from its container.
    if (std::optional<CoreObject> o = GetObject(id); o && o->name != name && !NoteRemoved(*o)) return false;
    Touch(id);
    Stmt s(fStatements.get(), "UPDATE objects SET name=? WHERE id=?");
    s.Text(1, name).Int(2, id);
    const bool done = s.Step() == SQLITE_DONE && sqlite3_changes(fDb) == 1;
    AllChildrenChanged();
    return writes.Commit(done);
}

std::string CoreStore::IntegrityCheck() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fStatements.get(), "PRAGMA integrity_check");
    return s.Step() == SQLITE_ROW ? s.ColText(0) : std::string("no answer");
}

bool CoreStore::ReorderObject(int64_t id, int position) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::optional<CoreObject> o = GetObject(id);
    if (!o || position < 0) return false;
    std::vector<CoreObject> kids = Children(o->parent);
    std::vector<int64_t> order;
    for (auto& k : kids)
        if (k.id != id) order.push_back(k.id);
    order.insert(order.begin() + std::min<size_t>(size_t(position), order.size()), id);
    ListingChanged(o->parent);
    if (!Exec("BEGIN", nullptr)) return false;
    for (size_t i = 0; i < order.size(); i++) {
        Stmt s(fStatements.get(), "UPDATE objects SET pos=? WHERE id=?");
        s.Int(1, int64_t(i)).Int(2, order[i]);
        if (s.Step() != SQLITE_DONE) {
            Exec("ROLLBACK", nullptr);
            return false;
        }
    }
    const bool done = Exec("COMMIT", nullptr);
    ChildrenChanged(o->parent);
    return done;
}

bool CoreStore::ParseValue(const std::string& kindWord, const std::string& text, CoreField* out) {
    return ParseFixtureValue(kindWord, text, out);
}

std::string CoreStore::UserByClientID(int32_t clientID) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (!fClientUsersRead) {
        // Every user's client id, read once: the first user in the table's order has an id
        // that several give.
        fClientUsers.clear();
        Stmt s(fStatements.get(), "SELECT user,kind,value FROM profile WHERE field=7006 AND idx<=0");
        try {
            while (s.Step() == SQLITE_ROW) {
                std::string v = s.ColText(2);
                if (v.empty()) continue;
                int64_t n = 0;
                for (unsigned char c : v) n = n << 8 | c;
                if (v.size() == 2) n = int16_t(n);
                else if (v.size() == 4) n = int32_t(n);
                if (n >= INT32_MIN && n <= INT32_MAX) fClientUsers.emplace(int32_t(n), s.ColText(0));
            }
            fClientUsersRead = true;
        } catch (const std::bad_alloc&) {
            fClientUsers.clear();
            return std::string();
        }
    }
    auto it = fClientUsers.find(clientID);
    return it == fClientUsers.end() ? std::string() : it->second;
}
