// Large data streams kept in files of their own beside the database: written once, read back in
// ranges and through a cursor, shared by copies, removed with their rows only once the change is
// safe, left alone by an upload that fails or is cut off, and read again after a restart, also
// from a store made before the files existed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coresrv/core_store.h"
#include "zr_temp_dir.h"

namespace fork_files_test {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";
constexpr int64_t kDemoMailbox = 301;

std::string Pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = char((i * 7 + size_t(seed) * 13 + i / 4099) % 253);
    return bytes;
}

uint64_t FileSize(const std::string& path) {
    std::error_code ec;
    uint64_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

bool Upload(CoreStore& store, int64_t object, const std::string& bytes, uint64_t keep = 0) {
    int64_t upload = store.BeginUpload();
    if (upload <= 0) return false;
    for (size_t at = 0; at < bytes.size(); at += 65536)
        if (!store.AddUploadPiece(upload, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at))) return false;
    return store.CommitUpload(upload, object, 12, keep);
}

// Makes the store at raw one of before the tree counts were kept: their table and triggers go.
bool DropKeptTreeCounts(sqlite3* raw) {
    std::string drop = "DROP TABLE tree_bytes;";
    auto each = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += "DROP TRIGGER " + std::string(values[0]) + ";";
        return 0;
    };
    return sqlite3_exec(raw, "SELECT name FROM sqlite_master WHERE type='trigger'", each, &drop, nullptr) == SQLITE_OK &&
           sqlite3_exec(raw, drop.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The checkpoint thread removes replaced files after its next whole copy of the log: a bounded
// wait for that copy (the store reports when none is due).
bool CopyDone(CoreStore& store) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store.BackgroundCopyDue() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !store.BackgroundCopyDue();
}

class ForkFiles : public ::testing::Test {
protected:
    zrtest::TempDir dir{"coresrv-forks"};
    const std::string db = dir.path() + "/store.db";
    std::string err;
};

TEST_F(ForkFiles, LargeStreamsLiveInFilesWrittenOnceAndReadBackWhole) {
    CoreStore store;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    ASSERT_EQ(store.FileForkThreshold(), 262144u);
    EXPECT_EQ(store.ForkFolder(), db + ".forks");
    std::optional<int64_t> file = store.CreateObject(kDemoMailbox, 6, 0, "big.bin", {});
    ASSERT_TRUE(file);
    const uint64_t usageBefore = store.UsageBytes(kDemoMailbox);
    const uint64_t dbBefore = FileSize(db) + FileSize(db + "-wal");
    const std::string big = Pattern(3 << 20, 1);
    ASSERT_TRUE(Upload(store, *file, big));
    EXPECT_EQ(store.ForkFileCount(), 1u);
    // The bytes went to the file only: the database and its log grew by far less than the stream.
    EXPECT_LT(FileSize(db) + FileSize(db + "-wal"), dbBefore + (1u << 20));
    EXPECT_EQ(store.DataSize(*file, 12), big.size());
    EXPECT_TRUE(store.Data(*file, 12) == big);
    EXPECT_EQ(store.UsageBytes(kDemoMailbox), usageBefore + big.size());
    uint64_t total = 0;
    std::optional<std::string> slice = store.DataSlice(*file, 12, 1000000, 1000100, &total);
    ASSERT_TRUE(slice);
    EXPECT_EQ(total, big.size());
    EXPECT_EQ(*slice, big.substr(1000000, 100));
    slice = store.DataSlice(*file, 12, big.size() - 10, big.size() + 50, nullptr);
    ASSERT_TRUE(slice);
    EXPECT_EQ(*slice, big.substr(big.size() - 10));
    // A cursor reads it in order through its one buffer.
    std::unique_ptr<CoreStore::ForkCursor> cursor = store.OpenFork(*file, 12);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->Size(), big.size());
    std::string read;
    for (uint64_t at = 0; at < big.size(); at += 70000) {
        std::optional<std::string_view> v = cursor->ReadView(at, at + 70000);
        ASSERT_TRUE(v) << at;
        read.append(v->data(), v->size());
    }
    EXPECT_TRUE(read == big);
    // A small stream stays in the database; the file it replaced goes.
    ASSERT_TRUE(Upload(store, *file, "small"));
    EXPECT_EQ(store.Data(*file, 12).value_or("<none>"), "small");
    // The cursor opened on the replaced stream ends instead of sending other bytes.
    EXPECT_FALSE(cursor->ReadView(0, 100));
    ASSERT_TRUE(CopyDone(store));
    EXPECT_EQ(store.ForkFileCount(), 0u);
    EXPECT_EQ(store.IntegrityCheck(), "ok");
}

// Replacing, continuing, copying and deleting: each row has a file of its own, and a file goes only
// with its row (after the background copy of the log); what is read is always the row's stream.
TEST_F(ForkFiles, ReplaceContinueCopyAndDeleteKeepOneFilePerRow) {
    CoreStore store;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    std::optional<int64_t> file = store.CreateObject(kDemoMailbox, 6, 0, "a.bin", {});
    std::optional<int64_t> folder = store.CreateObject(kDemoMailbox, 2, 0, "copies", {});
    ASSERT_TRUE(file && folder);
    const std::string first = Pattern(400000, 2), second = Pattern(600000, 3);
    ASSERT_TRUE(Upload(store, *file, first));
    ASSERT_TRUE(Upload(store, *file, second));
    ASSERT_TRUE(CopyDone(store));
    EXPECT_EQ(store.ForkFileCount(), 1u);
    EXPECT_TRUE(store.Data(*file, 12) == second);
    // Continued: the first 100,000 bytes kept, then the new pieces (from a file and from a value).
    const std::string tail = Pattern(300000, 4);
    ASSERT_TRUE(Upload(store, *file, tail, 100000));
    EXPECT_TRUE(store.Data(*file, 12) == second.substr(0, 100000) + tail);
    ASSERT_TRUE(store.PutData(*file, 12, first.substr(0, 1000)));
    ASSERT_TRUE(Upload(store, *file, tail, 1000));
    const std::string joined = first.substr(0, 1000) + tail;
    EXPECT_TRUE(store.Data(*file, 12) == joined);
    ASSERT_TRUE(CopyDone(store));
    EXPECT_EQ(store.ForkFileCount(), 1u);
    // A copy shares the bytes through a link of its own; deleting either leaves the other whole.
    std::optional<int64_t> copy = store.CopyObject(*file, *folder);
    ASSERT_TRUE(copy);
    EXPECT_EQ(store.ForkFileCount(), 2u);
    EXPECT_TRUE(store.Data(*copy, 12) == joined);
    ASSERT_TRUE(store.DeleteObject(*file));
    ASSERT_TRUE(CopyDone(store));
    EXPECT_EQ(store.ForkFileCount(), 1u);
    EXPECT_TRUE(store.Data(*copy, 12) == joined);
    ASSERT_TRUE(store.DeleteObject(*folder));
    ASSERT_TRUE(CopyDone(store));
    EXPECT_EQ(store.ForkFileCount(), 0u);
    EXPECT_EQ(store.IntegrityCheck(), "ok");
}

// A reader on an older snapshot keeps the background copy from reaching the end of the log, so the
// replaced file must stay; once the reader is gone the thread copies again by itself and removes
// it, with no further commit to wake it.
TEST_F(ForkFiles, AReplacedFileGoesAfterAnOldReaderEndsWithoutAnotherCommit) {
    CoreStore store;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    std::optional<int64_t> file = store.CreateObject(kDemoMailbox, 6, 0, "held.bin", {});
    ASSERT_TRUE(file);
    ASSERT_TRUE(Upload(store, *file, Pattern(400000, 9)));
    ASSERT_TRUE(CopyDone(store));
    ASSERT_EQ(store.ForkFileCount(), 1u);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM data;", nullptr, nullptr, nullptr), SQLITE_OK);
    const int64_t runsBefore = store.BackgroundCopyRuns();
    const std::string second = Pattern(500000, 10);
    ASSERT_TRUE(Upload(store, *file, second));
    // The thread's first try after the replacement cannot copy past the reader's snapshot.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store.BackgroundCopyRuns() == runsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(store.BackgroundCopyRuns(), runsBefore);
    EXPECT_TRUE(store.BackgroundCopyDue());
    EXPECT_EQ(store.ForkFileCount(), 2u);
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    ASSERT_TRUE(CopyDone(store));
    EXPECT_EQ(store.ForkFileCount(), 1u);
    EXPECT_TRUE(store.Data(*file, 12) == second);
    EXPECT_EQ(store.IntegrityCheck(), "ok");
}

// A failed upload changes nothing: a refused continuation, a write that fails part-way (a full
// disk, here the file size limit), and a run that ends in the middle of an upload or between a
// file's naming and its commit.
TEST_F(ForkFiles, FailedAndCutOffUploadsLeaveTheOldStreamAndNoFiles) {
    const std::string old = Pattern(500000, 5);
    int64_t object = 0;
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> file = store.CreateObject(kDemoMailbox, 6, 0, "keep.bin", {});
        ASSERT_TRUE(file);
        object = *file;
        ASSERT_TRUE(Upload(store, object, old));
        // A head longer than the stream.
        EXPECT_FALSE(Upload(store, object, Pattern(400000, 6), old.size() + 1));
        EXPECT_TRUE(store.Data(object, 12) == old);
        // The disk fills in the middle of the upload's pieces: the write fails, the upload ends.
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const uint64_t limit = 7u << 19;  // 3.5 MiB: above the seeded store, below the stream
        ASSERT_LT(FileSize(db) + FileSize(db + "-wal"), limit) << "the seed grew past the simulated disk";
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int64_t upload = store.BeginUpload();
        bool allTaken = true;
        const std::string big = Pattern(4u << 20, 7);
        for (size_t at = 0; at < big.size() && allTaken; at += 65536)
            allTaken = store.AddUploadPiece(upload, big.data() + at, std::min<size_t>(65536, big.size() - at));
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
        EXPECT_FALSE(allTaken);
        // The ended upload cannot be committed over the stream, not even as what came before the
        // failed write.
        EXPECT_FALSE(store.CommitUpload(upload, object, 12, 0));
        EXPECT_TRUE(store.Data(object, 12) == old);
        ASSERT_TRUE(CopyDone(store));
        EXPECT_EQ(store.ForkFileCount(), 1u);
    }
    // A child process stops in the middle of an upload without any clean-up, as a crash would.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CoreStore store;
        std::string e;
        if (!store.Open(db, "", &e)) _exit(2);
        int64_t upload = store.BeginUpload();
        const std::string part = Pattern(700000, 8);
        if (!store.AddUploadPiece(upload, part.data(), part.size())) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A file named for a stream whose transaction never committed.
    std::ofstream(db + ".forks/" + std::to_string(object) + "-12-0-1") << "never committed";
    size_t before = 0;
    for (const auto& e : std::filesystem::directory_iterator(db + ".forks")) before += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(before, 3u);  // the stream's file, the cut-off piece file and the stray one
    CoreStore again;
    ASSERT_TRUE(again.Open(db, "", &err)) << err;
    size_t after = 0;
    for (const auto& e : std::filesystem::directory_iterator(db + ".forks")) after += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(after, 1u);
    EXPECT_TRUE(again.Data(object, 12) == old);
    EXPECT_EQ(again.IntegrityCheck(), "ok");
}

// A store from before the fork files (no columns for them) opens with its streams as they were and
// takes new large uploads into files; a restart reads them back.
TEST_F(ForkFiles, AnOlderStoreStaysReadableAndRestartsReadTheFiles) {
    const std::string inside = Pattern(900000, 9), small = "a small stream";
    int64_t a = 0, b = 0;
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        store.SetFileForkThreshold(0);  // everything in the database, as an older store had it
        std::optional<int64_t> fa = store.CreateObject(kDemoMailbox, 6, 0, "a.bin", {});
        std::optional<int64_t> fb = store.CreateObject(kDemoMailbox, 6, 0, "b.bin", {});
        ASSERT_TRUE(fa && fb);
        a = *fa;
        b = *fb;
        ASSERT_TRUE(Upload(store, a, inside));
        ASSERT_TRUE(store.PutData(b, 12, small));
        EXPECT_EQ(store.ForkFileCount(), 0u);
    }
    // The older layout: the table without the file columns, and no fork folder.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        // Nor were the tree counts kept then.
        ASSERT_TRUE(DropKeptTreeCounts(raw)) << sqlite3_errmsg(raw);
        ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE data DROP COLUMN fsize; ALTER TABLE data DROP COLUMN file;", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close(raw);
        std::filesystem::remove_all(db + ".forks");
    }
    const std::string fresh = Pattern(1u << 20, 10);
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, "", &err)) << err;
        EXPECT_TRUE(store.Data(a, 12) == inside);
        EXPECT_EQ(store.Data(b, 12).value_or("<none>"), small);
        ASSERT_TRUE(Upload(store, b, fresh));
        EXPECT_EQ(store.ForkFileCount(), 1u);
        EXPECT_TRUE(store.Data(b, 12) == fresh);
    }
    CoreStore again;
    ASSERT_TRUE(again.Open(db, "", &err)) << err;
    EXPECT_TRUE(again.Data(a, 12) == inside);
    EXPECT_TRUE(again.Data(b, 12) == fresh);
    uint64_t total = 0;
    std::optional<std::string> slice = again.DataSlice(b, 12, 12345, 23456, &total);
    ASSERT_TRUE(slice);
    EXPECT_EQ(*slice, fresh.substr(12345, 23456 - 12345));
    EXPECT_EQ(total, fresh.size());
    EXPECT_EQ(again.ForkFileCount(), 1u);
    EXPECT_EQ(again.IntegrityCheck(), "ok");
}

// A file made for an upload whose data never arrived (the core server stopped in between) is gone
// after the next start; one whose data was stored, or whose writer closed it, stays, and so does a
// file never marked. What the start removes leaves no mark behind.
TEST_F(ForkFiles, AFileMadeForAnUploadThatNeverArrivedIsGoneAfterARestart) {
    struct Case {
        const char* name;
        bool marked;
        std::string data;
        bool arrived;  // the mark taken away (data stored, or the file closed)
        bool stays;
    };
    const std::vector<Case> cases = {
        {"cut-off.bin", true, "", false, false},
        {"stored.bin", true, Pattern(300000, 5), false, true},
        {"closed-empty.bin", true, "", true, true},
        {"stored-and-told.bin", true, "small", true, true},
        {"never-marked.bin", false, "", false, true},
    };
    std::vector<int64_t> ids;
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        for (const Case& c : cases) {
            std::optional<int64_t> id = store.CreateObject(kDemoMailbox, 6, 0, c.name, {});
            ASSERT_TRUE(id);
            if (c.marked) ASSERT_TRUE(store.MarkAwaitingData(*id));
            if (!c.data.empty()) ASSERT_TRUE(Upload(store, *id, c.data));
            if (c.arrived) ASSERT_TRUE(store.DataArrived(*id));
            ids.push_back(*id);
        }
    }
    for (int round = 0; round < 2; round++) {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, "", &err)) << err;
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(store.GetObject(ids[i]).has_value(), cases[i].stays);
            if (cases[i].stays) EXPECT_TRUE(store.Data(ids[i], 12).value_or("") == cases[i].data);
        }
        EXPECT_EQ(store.DropFilesAwaitingData(), 0) << "marks left after the start";
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define ZR_FORK_FILES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_FORK_FILES_ASAN 1
#endif
#endif

// A store opened again after a restart: the usage count that every login asks for walks the
// user's tree through temporary tables. Their page caches must reuse memory from one query to
// the next: fresh memory taken and given back in every query faulted its pages in every query
// and made each login cost several milliseconds of processor time.
TEST_F(ForkFiles, TheUsageCountOfAReopenedStoreTouchesNoFreshMemoryEachTime) {
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        ASSERT_TRUE(Upload(store, kDemoMailbox, Pattern(300000, 3)));
    }
    CoreStore store;
    ASSERT_TRUE(store.Open(db, "", &err)) << err;
    std::optional<CoreUser> demo = store.FindUser("demo");
    ASSERT_TRUE(demo.has_value());
    // The walk itself, which UsageBytes runs after every change below the user's desktop.
    const uint64_t usage = store.CountUsageBytes(demo->desktop);
    EXPECT_GE(usage, 300000u);
    for (int i = 0; i < 20; i++) ASSERT_EQ(store.CountUsageBytes(demo->desktop), usage);
    rusage before{}, after{};
    sqlite3_int64 current = 0, largest = 0;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 1), SQLITE_OK);
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    constexpr int kQueries = 200;
    for (int i = 0; i < kQueries; i++) ASSERT_EQ(store.CountUsageBytes(demo->desktop), usage);
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 0), SQLITE_OK);
    // The caches ask for pages one at a time, never for a block of them.
    EXPECT_LT(largest, 16384) << "largest allocation asked for in " << kQueries << " usage counts";
#if !defined(ZR_FORK_FILES_ASAN)
    // Fresh memory faults at least one page a query; the heap's own pages fault none. (The
    // sanitizer's allocator holds freed blocks back, so there every allocation is fresh memory.)
    EXPECT_LT(after.ru_minflt - before.ru_minflt, kQueries / 10) << "page faults in " << kQueries << " usage counts";
#endif
}

// The usage of a tree is kept between asks; every kind of change below it (a stream written or
// replaced, a file of its own, an object deleted, moved out or in, a copy) is seen at the next
// ask, which agrees with a fresh walk, while a change elsewhere keeps the two trees' counts apart.
TEST_F(ForkFiles, AKeptUsageCountFollowsEveryChangeBelowItsTree) {
    CoreStore store;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    std::optional<CoreUser> demo = store.FindUser("demo"), alice = store.FindUser("alice");
    ASSERT_TRUE(demo && alice);
    std::optional<int64_t> a = store.CreateObject(kDemoMailbox, 6, 0, "a.bin", {});
    std::optional<int64_t> b = store.CreateObject(alice->desktop, 6, 0, "b.bin", {});
    ASSERT_TRUE(a && b);
    const struct {
        const char* change;
        std::function<bool()> apply;
        int64_t demoDelta;
    } kSteps[] = {
        {"a stream written", [&] { return store.PutData(*a, 6, std::string(5000, 'x')); }, 5000},
        {"the stream replaced by a shorter one", [&] { return store.PutData(*a, 6, std::string(1200, 'y')); }, -3800},
        {"a second stream", [&] { return store.PutData(*a, 12, std::string(700, 'z')); }, 700},
        {"a stream in a file of its own", [&] { return Upload(store, *a, Pattern(300000, 5)); }, 300000 - 700},
        {"a stream in another user's tree", [&] { return store.PutData(*b, 6, std::string(999, 'q')); }, 0},
        {"the other user's file moved in", [&] { return store.MoveObject(*b, kDemoMailbox); }, 999},
        {"the file moved out again", [&] { return store.MoveObject(*b, alice->desktop); }, -999},
        {"the file deleted", [&] { return store.DeleteObject(*a); }, -301200},
    };
    uint64_t expected = store.UsageBytes(demo->desktop);
    ASSERT_EQ(expected, store.CountUsageBytes(demo->desktop));
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.change);
        const uint64_t aliceBefore = store.CountUsageBytes(alice->desktop);
        ASSERT_EQ(store.UsageBytes(alice->desktop), aliceBefore);
        ASSERT_TRUE(step.apply());
        expected = uint64_t(int64_t(expected) + step.demoDelta);
        EXPECT_EQ(store.UsageBytes(demo->desktop), expected);
        EXPECT_EQ(store.CountUsageBytes(demo->desktop), expected);
        EXPECT_EQ(store.UsageBytes(alice->desktop), store.CountUsageBytes(alice->desktop));
        // Asked again without a change: the same answer.
        EXPECT_EQ(store.UsageBytes(demo->desktop), expected);
    }
}

// The usage a login reads is kept by the store as things change: after messages and folders are
// added, streams written and replaced, files uploaded, a folder with its messages moved to another
// user and back, objects deleted, a restart, and in a store made before the counts were kept (its
// counts made once when it is opened), every user's usage equals a fresh walk over the tree.
TEST_F(ForkFiles, KeptUsageEqualsAFreshCountAfterEveryKindOfChangeAndARestart) {
    auto agree = [&](CoreStore& store, const char* when) {
        for (const CoreUser& u : store.Users())
            EXPECT_EQ(store.UsageBytes(u.desktop), store.CountUsageBytes(u.desktop)) << when << ": " << u.name;
        EXPECT_EQ(store.UsageBytes(kDemoMailbox), store.CountUsageBytes(kDemoMailbox)) << when;
    };
    uint64_t demoUsage = 0;
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        agree(store, "seeded");
        std::optional<CoreUser> demo = store.FindUser("demo"), alice = store.FindUser("alice");
        ASSERT_TRUE(demo && alice);
        std::optional<int64_t> folder = store.CreateObject(kDemoMailbox, 2, 0, "kept", {});
        ASSERT_TRUE(folder);
        std::vector<int64_t> messages;
        for (int i = 0; i < 6; i++) {
            std::optional<int64_t> m = store.CreateObject(*folder, 4, 0, "m" + std::to_string(i), {});
            ASSERT_TRUE(m);
            ASSERT_TRUE(store.PutData(*m, 6, std::string(100 + i * 37, char('a' + i))));
            messages.push_back(*m);
        }
        agree(store, "messages added");
        ASSERT_TRUE(Upload(store, messages[0], Pattern(200000, 9)));
        ASSERT_TRUE(store.PutData(messages[1], 6, "short"));
        agree(store, "uploaded and replaced");
        ASSERT_TRUE(store.MoveObject(*folder, alice->desktop));
        agree(store, "folder moved to another user");
        ASSERT_TRUE(store.MoveObject(*folder, kDemoMailbox));
        ASSERT_TRUE(store.MoveObject(messages[2], alice->desktop));
        agree(store, "folder moved back, one message moved out");
        ASSERT_TRUE(store.DeleteObject(messages[3]));
        ASSERT_TRUE(store.DeleteObject(messages[2]));
        agree(store, "messages deleted");
        ASSERT_TRUE(Upload(store, messages[4], Pattern(70000, 4)));
        demoUsage = store.UsageBytes(demo->desktop);
        EXPECT_GT(demoUsage, 270000u);
    }
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, "", &err)) << err;
        agree(store, "after a restart");
        std::optional<CoreUser> demo = store.FindUser("demo");
        ASSERT_TRUE(demo);
        EXPECT_EQ(store.UsageBytes(demo->desktop), demoUsage);
    }
    // The counts of an older store: none kept, made when it is opened.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const bool dropped = DropKeptTreeCounts(raw);
        const std::string why = sqlite3_errmsg(raw);
        sqlite3_close(raw);
        ASSERT_TRUE(dropped) << why;
    }
    CoreStore store;
    ASSERT_TRUE(store.Open(db, "", &err)) << err;
    agree(store, "a store made before the counts were kept");
    std::optional<CoreUser> demo = store.FindUser("demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(store.UsageBytes(demo->desktop), demoUsage);
    ASSERT_TRUE(store.DeleteObject(kDemoMailbox));
    agree(store, "the mailbox deleted");
    EXPECT_LT(store.UsageBytes(demo->desktop), demoUsage);
}

}  // namespace fork_files_test
