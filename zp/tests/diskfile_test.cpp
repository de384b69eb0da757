// Disk files, memory files, the read cache, paths and volumes, whole-file reads and profile texts.
#include "common_test_util.h"
#include "task_test_util.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_profile.h"
#include "zp/zp_resource.h"
#include "zp/zp_volume.h"
#include "zp/zp_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "zr_temp_dir.h"

namespace {

using zrtest::TempDir;

// Builds a length-prefixed string: b[0] holds the byte count and the characters follow from b[1],
// with no terminating zero. PStr("b.txt") gives 5, 'b', '.', 't', 'x', 't'. The count is a single
// byte, so s must be at most 255 bytes long.
struct PStr {
    unsigned char b[256];
    explicit PStr(const std::string& s) {
        b[0] = uint8_t(s.size());
        memcpy(b + 1, s.data(), s.size());
    }
    // Lets a PStr be written directly as an argument. The temporary lives until the end of the
    // full expression, so the pointer holds for the duration of the call and must not be kept
    // after it.
    operator const unsigned char*() const { return b; }
};

// The reverse of PStr: takes p[0] characters starting at p + 1, so the result does not depend on a
// terminator.
std::string S(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// The stream is a temporary that is closed at the end of the statement, so the data has been
// handed to the system before the next line runs. Existing contents are replaced. Binary mode
// keeps line endings as given.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
// Reads through the standard library instead of the classes under test, so it shows what really
// reached the file. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Test data that can be computed again from n and seed. i * 31 repeats every 256 bytes, so i >> 16
// is added to make equal offsets in neighbouring 64 KB blocks differ: with seed 1, byte 0 is 7 and
// byte 65536 is 8. A block served in place of another therefore shows up in a comparison.
std::string Pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char((i * 31 + size_t(seed) * 7 + (i >> 16)) & 0xFF);
    return s;
}

// A disk file object on folder/name.
CDiskFile* At(const std::string& folder, const char* name = nullptr) {
    // The caller owns the object and ends it with Release. The checks are EXPECT because gtest's
    // ASSERT macros return without a value and cannot be used in a function that returns one.
    CDiskFile* f = NewDiskFile();
    EXPECT_EQ(f->SetFolderPath(folder.c_str()), 0);
    if (name) {
        EXPECT_EQ(f->SetName(name, false), 0);
    }
    return f;
}

}  // namespace

TEST(DiskFile, CreateWriteReadRenameDelete) {
    TempDir dir;
    CDiskFile* f = At(dir.path(), "a.txt");
    EXPECT_FALSE(f->Exists());
    ASSERT_EQ(f->Create(), 0);
    EXPECT_TRUE(f->Exists());
    // Create does not truncate or reuse an existing file; it reports it.
    EXPECT_EQ(f->Create(), kFSExists);
    ASSERT_EQ(f->Open(fsRead | fsWrite, 3), 0);
    // A second Open is refused while the first is in force, even with fewer rights.
    EXPECT_EQ(f->Open(fsRead, 0), kFSAlreadyOpen);
    std::string data = Pattern(200000, 1);
    ASSERT_EQ(f->Write(data.data(), int32_t(data.size())), 0);
    EXPECT_EQ(f->Tell64(), 200000);
    // Write at 100 leaves the position at 110; an absolute write leaves it where it was.
    ASSERT_EQ(f->Seek64(100, kSeekBOF), 100);
    ASSERT_EQ(f->Write("0123456789", 10), 0);
    EXPECT_EQ(f->Tell64(), 110);
    ASSERT_EQ(f->WriteAt("xy", 2, 5, kSeekAbs), 0);
    EXPECT_EQ(f->Tell64(), 110);
    // A seek to a negative position returns -1 and must leave the current position alone, which
    // the next line checks.
    EXPECT_EQ(f->Seek64(-5, kSeekBOF), -1);
    EXPECT_EQ(f->Tell64(), 110);
    EXPECT_EQ(f->GetSize(), 200000);
    // Make the same two changes to the expected image: ten bytes at 100 from the positioned write
    // and two at 5 from the absolute one.
    data.replace(100, 10, "0123456789");
    data.replace(5, 2, "xy");
    std::string back(data.size(), 0);
    // The count goes in as the number of bytes wanted and comes back as the number read.
    int64_t n = int64_t(back.size());
    ASSERT_EQ(f->ReadAt(&back[0], &n, 0, kSeekAbs), 0);
    EXPECT_EQ(n, 200000);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 200000 bytes.
    EXPECT_TRUE(back == data);
    ASSERT_EQ(f->Close(), 0);
    EXPECT_EQ(f->Close(), kFSNotOpen);
    // Seeking a closed file fails with -1, the same answer as a bad position.
    EXPECT_EQ(f->Seek64(0, kSeekEOF), -1);
    EXPECT_TRUE(ReadFile(dir / "a.txt") == data);

    // Rename within the folder; the object follows.
    ASSERT_EQ(f->Rename(PStr("b.txt")), 0);
    char name[64];
    // The object has taken the new name, so the Delete further down removes b.txt.
    f->GetName(name);
    EXPECT_STREQ(name, "b.txt");
    EXPECT_NE(access((dir / "a.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir / "b.txt").c_str(), F_OK), 0);
    EXPECT_EQ(f->Rename(PStr("b.txt")), 0);  // same name: nothing to do
    // An empty name is refused and the file stays b.txt, or the Delete below would not find it.
    EXPECT_EQ(f->Rename(PStr("")), kFSOpError);
    ASSERT_EQ(f->Delete(), 0);
    EXPECT_FALSE(f->Exists());
    EXPECT_EQ(f->Delete(), kFSNotFound);
    f->Release();
}

TEST(DiskFile, FoldersListingAndUniqueNames) {
    TempDir dir;
    // The same object type stands for a file or a folder; CreateFolder makes a folder at the path
    // the object names.
    CDiskFile* d = At(dir.path(), "sub");
    ASSERT_EQ(d->CreateFolder(), 0);
    EXPECT_EQ(d->CreateFolder(), kFSExists);
    d->Release();
    WriteFile(dir / "one", "1");
    WriteFile(dir / "two", "22");

    CDiskFile* f = At(dir.path());
    EXPECT_TRUE(f->FolderExists());
    // Unique names: a letter, then an odometer suffix; every call makes a new entry.
    std::set<std::string> made;
    // Odd rounds ask for a folder and even rounds for a file, so 30 rounds make 15 of each. The
    // totals further down rest on this split.
    for (int i = 0; i < 30; i++) {
        unsigned char u[64];
        ASSERT_EQ(f->CreateUnique(i % 2 == 1, u), 0);
        std::string n = S(u);
        EXPECT_TRUE(n.size() >= 1 && n.size() <= 3) << n;
        // insert returns false in second when the name was handed out before.
        EXPECT_TRUE(made.insert(n).second) << n;
        EXPECT_EQ(access((dir / n).c_str(), F_OK), 0);
    }
    // Listing: every entry once, folders marked; sidecars are not entries.
    CDiskFile* one = At(dir.path(), "one");
    // Type and creator are stored in a sidecar beside the file, so the folder now holds one more
    // real file that the listing must leave out.
    ASSERT_EQ(one->SetTypeCreator(ZPMakeFourCC("TEXT"), ZPMakeFourCC("ttxt")), 0);
    one->Release();
    std::set<std::string> seen;
    int folders = 0;
    ZPFolderEntry e;
    ZPErr err = f->ListFirst(&e, 3);
    // The loop runs until any nonzero code. The check after it tells the normal end, kFSEOF, from
    // a listing that broke off with an error.
    while (!err) {
        EXPECT_TRUE(seen.insert(e.name).second);
        if (e.attributes & kEntryIsFolder) folders++;
        if (!strcmp(e.name, "two")) {
            EXPECT_EQ(e.dataSize, 2);
        }
        if (!strcmp(e.name, "one")) {
            EXPECT_EQ(e.type, ZPMakeFourCC("TEXT"));
        }
        err = f->ListNext(&e);
    }
    EXPECT_EQ(err, kFSEOF);
    // The three are sub, one and two, and made holds the 30 unique entries: 33 in all, without the
    // sidecar of one.
    EXPECT_EQ(seen.size(), 3u + made.size());
    // sub and the 15 folders made in the odd rounds.
    EXPECT_EQ(folders, 1 + 15);
    int32_t counts[2];
    ASSERT_EQ(f->CountEntries(0, counts), 0);
    // counts[0] is the number of folders, sub plus 15, and counts[1] the number of files, one and
    // two plus 15.
    EXPECT_EQ(counts[0], 16);
    EXPECT_EQ(counts[1], 2 + 15);
    // Folders only.
    int onlyFolders = 0;
    for (err = f->ListFirst(&e, kListFoldersOnly); !err; err = f->ListNext(&e)) {
        EXPECT_TRUE(e.attributes & kEntryIsFolder);
        onlyFolders++;
    }
    EXPECT_EQ(onlyFolders, 16);
    f->Release();

    // Entering and leaving folders; deleting a folder.
    CDiskFile* g = At(dir.path());
    // With false a missing subfolder is an error; with true, as below, it is created and entered.
    EXPECT_EQ(g->EnterSubfolder("missing", false), kFSNotFound);
    g->Release();
    g = At(dir.path());
    EXPECT_EQ(g->EnterSubfolder("missing", true), 0);
    // Back to the temporary folder, so that sub is looked up there and not inside missing.
    ASSERT_EQ(g->GoUp(), 0);
    ASSERT_EQ(g->EnterSubfolder("sub", false), 0);
    EXPECT_TRUE(g->FolderExists());
    ASSERT_EQ(g->DeleteFolder(), 0);
    EXPECT_FALSE(g->FolderExists());
    g->Release();
}

TEST(DiskFile, PathsAndNames) {
    TempDir dir;
    WriteFile(dir / "f.dat", "x");
    CDiskFile* f = NewDiskFile();
    // A path whose last part is an existing file is split: the folder part becomes the folder and
    // the last part the name. When the path is a folder, as further down, the name is left empty.
    ASSERT_EQ(f->SetFolderPath((dir / "f.dat").c_str()), 0);
    char name[64], path[256];
    f->GetName(name);
    EXPECT_STREQ(name, "f.dat");
    ASSERT_EQ(f->GetPath(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir / "f.dat");
    // Three bytes cannot hold the path, and the call says so instead of returning a shortened one.
    EXPECT_EQ(f->GetPath(path, 3), kFSOverflow);
    ASSERT_EQ(f->SetFolderPath(dir.path().c_str()), 0);
    f->GetName(name);
    EXPECT_STREQ(name, "");
    // The last part may be absent, but the folder above it must exist.
    EXPECT_EQ(f->SetFolderPath((dir / "nofolder/x").c_str()), kFSNotFound);
    // Extensions with and without the dot give the same name.
    ASSERT_EQ(f->SetPath(PStr(dir.path()), nullptr, PStr("report"), PStr("txt")), 0);
    f->GetName(name);
    EXPECT_STREQ(name, "report.txt");
    ASSERT_EQ(f->SetPath(PStr(dir.path()), nullptr, PStr("report"), PStr(".txt")), 0);
    f->GetName(name);
    EXPECT_STREQ(name, "report.txt");
    ASSERT_EQ(f->SetPath(PStr(dir.path()), nullptr, PStr("report"), PStr("")), 0);
    f->GetName(name);
    EXPECT_STREQ(name, "report");
    // A name of 64 characters would need 65 bytes with its terminator, while the name buffers here
    // are 64 bytes. It is refused with kFSNotFound, not with an overflow code.
    EXPECT_EQ(f->SetName(std::string(64, 'n').c_str(), false), kFSNotFound);
    f->Release();

    char buf[256] = "/data";
    // The joined path has one slash between the parts, although the second part brought its own.
    ASSERT_NE(ZPJoinPath(buf, "/log.txt"), nullptr);
    EXPECT_STREQ(buf, "/data/log.txt");
    strcpy(buf, "");
    // Nothing is put before the name when the path is empty, since a slash there would turn a
    // relative name into an absolute path.
    ZPJoinPath(buf, "name");
    EXPECT_STREQ(buf, "name");
    strcpy(buf, "/");
    ZPJoinPath(buf, "x");
    EXPECT_STREQ(buf, "/x");
    strcpy(buf, "/a");
    // Joining would need 2 + 1 + 260 characters, more than the 256 bytes of buf. The result is
    // null and the path stays as it was.
    EXPECT_EQ(ZPJoinPath(buf, std::string(260, 'z').c_str()), nullptr);
    EXPECT_STREQ(buf, "/a");
    strcpy(buf, "/data/");
    ZPTrimPath(buf);
    EXPECT_STREQ(buf, "/data");
    strcpy(buf, "/");
    // The root is the one path that keeps its trailing slash; without it the path would be empty.
    ZPTrimPath(buf);
    EXPECT_STREQ(buf, "/");
    strcpy(buf, "a<b>c?.txt");
    // Characters not allowed in names are removed, not replaced: '<', '>' and '?' vanish and the
    // rest closes up.
    ZPCleanName(buf, false);
    EXPECT_STREQ(buf, "abc.txt");
    strcpy(buf, "/a/x|y:z");
    // With true the text is treated as a whole path, so the slashes stay. '|' is removed and ':'
    // is kept.
    ZPCleanName(buf, true);
    EXPECT_STREQ(buf, "/a/xy:z");
    char folder[256], leaf[64];
    ZPSplitPath("/a/b/c.txt", folder, leaf);
    EXPECT_STREQ(folder, "/a/b");
    EXPECT_STREQ(leaf, "c.txt");
    // For an entry directly under the root the folder part is "/", not an empty string.
    ZPSplitPath("/c.txt", folder, leaf);
    EXPECT_STREQ(folder, "/");
    strcpy(buf, "/a/b");
    // Fork 1 is the resource fork. Its path is the same folder with "._" put before the last part,
    // which is the sidecar name the other tests look for.
    ASSERT_EQ(ZPForkPath(buf, 1), 0);
    EXPECT_STREQ(buf, "/a/._b");
}

TEST(DiskFile, MissingFileAndErrorTexts) {
    TempDir dir;
    CDiskFile* f = At(dir.path(), "nothing.here");
    ZPErr err = f->Open(fsRead, 0);
    EXPECT_EQ(err, kFSNotFound);
    EXPECT_STREQ(ZPFileErrorName(err), "object does not exist");
    unsigned char t[256];
    ASSERT_TRUE(GetErrorText(err, t));
    EXPECT_EQ(S(t), "object does not exist");
    // Opening with neither the read nor the write flag is a bad argument, and that is reported
    // although the file is missing too.
    EXPECT_EQ(f->Open(0, 0), kFSBadArgs);
    f->Release();
    EXPECT_STREQ(ZPFileErrorName(4200), "unknown error");
    EXPECT_STREQ(ZPFileErrorName(0), "no error");
    // Pairs of an input and the code expected for it. Several system errors may share one code, as
    // ENOENT and ENOTDIR do. 4109 and 4128 are already codes of this library and must come through
    // unchanged.
    struct Case {
        int os;
        ZPErr code;
    } cases[] = {{0, 0},          {ENOENT, 4105}, {ENOTDIR, 4105}, {EACCES, 4117}, {EEXIST, 4106},
                 {ENOSPC, 4102},  {EIO, 4101},    {EXDEV, 4116},   {ENOMEM, 4108}, {ENAMETOOLONG, 4103},
                 {EMFILE, 4121},  {ESPIPE, 4128}, {4109, 4109},    {4128, 4128},   {EBADF, 4125}};
    for (const Case& c : cases) EXPECT_EQ(MapOSError(c.os, nullptr), c.code) << c.os;
    // Mapping twice gives the same as mapping once, so a caller need not know whether a code has
    // been mapped already.
    EXPECT_EQ(MapOSError(MapOSError(ENOENT, nullptr), nullptr), 4105);
    // A system error with no code of its own falls back to the general failure.
    EXPECT_EQ(MapOSError(EKEYREJECTED, nullptr), kFSOpError);
}

// ---------------------------------------------------------------------------------------------
// The read cache

// Starts two "Disk IO" workers for the test and stops them, with the counts put back, after it.
class DiskWorkers : public testing::Test {
protected:
    void SetUp() override {
        ZPSetMaxWorkers(2);
        ZPSetMaxDedicatedWorkers(0);
        // A failure here skips the test body, but gtest still calls TearDown, so the counts are
        // put back in that case too.
        ASSERT_TRUE(ZPInitWorkerThreads());
    }
    void TearDown() override {
        // The workers are stopped before the counts change. The counts are restored as fixed
        // values, not from what was set before SetUp.
        ZPStopWorkerThreads();
        ZPSetMaxWorkers(64);
        ZPSetMaxDedicatedWorkers(-1);
    }
};
// gtest wants one fixture class per test suite, and FileCache and DiskFile are already used with
// plain TEST. The cases that need workers therefore go under derived names.
class FileCacheOnWorkers : public DiskWorkers {};
class DiskFileOnWorkers : public DiskWorkers {};

// The read cache is shared by the whole process: blocks that earlier tests left behind (and their
// use counts, which let busy blocks outlive the soft limit) would change what eviction does here.
// The test starts from an empty cache; the soft limit is back at its default afterwards and the
// test's own blocks are gone.
class FileCacheLimit : public testing::Test {
protected:
    void SetUp() override {
        DropAllBlocks();
        ASSERT_EQ(ZPGetFileCacheStats().blocksInUse, 0u) << "blocks that cannot be freed were left in the cache";
    }
    void TearDown() override {
        // The limit goes back first and the blocks are dropped after it, so the next test meets
        // both the default limit and none of this test's blocks.
        ZPSetFileCacheLimit(kZPCacheBlockLimit);
        DropAllBlocks();
    }
};

// HOME, the program folder and the volume table are back as they were after the test.
class ProgramPlaces : public testing::Test {
protected:
    void TearDown() override {
        // Both places are restored before the volume table is reset. The reset has to come last so
        // that nothing in the table still stems from folders the test had set.
        ZPSetAppFolderPath(nullptr);
        home_.Restore();
        ZPResetVolumeTable();
    }

private:
    // Constructed with the fixture, so it exists before the test body changes HOME. TearDown
    // restores it explicitly because the destructor would run only after the volume table had been
    // reset.
    zptest::SavedEnv home_{"HOME"};
};
class DiskFilePlaces : public ProgramPlaces {};
class VolumePlaces : public ProgramPlaces {};

TEST(FileCache, ReadsAcrossBlocksAndPastTheEnd) {
    TempDir dir;
    // Three full blocks of 65536 bytes and a fourth of 100, 196708 bytes in all.
    std::string data = Pattern(3 * 65536 + 100, 2);
    WriteFile(dir / "big", data);
    WriteFile(dir / "small", Pattern(100, 3));
    CDiskFile* f = At(dir.path(), "big");
    ASSERT_EQ(f->Open(fsRead, 0), 0);
    char buf[200000];
    int64_t n = 10;
    // Ten bytes from 65530 cross the first block boundary: six come from block 0 and four from
    // block 1.
    ASSERT_EQ(f->ReadAt(buf, &n, 65530, kSeekAbs), 0);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(65530, 10));
    n = 200000;
    // Only 65636 bytes are left from 131072 on. A short read returns kFSEOF and still delivers
    // what there was, so a caller must look at n and not just at the code.
    EXPECT_EQ(f->ReadAt(buf, &n, 65536 * 2, kSeekAbs), kFSEOF);
    EXPECT_EQ(n, 65536 + 100);
    EXPECT_EQ(std::string(buf, size_t(n)), data.substr(65536 * 2));
    // n was changed by the previous call and has to be set again before each read.
    n = 10;
    EXPECT_EQ(f->ReadAt(buf, &n, -1, kSeekAbs), kFSBadArgs);
    n = 10;
    // 7 is not one of the seek modes.
    EXPECT_EQ(f->ReadAt(buf, &n, 0, 7), kFSBadArgs);
    f->Release();

    CDiskFile* s = At(dir.path(), "small");
    ASSERT_EQ(s->Open(fsRead, 0), 0);
    n = 100;
    EXPECT_EQ(s->ReadAt(buf, &n, 50, kSeekAbs), kFSEOF);
    EXPECT_EQ(n, 50);
    // Read uses the current position and a 32-bit count, while ReadAt takes its own offset and a
    // 64-bit count.
    int32_t m = 100;
    s->Seek64(90, kSeekBOF);
    EXPECT_EQ(s->Read(buf, &m), kFSEOF);
    EXPECT_EQ(m, 10);
    // The position moves by the 10 bytes read, not by the 100 asked for.
    EXPECT_EQ(s->Tell64(), 100);
    s->Release();
}

TEST(FileCache, TwoObjectsOnOneFileSeeEachOthersWrites) {
    TempDir dir;
    std::string data = Pattern(100000, 4);
    WriteFile(dir / "shared", data);
    CDiskFile* a = At(dir.path(), "shared");
    CDiskFile* b = At(dir.path(), "shared");
    ASSERT_EQ(a->Open(fsRead, 0), 0);
    ASSERT_EQ(b->Open(fsRead | fsWrite, 0), 0);
    char buf[64];
    int64_t n = 16;
    ASSERT_EQ(a->ReadAt(buf, &n, 1000, kSeekAbs), 0);  // block 0 cached through a
    // The statistics cover the whole process, so tests compare against a value taken beforehand
    // and not against fixed numbers.
    uint64_t loads = ZPGetFileCacheStats().loads;
    ASSERT_EQ(b->WriteAt("NEWBYTES", 8, 1004, kSeekBOF), 0);
    n = 16;
    ASSERT_EQ(a->ReadAt(buf, &n, 1000, kSeekAbs), 0);
    // The 16 bytes from 1000: four old ones, the eight written at 1004 and four old ones from
    // 1012.
    EXPECT_EQ(std::string(buf, 16), data.substr(1000, 4) + "NEWBYTES" + data.substr(1012, 4));
    EXPECT_EQ(ZPGetFileCacheStats().loads, loads);  // served from the patched block
    // A write the cache cannot follow (absolute mode) drops the blocks; the next read reloads.
    ASSERT_EQ(b->WriteAt("abcd", 4, 1000, kSeekAbs), 0);
    n = 8;
    ASSERT_EQ(a->ReadAt(buf, &n, 1000, kSeekAbs), 0);
    // The first four bytes come from the absolute write and the next four from the earlier write
    // at 1004, which shows that the reload fetched both from the file.
    EXPECT_EQ(std::string(buf, 8), "abcdNEWB");
    EXPECT_EQ(ZPGetFileCacheStats().loads, loads + 1);
    a->Release();
    b->Release();
}

TEST(FileCache, FailedWriteDropsInsteadOfPatching) {
    TempDir dir;
    WriteFile(dir / "ro", "original-content");
    CDiskFile* f = At(dir.path(), "ro");
    ASSERT_EQ(f->Open(fsRead, 0), 0);
    char buf[32];
    int64_t n = 16;
    // Brings the block into the cache. Without this read there would be nothing that a failed
    // write could spoil.
    ASSERT_EQ(f->ReadAt(buf, &n, 0, kSeekAbs), 0);
    // The file is open for reading only: the write fails and must not reach the cache.
    EXPECT_NE(f->WriteAt("XXXXXXXX", 8, 0, kSeekBOF), 0);
    n = 16;
    ASSERT_EQ(f->ReadAt(buf, &n, 0, kSeekAbs), 0);
    EXPECT_EQ(std::string(buf, 16), "original-content");
    f->Release();
}

TEST_F(FileCacheOnWorkers, TwoTasksShareOneLoad) {
    TempDir dir;
    // Statics, because the lambdas below capture nothing and can name only variables with static
    // storage. They are assigned separately from their definitions so that a repeated run in one
    // process starts afresh.
    static std::string data;
    data = Pattern(65536 * 2, 5);
    WriteFile(dir / "blocks", data);
    static CDiskFile* file;
    file = At(dir.path(), "blocks");
    ASSERT_EQ(file->Open(fsRead, 0), 0);
    static std::string got[2];
    static uint64_t loadsBefore, waitsBefore;
    loadsBefore = ZPGetFileCacheStats().loads;
    waitsBefore = ZPGetFileCacheStats().waits;
    static std::function<void()> r0 = [] {
        char b[100];
        int64_t n = 100;
        // Offset 70000 lies in block 1, which covers 65536 to 131071. Nothing has read it yet, so
        // the first task must load it.
        EXPECT_EQ(file->ReadAt(b, &n, 70000, kSeekAbs), 0);
        got[0].assign(b, size_t(n));
    };
    static std::function<void()> r1 = [] {
        char b[100];
        int64_t n = 100;
        EXPECT_EQ(file->ReadAt(b, &n, 70000, kSeekAbs), 0);
        got[1].assign(b, size_t(n));
    };
    tasktest::RunKernel([] {
        tasktest::Spawn(&r0);
        tasktest::Spawn(&r1);
    });
    EXPECT_EQ(got[0], data.substr(70000, 100));
    EXPECT_EQ(got[1], got[0]);
    // One task loads the block and the other finds the load under way and waits for it: one more
    // load and one more wait. Two loads would mean that the tasks did not share the block.
    EXPECT_EQ(ZPGetFileCacheStats().loads, loadsBefore + 1);
    EXPECT_EQ(ZPGetFileCacheStats().waits, waitsBefore + 1);
    file->Release();
}

TEST_F(FileCacheLimit, SoftLimitEvictsIdleBlocks) {
    TempDir dir;
    WriteFile(dir / "f", Pattern(65536 * 40, 6));
    // The file has 40 blocks, five times the limit, so reading through it has to push blocks out.
    ZPSetFileCacheLimit(8);
    CDiskFile* f = At(dir.path(), "f");
    ASSERT_EQ(f->Open(fsRead, 0), 0);
    char b[16];
    for (int i = 0; i < 40; i++) {
        int64_t n = 16;
        ASSERT_EQ(f->ReadAt(b, &n, int64_t(i) * 65536, kSeekAbs), 0);
    }
    // The limit is soft, so the check leaves room for two blocks above the 8. Without eviction
    // about 40 would be in use.
    EXPECT_LE(ZPGetFileCacheStats().blocksInUse, 10u);
    f->Release();
}

// ---------------------------------------------------------------------------------------------
// Copies, Macintosh information, whole-file reads

TEST(DiskFile, CopyKeepsTypeAndCreator) {
    TempDir dir;
    std::string data = Pattern(150000, 7);
    WriteFile(dir / "src", data);
    CDiskFile* src = At(dir.path(), "src");
    ASSERT_EQ(src->SetTypeCreator(ZPMakeFourCC("TEXT"), ZPMakeFourCC("ttxt")), 0);
    CDiskFile* dst = At(dir.path(), "dst");
    // Both objects are closed at this point and dst does not exist yet: CopyTo opens, creates and
    // closes what it needs, and the two checks below make sure that neither is left open.
    ASSERT_EQ(src->CopyTo(dst), 0);
    EXPECT_FALSE(src->IsOpen());
    EXPECT_FALSE(dst->IsOpen());
    EXPECT_TRUE(ReadFile(dir / "dst") == data);
    ZPEntryInfo info;
    ASSERT_EQ(dst->GetEntryInfo(&info, 3), 0);
    EXPECT_EQ(info.type, ZPMakeFourCC("TEXT"));
    EXPECT_EQ(info.creator, ZPMakeFourCC("ttxt"));
    EXPECT_EQ(info.dataSize, 150000);
    EXPECT_EQ(S(info.name), "dst");
    // A file without a sidecar has no type, creator or resource fork.
    WriteFile(dir / "plain", "p");
    CDiskFile* plain = At(dir.path(), "plain");
    // info still holds the values of dst. A type of 0 afterwards shows that the fields are cleared
    // for a file without a sidecar, not left as they were.
    ASSERT_EQ(plain->GetEntryInfo(&info, 3), 0);
    plain->Release();
    EXPECT_EQ(info.type, 0u);
    EXPECT_EQ(info.resSize, 0);
    // An empty source sets the destination's length to 0.
    WriteFile(dir / "empty", "");
    WriteFile(dir / "old", "old contents");
    CDiskFile* empty = At(dir.path(), "empty");
    CDiskFile* old = At(dir.path(), "old");
    ASSERT_EQ(empty->CopyTo(old), 0);
    empty->Release();
    old->Release();
    EXPECT_EQ(ReadFile(dir / "old"), "");
    // Deleting a file takes its sidecar along.
    ASSERT_EQ(src->Delete(), 0);
    EXPECT_NE(access((dir / "._src").c_str(), F_OK), 0);
    src->Release();
    dst->Release();
}

TEST(DiskFile, CopyToAFullDiskFails) {
    // /dev/full is a Linux device on which every write fails with "no space left". Where it is
    // missing the test is skipped, since a full disk cannot be had otherwise.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    WriteFile(dir / "src", Pattern(100000, 8));
    CDiskFile* src = At(dir.path(), "src");
    CDiskFile* full = NewDiskFile();
    ASSERT_EQ(full->SetFolderPath("/dev/full"), 0);
    EXPECT_EQ(src->CopyTo(full), kFSWriteErr);
    src->Release();
    full->Release();
}

TEST(DiskFile, ResourceForkInTheSidecar) {
    TempDir dir;
    WriteFile(dir / "doc", "data fork");
    CDiskFile* f = At(dir.path(), "doc");
    // From here Create, Open, WriteAt and GetSize work on the sidecar, not on doc itself.
    f->SetFork(1);
    // Succeeds although doc exists, because the resource fork is an entry of its own.
    ASSERT_EQ(f->Create(), 0);
    ASSERT_EQ(f->Open(fsRead | fsWrite, 0), 0);
    ASSERT_EQ(f->WriteAt("resource bytes", 14, 0, kSeekBOF), 0);
    EXPECT_EQ(f->GetSize(), 14);
    ASSERT_EQ(f->Close(), 0);
    // Switched back only after Close, so the open descriptor and the chosen fork never disagree.
    f->SetFork(0);
    ZPEntryInfo info;
    ASSERT_EQ(f->GetEntryInfo(&info, 3), 0);
    EXPECT_EQ(info.resSize, 14);
    EXPECT_EQ(info.dataSize, 9);
    EXPECT_EQ(ReadFile(dir / "doc"), "data fork");
    ZPHandle h = ZPNewHandle(0);
    // The last argument selects the resource fork. The object itself is set to the data fork, yet
    // the 14 resource bytes arrive and not the 9 of the data.
    ASSERT_EQ(ZPReadFileIntoHandle(f, h, 1000, false, true), 0);
    ASSERT_EQ(ZPGetHandleSize(h), 14u);
    ZPDisposeHandle(h);
    f->Release();
}

TEST(WholeFile, LimitsAndTermination) {
    TempDir dir;
    WriteFile(dir / "big", Pattern(12000, 9));
    char* block = nullptr;
    CDiskFile* base = At(dir.path());
    // The file is longer than a small file may be: the first 9999 bytes are kept and a zero
    // follows at index 9999, making a block of 10000 bytes.
    ASSERT_EQ(ZPReadSmallFile(&block, PStr("big"), nullptr, base, true), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, Pattern(12000, 9).data(), 9999), 0);
    EXPECT_EQ(block[9999], 0);
    EXPECT_EQ(ZPReadSmallFile(&block, PStr("missing"), nullptr, base, false), kFSNotFound);
    EXPECT_EQ(block, nullptr);
    base->Release();
    ZPDisposePtr(block);

    // The length is given explicitly; without it the string would stop before the zero byte.
    WriteFile(dir / "nul", std::string("abc\0", 4));
    WriteFile(dir / "text", "abc");
    ZPHandle h = ZPNewHandle(0);
    CDiskFile* nul = At(dir.path(), "nul");
    CDiskFile* text = At(dir.path(), "text");
    // With the fourth argument true the result ends in a zero byte. nul already ends in one and
    // stays at 4 bytes, while text has 3 and gets one added.
    ASSERT_EQ(ZPReadFileIntoHandle(nul, h, 1000, true, false), 0);
    EXPECT_EQ(ZPGetHandleSize(h), 4u);
    ASSERT_EQ(ZPReadFileIntoHandle(text, h, 1000, true, false), 0);
    EXPECT_EQ(ZPGetHandleSize(h), 4u);
    EXPECT_EQ(static_cast<char*>(ZPLockHandle(h))[3], 0);
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    nul->Release();
    text->Release();
}

TEST_F(DiskFilePlaces, LocateBesideTheProgram) {
    TempDir dir;
    // HOME points at a folder with nothing in it for the search to find, so the search has to go
    // on to the program folder.
    setenv("HOME", dir.path().c_str(), 1);  // no documents folder below it
    ZPSetAppFolderPath((dir / "app").c_str());
    mkdir((dir / "app").c_str(), 0755);
    WriteFile(dir / "app/zaruvevu.mg", "x");
    CDiskFile* f = NewDiskFile();
    ASSERT_EQ(f->Locate(nullptr, "zaruvevu.mg"), 0);
    ASSERT_NE(f->GetLocation(), nullptr);
    EXPECT_GE(f->GetLocation()->kind, 7);
    char path[256];
    f->GetPath(path, sizeof path);
    EXPECT_EQ(std::string(path), dir / "app/zaruvevu.mg");
    // Found in none of the places, the file is reported as missing.
    EXPECT_EQ(f->Locate(nullptr, "absent.mg"), kFSNotFound);
    f->Release();
}

TEST_F(VolumePlaces, RootAndLogicalVolumes) {
    TempDir dir;
    ZPSetAppFolderPath(dir.path().c_str());
    setenv("HOME", dir.path().c_str(), 1);
    mkdir((dir / "Volumes").c_str(), 0755);
    mkdir((dir / "Volumes/Archive").c_str(), 0755);
    // The table is rebuilt after the folders and both places are set, so that it takes in
    // Volumes/Archive.
    ZPResetVolumeTable();
    int16_t root, archive, v;
    ASSERT_EQ(ZPGetVolumeOfPath("/etc/passwd", &root), 0);
    // x does not exist; the volume is worked out from the path alone. The closest volume root
    // above it wins, so this is Archive and not the root.
    ASSERT_EQ(ZPGetVolumeOfPath((dir / "Volumes/Archive/x").c_str(), &archive), 0);
    EXPECT_NE(root, archive);
    // A path beside Volumes belongs to no logical volume and falls to the root.
    ASSERT_EQ(ZPGetVolumeOfPath((dir / "x").c_str(), &v), 0);
    EXPECT_EQ(v, root);
    char buf[256];
    ASSERT_EQ(ZPGetVolumeName(archive, buf), 0);
    EXPECT_STREQ(buf, "Archive");
    ASSERT_EQ(ZPGetVolumeRoot(archive, buf), 0);
    EXPECT_EQ(std::string(buf), dir / "Volumes/Archive");
    EXPECT_TRUE(ZPIsVolumeOnline(archive));
    EXPECT_EQ(ZPGetVolumeRoot(999, buf), kFSNoVolume);
    uint32_t freeKB = 0, totalKB = 0;
    ASSERT_EQ(ZPGetVolumeSpace(root, &freeKB, &totalKB), 0);
    EXPECT_GT(totalKB, 0u);
    ASSERT_EQ(ZPGetNthVolume(0, &v), 0);
    // Volumes are counted from 0. Index 2 is already past the end, so there are exactly two: the
    // root and Archive.
    EXPECT_EQ(ZPGetNthVolume(2, &v), kFSEOF);
}

// ---------------------------------------------------------------------------------------------
// Memory files

TEST(MemFile, ReadsWritesLinesAndSeeks) {
    ZPHandle h = ZPNewHandle(10);
    memcpy(ZPLockHandle(h), "0123456789", 10);
    ZPUnlockHandle(h);
    CMemFile* m = new CMemFile;
    // Attaching borrows the handle: the file works on the caller's memory, and the caller still
    // has to dispose of it.
    ASSERT_EQ(m->AttachHandle(h), 0);
    char buf[32];
    int32_t n = 20;
    EXPECT_EQ(m->Read(buf, &n), kFSEOF);
    EXPECT_EQ(n, 10);
    // A read at the very end gives kFSEOF again, with a count of 0.
    n = 20;
    EXPECT_EQ(m->Read(buf, &n), kFSEOF);
    EXPECT_EQ(n, 0);
    // Seeking past the end grows a borrowed image.
    EXPECT_EQ(m->Seek64(100, kSeekBOF), 100);
    EXPECT_EQ(ZPGetHandleSize(h), 100u);
    EXPECT_EQ(m->Seek64(-1, kSeekBOF), -1);
    // Seek64 has just -1 to return, so the reason is kept in the object for GetError.
    EXPECT_EQ(m->GetError(), kFSSeekFailed);
    m->Seek64(0, kSeekEOF);
    ASSERT_EQ(m->Write("abcde", 5), 0);
    EXPECT_EQ(m->GetSize(), 105);
    // A relative seek by 0 moves nothing and returns the position.
    EXPECT_EQ(m->Seek64(0, kSeekREL), 105);
    EXPECT_EQ(m->DetachHandle(), h);
    m->Release();
    EXPECT_EQ(ZPGetHandleSize(h), 105u);  // the caller's handle outlives the file

    // An owned image keeps its size when seeking beyond it.
    CMemFile* o = new CMemFile;
    ZPHandle own = ZPNewHandle(10);
    // Adopting hands ownership over. The caller's variable is set to 0, so it cannot dispose of
    // the handle by mistake.
    ASSERT_EQ(o->AdoptHandle(&own), 0);
    EXPECT_EQ(own, 0u);
    EXPECT_EQ(o->Seek64(100, kSeekBOF), 100);
    EXPECT_EQ(o->GetSize(), 10);
    n = 5;
    // The position of 100 lies beyond the 10 bytes, so nothing can be read there.
    EXPECT_EQ(o->Read(buf, &n), kFSEOF);
    EXPECT_EQ(n, 0);
    o->Release();
    // h was borrowed and is disposed of here. own needs no such call, as it went to the file.
    ZPDisposeHandle(h);

    // Lines: CR LF, the end, and a buffer too small.
    struct Case {
        const char* text;
        // Buffer size including the terminator: with 3, two characters fit.
        int32_t cap;
        std::vector<std::pair<std::string, ZPErr>> lines;
    } cases[] = {
        {"ab\r\nxy", 32, {{"ab", 0}, {"xy", kFSEOF}}},
        {"abcdef\n", 3, {{"ab", kFSOverflow}, {"ab", kFSOverflow}}},
        {"a\n\nb\r", 32, {{"a", 0}, {"", 0}, {"b", kFSEOF}}},
    };
    for (const Case& c : cases) {
        ZPHandle t = 0;
        // strlen leaves the terminator out, so the lines end at the end of the image and not at a
        // zero byte.
        ZPPtrToHandle(c.text, &t, strlen(c.text));
        CMemFile* lf = new CMemFile;
        lf->AdoptHandle(&t);
        for (auto& [text, err] : c.lines) {
            char line[64];
            // In: the room in the buffer. Out: the length of the line without its ending or
            // terminator.
            int32_t len = c.cap;
            EXPECT_EQ(lf->ReadLine(line, &len), err) << c.text;
            EXPECT_EQ(std::string(line, size_t(len)), text) << c.text;
        }
        lf->Release();
    }
}

TEST(MemFile, LoadFromADiskFileAndIdentity) {
    TempDir dir;
    WriteFile(dir / "img", Pattern(70000, 10));
    CDiskFile* d = At(dir.path(), "img");
    ASSERT_EQ(d->Open(fsRead, 0), 0);
    CMemFile* m = new CMemFile;
    ASSERT_EQ(m->LoadFrom(d), 0);
    EXPECT_EQ(m->GetSize(), 70000);
    // Loading also takes over the identity of the source, so the memory file answers with the disk
    // file's kind and name.
    EXPECT_EQ(m->GetKind(), kFileKindDisk);
    char name[64];
    m->GetName(name);
    EXPECT_STREQ(name, "img");
    // The bytes are copied while the handle is locked, so the comparison can be made after
    // unlocking.
    std::string image(static_cast<const char*>(ZPLockHandle(m->GetHandle())), 70000);
    ZPUnlockHandle(m->GetHandle());
    EXPECT_TRUE(image == Pattern(70000, 10));
    // A disk file cannot take a memory file's identity.
    CMemFile* plain = new CMemFile;
    EXPECT_EQ(d->TakeIdentity(plain), kFSBadArgs);
    plain->Release();
    m->Release();
    d->Release();
}

// ---------------------------------------------------------------------------------------------
// Profile texts

namespace {
struct Profile {
    // Opened from bytes in memory by the constructor and closed without saving by the destructor,
    // so each test leaves nothing behind even when it ends early.
    ProfileText p;
    explicit Profile(const std::string& text) {
        ProfileTextInit(&p);
        EXPECT_EQ(ProfileTextOpenBytes(&p, text.data(), int32_t(text.size())), 0);
    }
    ~Profile() { ProfileTextClose(&p, false); }
    // result receives the code of the lookup: 0 when the key was found, even with an empty value,
    // 1 when the section does not exist and 2 when the section has no such key.
    std::string Get(const char* section, const char* key, int32_t* result = nullptr) {
        char out[256];
        int32_t r = ProfileTextGet(&p, section, key, out, 255);
        if (result) *result = r;
        return out;
    }
};
}  // namespace

TEST(ProfileText, SectionsKeysAndTypedValues) {
    Profile cf(
        "# local settings\n"
        "Top = 1\n"
        "[Debug]\n"
        "DBG_InetSvc = 2\n"
        "DBG_ICHTTP = 3 # comment\n"
        "DBG_ICHTTP = 5\n"
        "key=2\n"
        "/* a comment\n over lines */ Joined = \"a\\\n"
        "b\"\n"
        "Empty =\n"
        "Cont = \\\n  6\n"
        "[Config]\n"
        "LogDateFmt = \"%Y-%m-%d\"\n"
        "Address = 10.0.0.1\n"
        "Quoted = \"10.0.0.1\"\n"
        "Octal = 007\n"
        "Escapes = \"\\x41\\x40\\t\\q\"\n"
        "Word = hello_world.x\n"
        "Big = 99999999999\n"
        "Negative = -42\n"
        "[Socket]\r\n"
        "Port = 143\r\n");
    // Section and key names are compared without regard to case.
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "debug", "dbg_inetsvc", 0), 2);
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Debug", "DBG_ICHTTP", 0), 5);  // the last one wins
    int32_t r;
    cf.Get("Debug", "key", &r);
    EXPECT_EQ(r, 2);  // key=2 is one word, not the key "key"
    EXPECT_EQ(cf.Get("Debug", "Empty", &r), "");
    EXPECT_EQ(r, 0);
    cf.Get("Nowhere", "x", &r);
    EXPECT_EQ(r, 1);
    cf.Get("Debug", "Port", &r);
    EXPECT_EQ(r, 2);  // belongs to another section
    // A null section means the lines before the first section header.
    EXPECT_EQ(ProfileTextGetInt(&cf.p, nullptr, "Top", 0), 1);
    EXPECT_EQ(cf.Get("Config", "LogDateFmt"), "%Y-%m-%d");
    // Values come back as written; the integer getter takes whole numbers only.
    EXPECT_EQ(cf.Get("Config", "Address"), "10.0.0.1");
    // The text starts with a number but is not one as a whole, so the default comes back and not
    // 10.
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Config", "Address", -1), -1);
    EXPECT_EQ(cf.Get("Config", "Quoted"), "10.0.0.1");
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Config", "Octal", 0), 7);
    // \x41 is 'A', \x40 is '@' and \t a tab. An unknown escape such as \q loses its backslash and
    // keeps the letter.
    EXPECT_EQ(cf.Get("Config", "Escapes"), "A@\tq");
    EXPECT_EQ(cf.Get("Config", "Word"), "hello_world.x");
    // 99999999999 does not fit in 32 bits. The default is returned, not a clipped or wrapped
    // number.
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Config", "Big", -1), -1);
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Config", "Negative", 0), -42);
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Socket", "Port", 0), 143);
    // A backslash at the end of a line joins it to the next, inside quotes as here and outside
    // them as with Cont. The comment before the key spans two lines and is skipped.
    EXPECT_EQ(cf.Get("Debug", "Joined"), "ab");
    EXPECT_EQ(ProfileTextGetInt(&cf.p, "Debug", "Cont", 0), 6);
    char out[256];
    // The getter returns the length of the text it delivered, here that of the default.
    EXPECT_EQ(ProfileTextGetString(&cf.p, "Config", "Missing", "dflt", out, 255), 4);
    EXPECT_STREQ(out, "dflt");
    // Reading never changes the text.
    EXPECT_EQ(cf.p.size, int32_t(ZPGetHandleSize(cf.p.text)));
}

TEST(ProfileText, OpenFromTheProgramFolderAndSave) {
    TempDir dir;
    WriteFile(dir / "zaruvevu.cf", "[Debug]\nDBG_InetSvc = 4\n");
    ZPSetAppFolderPath(dir.path().c_str());
    ProfileText p;
    ProfileTextInit(&p);
    // With no folder object given, the name is looked up in the program folder.
    ASSERT_EQ(ProfileTextOpen(&p, PStr("zaruvevu.cf"), nullptr), 0);
    EXPECT_EQ(ProfileTextGetInt(&p, "Debug", "DBG_InetSvc", 0), 4);
    // Closing with true writes the text back. It was not changed, so the file must come out byte
    // for byte the same.
    ASSERT_EQ(ProfileTextClose(&p, true), 0);
    EXPECT_EQ(ReadFile(dir / "zaruvevu.cf"), "[Debug]\nDBG_InetSvc = 4\n");
    EXPECT_EQ(ProfileTextClose(&p, false), kFSNotOpen);
    EXPECT_EQ(ProfileTextOpen(&p, PStr("absent.cf"), nullptr), kFSNotFound);
    EXPECT_EQ(ProfileTextOpen(&p, nullptr, nullptr), kFSNotFound);
    // No fixture restores the program folder for this test, so it is put back here.
    ZPSetAppFolderPath(nullptr);
}

// Inside a task every system call goes to a "Disk IO" worker while the task waits, and other
// tasks run meanwhile.
TEST_F(DiskFileOnWorkers, OperationsFromTasksRunOnWorkers) {
    TempDir dir;
    static std::string folder;
    folder = dir.path();
    static int otherRan;
    // Set on each run, because the initialiser of a static takes effect once per process.
    otherRan = 0;
    static std::function<void()> worker = [] {
        // The checks in this task are EXPECT, so a failure does not leave the function before
        // Release.
        CDiskFile* f = At(folder, "t.dat");
        EXPECT_EQ(f->Create(), 0);
        EXPECT_EQ(f->Open(fsRead | fsWrite, 0), 0);
        // 300000 bytes span five cache blocks, the last one partly filled.
        std::string data = Pattern(300000, 11);
        EXPECT_EQ(f->Write(data.data(), int32_t(data.size())), 0);
        std::string back(data.size(), 0);
        int64_t n = int64_t(back.size());
        EXPECT_EQ(f->ReadAt(&back[0], &n, 0, kSeekAbs), 0);
        EXPECT_TRUE(back == data);
        EXPECT_EQ(f->SetTypeCreator(ZPMakeFourCC("TEXT"), ZPMakeFourCC("ttxt")), 0);
        EXPECT_EQ(f->Close(), 0);
        ZPEntryInfo info;
        // Works on the closed file, and the type information set while it was open is found again.
        EXPECT_EQ(f->GetEntryInfo(&info, 3), 0);
        EXPECT_EQ(info.dataSize, 300000);
        EXPECT_EQ(info.creator, ZPMakeFourCC("ttxt"));
        EXPECT_EQ(f->Delete(), 0);
        EXPECT_FALSE(f->Exists());
        f->Release();
    };
    static std::function<void()> other = [] {
        for (int i = 0; i < 5; i++) {
            otherRan++;
            ZPTaskYield();
        }
    };
    tasktest::RunKernel([] {
        tasktest::Spawn(&worker);
        tasktest::Spawn(&other);
    });
    EXPECT_EQ(otherRan, 5);
}

// Blocks belong to the file: a later object reads them without a load, unless the file was
// changed by someone else in between.
TEST(FileCache, BlocksOutliveTheObjectUntilTheFileChanges) {
    TempDir dir;
    WriteFile(dir / "f", std::string(1000, 'a'));
    char buf[16];
    // Makes a new object each time and releases it, so nothing but the process-wide cache can
    // carry data from one call to the next.
    auto readOnce = [&](std::string* out) {
        CDiskFile* f = At(dir.path(), "f");
        EXPECT_EQ(f->Open(fsRead, 0), 0);
        int64_t n = 8;
        EXPECT_EQ(f->ReadAt(buf, &n, 0, kSeekAbs), 0);
        out->assign(buf, size_t(n));
        f->Release();
    };
    std::string s;
    readOnce(&s);
    uint64_t loads = ZPGetFileCacheStats().loads;
    readOnce(&s);
    EXPECT_EQ(ZPGetFileCacheStats().loads, loads);
    EXPECT_EQ(s, "aaaaaaaa");
    struct stat before;
    ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
    {
        // Written through a plain descriptor, behind the back of the file classes, so the cache
        // gets no notice of it.
        int fd = open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "bbbb", 4, 0), 4);
        // The same size: only the modification time tells of the change. Set it a second on,
        // so that it differs whatever the clock and the file system's time resolution.
        struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        times[1].tv_sec += 1;
        // Comes after the write, because pwrite itself sets the modification time and would
        // replace the value. UTIME_OMIT leaves the access time as it is.
        EXPECT_EQ(futimens(fd, times), 0);
        close(fd);
    }
    readOnce(&s);
    EXPECT_EQ(s, "bbbbaaaa");
    // The file fits in a single block, so noticing the change costs exactly one load.
    EXPECT_EQ(ZPGetFileCacheStats().loads, loads + 1);
}

TEST(DiskFile, MoveToAndDates) {
    TempDir dir;
    mkdir((dir / "to").c_str(), 0755);
    WriteFile(dir / "m", "move me");
    WriteFile(dir / "to/m", "already here");
    CDiskFile* f = At(dir.path(), "m");
    ASSERT_EQ(f->SetTypeCreator(ZPMakeFourCC("TEXT"), ZPMakeFourCC("ttxt")), 0);
    CDiskFile* to = At(dir / "to");
    // The target folder already holds the name: moved under a generated one, sidecar along.
    unsigned char unique[64];
    // unique receives the generated name as a length-prefixed string.
    ASSERT_EQ(f->MoveTo(to, unique), 0);
    std::string u = S(unique);
    EXPECT_FALSE(u.empty());
    EXPECT_EQ(ReadFile(dir / ("to/" + u)), "move me");
    EXPECT_EQ(ReadFile(dir / "to/m"), "already here");
    EXPECT_EQ(access((dir / "to/._" + u).c_str(), F_OK), 0);
    char path[256];
    // The object follows the file to its new folder and name.
    f->GetPath(path, sizeof path);
    EXPECT_EQ(std::string(path), dir / ("to/" + u));
    // Dates: the modification date set is the one read back.
    ZPEntryInfo info;
    ASSERT_EQ(f->GetEntryInfo(&info, 0), 0);
    // One day back in seconds, so the date differs clearly from the current time, which the file
    // would carry if SetDates did nothing.
    info.modDate -= 86400;
    ASSERT_EQ(f->SetDates(&info), 0);
    EXPECT_EQ(f->GetModDate(), info.modDate);
    f->Release();
    to->Release();
}

// The slots every file answers alike: line and text output, read limits and line endings are
// only for classes that keep a text position, and volume references and folder ids do not exist
// here. A disk file that is asked to name a folder by reference is left unnamed.
TEST(FileSlots, BaseAnswersAndDiskFileOverrides) {
    TempDir dir;
    WriteFile(dir / "f.dat", "line\n");
    CDiskFile* disk = At(dir.path(), "f.dat");
    CMemFile* mem = new CMemFile;
    ASSERT_NE(mem, nullptr);
    // The calls go through CFile pointers, so they reach whatever each class answers. The casts
    // give both list elements one type.
    for (CFile* f : {static_cast<CFile*>(disk), static_cast<CFile*>(mem)}) {
        SCOPED_TRACE(f->GetKind());
        char buf[16] = "abc";
        int32_t len = 3;
        EXPECT_EQ(f->WriteLine(buf, &len), kFSBadArgs);
        EXPECT_EQ(f->WriteFormatted("%d", 5), kFSBadArgs);
        EXPECT_EQ(f->WriteText("abc", 3), kFSBadArgs);
        EXPECT_EQ(f->SetReadLimit(10), kFSBadArgs);
        EXPECT_EQ(f->SetLineEnding("\r\n"), kFSBadArgs);
        // Set to 7 beforehand to show that a refused call still clears its result to 0.
        int16_t vol = 7;
        int32_t folder = 7;
        EXPECT_EQ(f->GetVolumeRef(&vol), kFSBadArgs);
        EXPECT_EQ(vol, 0);
        EXPECT_EQ(f->GetFolderID(&folder), kFSBadArgs);
        EXPECT_EQ(folder, 0);
    }
    // A memory file keeps the base answers for the volume slots too; naming a folder is not its trade.
    EXPECT_EQ(mem->SetVolumeFolder(1, 2), kFSBadArgs);
    EXPECT_EQ(mem->SetVolume(1), kFSBadArgs);
    EXPECT_EQ(mem->SetFolderByRef(1, 2, 0), kFSNotImplemented);
    int32_t n = 16;
    char line[16];
    // Lines can be read from memory files, but a disk file refuses.
    EXPECT_EQ(disk->ReadLine(line, &n), kFSBadArgs);

    // Disk files: the volume setters reset the object first and are refused while it is open.
    char name[64];
    ASSERT_EQ(disk->Open(fsRead, 0), 0);
    EXPECT_EQ(disk->SetVolumeFolder(1, 2), kFSAlreadyOpen);
    EXPECT_EQ(disk->SetVolume(1), kFSAlreadyOpen);
    // A refused call leaves the name alone; the reset happens only once the file is closed.
    disk->GetName(name);
    EXPECT_STREQ(name, "f.dat");
    ASSERT_EQ(disk->Close(), 0);
    struct {
        const char* what;
        std::function<ZPErr(CDiskFile*)> call;
    } resets[] = {
        {"SetFolderByRef", [](CDiskFile* f) { return f->SetFolderByRef(1, 2, 0); }},
        {"SetVolumeFolder", [](CDiskFile* f) { return f->SetVolumeFolder(1, 2); }},
        {"SetVolume", [](CDiskFile* f) { return f->SetVolume(1); }},
    };
    for (auto& r : resets) {
        SCOPED_TRACE(r.what);
        // Each call below clears the object, so it is pointed at the file again before the next
        // one.
        ASSERT_EQ(disk->SetFolderPath((dir / "f.dat").c_str()), 0);
        EXPECT_TRUE(disk->Exists());
        // The call fails and has its effect all the same: the old name is gone, so later
        // operations cannot reach the previous file.
        EXPECT_EQ(r.call(disk), kFSBadArgs);
        disk->GetName(name);
        EXPECT_STREQ(name, "");
        EXPECT_FALSE(disk->Exists());
    }
    disk->Release();
    mem->Release();
}

// The file-system helpers by their own names, as the rest of the program calls them.
TEST(FileSystemHelpers, SearchesEntriesDatesAndSeeks) {
    TempDir dir;
    WriteFile(dir / "a.txt", "hello");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
    CDiskFile* typed = At(dir.path(), "a.txt");
    ASSERT_EQ(typed->SetTypeCreator(ZPMakeFourCC("TEXT"), ZPMakeFourCC("ttxt")), 0);
    typed->Release();

    // The helpers take a flag that says whether to go through the workers. Both settings must give
    // the same results, so the whole sequence runs twice.
    for (bool workers : {false, true}) {
        SCOPED_TRACE(workers);
        // A whole search, then one of folders only.
        for (int32_t flags : {0, int32_t(kListFoldersOnly)}) {
            std::set<std::string> names;
            ZPFindRecord search{};
            ZPFolderEntry e;
            ZPErr err = FindFirstEntry(dir.path().c_str(), workers, &search, &e, flags);
            while (!err) {
                // An entry reported twice would be lost in a set, hence the check on the
                // insertion.
                EXPECT_TRUE(names.insert(e.name).second) << e.name;
                err = FindNextEntry(&search, &e, workers);
            }
            EXPECT_EQ(err, kFSEOF);
            EXPECT_EQ(search.dir, nullptr);  // the end of the search closed it
            EXPECT_EQ(e.name[0], 0);
            // The sidecar that SetTypeCreator made for a.txt is in the folder too and must not be
            // reported.
            std::set<std::string> want = {"sub", "empty"};
            if (!flags) want.insert("a.txt");
            EXPECT_EQ(names, want);
        }
        ZPFindRecord search{};
        ZPFolderEntry e;
        // An empty folder ends the search at once; the entries "." and ".." do not count.
        EXPECT_EQ(FindFirstEntry((dir / "empty").c_str(), workers, &search, &e, 0), kFSEOF);
        EXPECT_EQ(FindFirstEntry((dir / "missing").c_str(), workers, &search, &e, 0), kFSNotFound);
        EXPECT_EQ(FindNextEntry(&search, &e, workers), kFSBadArgs);  // no search open
        ASSERT_EQ(FindFirstEntry(dir.path().c_str(), workers, &search, &e, 0), 0);
        // A search given up before its end has to be closed by the caller. One that ran to its end
        // has closed itself.
        EXPECT_EQ(FindEndEntry(&search, workers), 0);
        EXPECT_EQ(FindEndEntry(&search, workers), kFSBadArgs);  // already ended
        EXPECT_EQ(FindEndEntry(nullptr, workers), kFSBadArgs);

        // Entries of single paths.
        ASSERT_EQ(LookupEntry((dir / "a.txt").c_str(), &e, workers), 0);
        EXPECT_STREQ(e.name, "a.txt");
        EXPECT_EQ(e.dataSize, 5);
        EXPECT_EQ(e.type, 0u);  // no Macintosh information from a bare lookup
        EXPECT_EQ(LookupEntry((dir / "sub").c_str(), &e, workers), 0);
        EXPECT_TRUE(e.attributes & kEntryIsFolder);
        EXPECT_EQ(LookupEntry((dir / "missing").c_str(), &e, workers), kFSNotFound);
        EXPECT_EQ(LookupEntry((dir / "a.txt").c_str(), nullptr, workers), kFSBadArgs);
        // Unlike LookupEntry, this one also fills in the type and creator from the sidecar.
        ASSERT_EQ(GetEntryInfoForPath((dir / "a.txt").c_str(), &e, workers), 0);
        EXPECT_EQ(e.type, ZPMakeFourCC("TEXT"));
        EXPECT_EQ(e.creator, ZPMakeFourCC("ttxt"));
        EXPECT_EQ(e.dataSize, 5);

        // Modification dates on the seconds-since-1904 scale.
        struct timeval times[2] = {{1300000000, 0}, {1300000000, 0}};
        ASSERT_EQ(utimes((dir / "a.txt").c_str(), times), 0);
        CDiskFile* f = At(dir.path(), "a.txt");
        EXPECT_EQ(GetModDateForPath((dir / "a.txt").c_str(), workers), f->GetModDate());
        EXPECT_NE(GetModDateForPath((dir / "a.txt").c_str(), workers), 0u);
        // A date has no room for an error code, so 0 stands for failure. The line above makes sure
        // that a real date is not 0.
        EXPECT_EQ(GetModDateForPath((dir / "missing").c_str(), workers), 0u);

        // Seeking an open descriptor.
        int fd = open((dir / "a.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(SeekHandle(fd, 0, kSeekEOF, workers), 5);
        EXPECT_EQ(SeekHandle(fd, 1, kSeekBOF, workers), 1);
        // Relative to position 1 left by the line before, so 1 + 2 gives 3.
        EXPECT_EQ(SeekHandle(fd, 2, kSeekREL, workers), 3);
        EXPECT_EQ(SeekHandle(fd, -10, kSeekBOF, workers), -1);
        // The absolute mode makes sense for reads and writes with their own offset, not for moving
        // a position. It is refused as a bad argument, while a failed seek returns -1.
        EXPECT_EQ(SeekHandle(fd, 0, kSeekAbs, workers), kFSBadArgs);
        close(fd);
        // The descriptor was closed just above and nothing has been opened since, so its number is
        // not in use by another file.
        EXPECT_EQ(SeekHandle(fd, 0, kSeekBOF, workers), -1);
        f->Release();
    }
}
