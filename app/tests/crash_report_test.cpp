// Crash handlers and the crash-file upload: real crash files of a crashed child, the report's
// fields, gzip attachments checked by zlib and by gzip(1), and files kept whenever the message
// did not go out.
#include "app/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_capture.h"
#include "zp/zp_console.h"
#include "zp/zp_crash.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"

// The target is read at run time, so the compiler cannot prove the write faults and drop the call.
volatile int* volatile gUploadTestTarget = nullptr;
ZP_KEEP_WHOLE __attribute__((no_sanitize("null"))) void ZrUploadTestCrash() {
    volatile int* p = gUploadTestTarget;
    *p = 7;
    asm volatile("" ::: "memory");
}

namespace {

// Throws what nobody catches (a function that may not throw calls it).
[[noreturn]] void ThrowUncaught() { throw std::runtime_error("nobody catches this"); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string Gunzip(const std::string& gz, bool* ok) {
    z_stream z{};
    *ok = false;
    if (inflateInit2(&z, 31) != Z_OK) return "";
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = uInt(gz.size());
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    *ok = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

// Records the message as the core server would receive it.
class RecordingSink : public CrashReportSink {
public:
    struct Attachment {
        std::string name;
        std::string info;
        std::string data{};
        std::vector<uint32_t> parts{};
        bool lastSeen = false;
        bool resourceForkSeen = false;
        bool closed = false;
    };
    std::string recipient, subject, body;
    std::vector<std::pair<uint16_t, uint16_t>> fieldOrder;
    std::map<uint16_t, std::string> fields;
    std::vector<Attachment> attachments;
    int sends = 0, abandons = 0, calls = 0;
    ZPErr sendResult = 0;
    int failPartAt = -1;  // the nth data part fails with 4106
    int parts = 0;

    ZPErr SetRecipient(const char* name) override {
        ++calls;
        recipient = name;
        return 0;
    }
    ZPErr SetSubject(const char* s) override {
        ++calls;
        subject = s;
        return 0;
    }
    ZPErr SetField(uint16_t field, uint16_t type, const void* value, uint32_t length) override {
        ++calls;
        fieldOrder.emplace_back(field, type);
        fields[field] = std::string(static_cast<const char*>(value), length);
        return 0;
    }
    ZPErr AddBodyText(const char* text, uint32_t length) override {
        ++calls;
        body.append(text, length);
        return 0;
    }
    ZPErr NewAttachment(const char* name, const uint8_t* info) override {
        ++calls;
        attachments.push_back(Attachment{name, std::string(reinterpret_cast<const char*>(info), 58)});
        return 0;
    }
    ZPErr UploadPart(const void* data, uint32_t length, int fork, bool last) override {
        ++calls;
        Attachment& a = attachments.back();
        if (fork == kCrashResourceFork) {
            a.resourceForkSeen = length == 0 && last;
            return 0;
        }
        if (parts++ == failPartAt) return 4106;
        EXPECT_FALSE(a.lastSeen) << "a data part after the last one";
        a.data.append(static_cast<const char*>(data), length);
        a.parts.push_back(length);
        a.lastSeen = last;
        return 0;
    }
    ZPErr CloseAttachment() override {
        ++calls;
        attachments.back().closed = true;
        return 0;
    }
    std::function<void()> onSend;  // runs as the message goes out
    ZPErr Send() override {
        ++sends;
        if (onSend) onSend();
        return sendResult;
    }
    void Abandon() override { ++abandons; }

    const Attachment* Find(const std::string& name) const {
        for (const auto& a : attachments)
            if (a.name == name) return &a;
        return nullptr;
    }
};

// A note file as the crash layer writes it: "ZPCI", version, stream count, then streams.
std::string NoteFile(uint64_t version, const char* address, uint16_t processors, const CrashInfoBlock* block) {
    ZPCrashInfo info;
    memset(&info, 0, sizeof info);
    info.version = version;
    auto counted = [](uint8_t* out, const char* text) {
        out[0] = uint8_t(strlen(text));
        memcpy(out + 1, text, out[0]);
    };
    counted(info.address, address);
    counted(info.symbol, "Crasher()+1A [12]");
    counted(info.description, "Access violation (Write at 0x0000000000000000)");
    counted(info.osText, "Linux 6.1 x86_64");
    counted(info.prefix, "zaruvevu");
    info.processors = processors;
    std::string out;
    uint32_t header[3] = {0x4943505A, 1, block ? 2u : 1u};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    uint32_t s0[2] = {0x10000, uint32_t(sizeof info)};
    out.append(reinterpret_cast<const char*>(s0), sizeof s0);
    out.append(reinterpret_cast<const char*>(&info), sizeof info);
    if (block) {
        uint32_t s1[2] = {0x10001, uint32_t(sizeof *block)};
        out.append(reinterpret_cast<const char*>(s1), sizeof s1);
        out.append(reinterpret_cast<const char*>(block), sizeof *block);
    }
    return out;
}

// A note file whose second stream announces 4 GiB and holds 100 bytes.
std::string TruncatedNote() {
    std::string out = NoteFile(1, "0x1", 1, nullptr);
    uint32_t header[3] = {0x4943505A, 1, 2};
    memcpy(&out[0], header, sizeof header);
    uint32_t s1[2] = {0x10001, 0xFFFFFFFFu};
    out.append(reinterpret_cast<const char*>(s1), sizeof s1);
    out.append(100, 'z');
    return out;
}

class CrashUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ZPSetCrashFilePrefix("ZaruVevu");
        gLogModules[kLogInetCfg].level = 4;
    }
    void TearDown() override {
        ZPSetCrashFolder("");
        ZPSetCrashFilePrefix("");
        ZPSetCrashDataProvider(nullptr, nullptr);
        SetCrashReportSinkFactory(nullptr);
        SetCrashSiteProvider(nullptr);
    }
    std::string Path(const std::string& name) const { return dir_.file(name); }
    void WriteNote(uint64_t version = 1) {
        static CrashInfoBlock block;
        memset(&block, 0, sizeof block);
        block.build = kCrashBuildNumber;
        block.memTotal = 17179869184ull;
        block.memAvail = 123456789ull;
        const char text[] = "state at the crash";
        block.textLength = sizeof text - 1;
        memcpy(block.text, text, sizeof text - 1);
        WriteFile(Path("zaruvevu.core.info"), NoteFile(version, "0x00005555DEADBEEF", 8, &block));
    }

    ConsoleCapture console_;  // first: it sets the program folder the crash layer reports to
    zrtest::TempDir dir_{"zrupload"};
};

// ---- a real crash, then the next start's upload ---------------------------------------------

void CrashInATask(const std::string& dir) {
    ZPSetCrashFolder(dir.c_str());
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDump(true, 17);
    ZPSetCrashOptions(0, 3, 10);
    ZPSetCrashDataProvider(CrashAppInfo, nullptr);
    ZPInstallCrashHandlers();
    static std::function<void()> body = [] { ZrUploadTestCrash(); };
    zrtest::RunKernel([] { ZPTaskSetName(zrtest::Spawn(&body), "Crasher"); });
}

TEST_F(CrashUpload, FilesOfACrashInsideATaskAreSentOnceAndThenDeleted) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(CrashInATask(dir_.path()), ::testing::KilledBySignal(SIGSEGV), "");
    std::vector<std::string> files = FindCrashFiles(dir_.path().c_str());
    if (!Exists(Path("zaruvevu.core.info")))
        GTEST_SKIP() << "no core dump on this machine (sanitizer build or core_pattern); report only";
    ASSERT_TRUE(Exists(Path("zaruvevu.RPT")));
    std::map<std::string, std::string> originals;
    for (const std::string& f : files) originals[f] = ReadFile(Path(f));

    RecordingSink sink;
    CrashSite site{"Main Site", 4711};
    ASSERT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, &site), 0);
    EXPECT_EQ(sink.sends, 1);
    EXPECT_EQ(sink.recipient, "MG Crash Reports,Rivorovovu Riveruz");
    EXPECT_EQ(sink.subject, "Zirodozi Riravove Crash Report");
    EXPECT_EQ(sink.fields[1001], "Access violation (Write at 0x0000000000000000)");
    EXPECT_EQ(sink.fields[1004].rfind("ZrUploadTestCrash()+", 0), 0u) << sink.fields[1004];
    EXPECT_EQ(sink.fields[1006], "zaruvevu");
    ASSERT_EQ(sink.fields[1002].size(), 2u);
    EXPECT_EQ(ZPGetBE16(reinterpret_cast<const uint8_t*>(sink.fields[1002].data())), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(sink.fields[1500].data())), 16210u);
    EXPECT_EQ(sink.fields[1501], "Main Site");
    EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(sink.fields[1502].data())), 4711u);
    EXPECT_GT(std::stoull(sink.fields[2000]), 0ull);
    EXPECT_EQ(sink.attachments.size(), files.size());
    for (const auto& [name, bytes] : originals) {
        const RecordingSink::Attachment* a = sink.Find(name + ".gz");
        ASSERT_NE(a, nullptr) << name;
        bool ok;
        EXPECT_EQ(Gunzip(a->data, &ok), bytes) << name;
        EXPECT_TRUE(ok && a->lastSeen && a->resourceForkSeen && a->closed) << name;
        EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(a->info.data())), 0x477A6970u);
        EXPECT_FALSE(Exists(Path(name))) << name << " was sent and must be gone";
    }
    // Sent once: the next start finds nothing.
    RecordingSink again;
    EXPECT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &again, &site), 0);
    EXPECT_EQ(again.calls + again.sends, 0);
}

// ---- the report's fields ----------------------------------------------------------------------

TEST_F(CrashUpload, FieldsInOrderWithTheirTypes) {
    WriteNote();
    WriteFile(Path("ZaruVevu.rpt"), "report text\n");
    RecordingSink sink;
    bool presentAtSend = false;
    sink.onSend = [&] { presentAtSend = Exists(Path("ZaruVevu.rpt")) && Exists(Path("zaruvevu.core.info")); };
    ASSERT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, nullptr), 0);
    EXPECT_TRUE(presentAtSend) << "a file was deleted before the message went out";
    std::vector<std::pair<uint16_t, uint16_t>> expected = {{1000, 0}, {1001, 0}, {1002, 7},  {1003, 0},
                                                           {1004, 0}, {1006, 0}, {1500, 14}, {2000, 0},
                                                           {2001, 0}};
    EXPECT_EQ(sink.fieldOrder, expected);  // no site record: no 1501 and 1502
    EXPECT_EQ(sink.fields[1000], "0x00005555DEADBEEF");
    EXPECT_EQ(sink.fields[1003], "Linux 6.1 x86_64");
    EXPECT_EQ(sink.fields[1002], std::string("\x00\x08", 2));
    EXPECT_EQ(sink.fields[1500], std::string("\x00\x00\x3F\x52", 4));
    EXPECT_EQ(sink.fields[2000], "17179869184");
    EXPECT_EQ(sink.fields[2001], "123456789");
    EXPECT_EQ(sink.body, "state at the crash");
    ASSERT_NE(sink.Find("ZaruVevu.rpt.gz"), nullptr);
    EXPECT_FALSE(Exists(Path("ZaruVevu.rpt")));
}

TEST_F(CrashUpload, ATagRecordOfAnotherVersionSendsEmptyTexts) {
    WriteNote(2);
    RecordingSink sink;
    ASSERT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, nullptr), 0);
    for (uint16_t f : {1000, 1001, 1003, 1004, 1006}) EXPECT_EQ(sink.fields[f], "") << f;
    EXPECT_EQ(sink.fields[1002], std::string("\x00\x00", 2));
    // The info block is its own stream and still counts.
    EXPECT_EQ(sink.fields[2001], "123456789");
}

TEST_F(CrashUpload, ADamagedTextLengthIsBounded) {
    static CrashInfoBlock block;
    memset(&block, 'A', sizeof block);
    block.textLength = 0xFFFFFFFFu;
    WriteFile(Path("zaruvevu.core.info"), NoteFile(1, "0x1", 1, &block));
    RecordingSink sink;
    ASSERT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, nullptr), 0);
    EXPECT_EQ(sink.body.size(), sizeof block.text);
}

// ---- bad folders and files --------------------------------------------------------------------

TEST_F(CrashUpload, BadInputIsReportedAndNothingIsSent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        ZPErr code;
        const char* line;
    } cases[] = {
        {"no primary", {{"zaruvevu.rpt", "r"}, {"zaruvevu.OLD", "o"}}, 4105,
         "Error 4105 trying to open primary crash file"},
        {"not a note file", {{"zaruvevu.core.info", "this is no crash file"}}, 4118,
         "Error 4118 trying to read crash tags"},
        {"empty note file", {{"zaruvevu.core.info", ""}}, 4118, "Error 4118 trying to read crash tags"},
        // The info block's stream claims far more bytes than the file holds.
        {"truncated info block",
         {{"zaruvevu.core.info", TruncatedNote()}, {"zaruvevu.rpt", ""}},
         4107,
         "Error 4107 trying to read crash tags"},
    };
    for (const Case& c : cases) {
        zrtest::TempDir dir("zrbad");
        for (const auto& [name, bytes] : c.files) WriteFile(dir.file(name), bytes);
        RecordingSink sink;
        EXPECT_EQ(UploadCrashReportsFrom(dir.path().c_str(), &sink, nullptr), c.code) << c.name;
        EXPECT_EQ(sink.calls + sink.sends, 0) << c.name;
        for (const auto& f : c.files) EXPECT_TRUE(Exists(dir.file(f.first))) << c.name;
        EXPECT_NE(console_.Text().find(c.line), std::string::npos) << c.name;
    }
}

TEST_F(CrashUpload, AFolderWithoutCrashFilesOrNoFolder) {
    WriteFile(Path("other.core.info"), "x");
    WriteFile(Path("zaruvevu.txt"), "x");
    RecordingSink sink;
    EXPECT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, nullptr), 0);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_NE(console_.Text().find("No crash files found"), std::string::npos);
    EXPECT_NE(UploadCrashReportsFrom((dir_.path() + "/missing").c_str(), &sink, nullptr), 0);
    EXPECT_NE(console_.Text().find("trying to initialise crash file directory"), std::string::npos);
}

// ---- failures keep the files ------------------------------------------------------------------

TEST_F(CrashUpload, ARefusedSendKeepsEveryFileForTheNextStart) {
    WriteNote();
    WriteFile(Path("zaruvevu.core"), std::string(200000, 'c'));
    WriteFile(Path("zaruvevu.RPT"), "report");
    RecordingSink refused;
    refused.sendResult = 1053;
    EXPECT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &refused, nullptr), 1053);
    EXPECT_EQ(refused.abandons, 1);
    for (const char* f : {"zaruvevu.core.info", "zaruvevu.core", "zaruvevu.RPT"}) EXPECT_TRUE(Exists(Path(f))) << f;
    // The next start sends them all, once.
    RecordingSink ok;
    EXPECT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &ok, nullptr), 0);
    EXPECT_EQ(ok.sends, 1);
    EXPECT_EQ(ok.attachments.size(), 3u);
    EXPECT_TRUE(FindCrashFiles(dir_.path().c_str()).empty());
}

TEST_F(CrashUpload, AFailureBetweenAttachmentsKeepsTheFilesAlreadyAttached) {
    WriteNote();
    WriteFile(Path("zaruvevu.core"), std::string(300000, 'x'));
    WriteFile(Path("zaruvevu.rpt"), "r");
    RecordingSink sink;
    sink.failPartAt = 1;  // the second data part of the message
    EXPECT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, nullptr), 4106);
    EXPECT_EQ(sink.sends, 0);
    EXPECT_EQ(sink.abandons, 1);
    EXPECT_EQ(FindCrashFiles(dir_.path().c_str()).size(), 3u);
}

TEST_F(CrashUpload, WithoutASessionTheFilesWait) {
    WriteNote();
    ZPSetCrashFolder(dir_.path().c_str());
    EXPECT_EQ(UploadCrashReports(), 0);
    EXPECT_TRUE(Exists(Path("zaruvevu.core.info")));
    EXPECT_NE(console_.Text().find("Crash files kept"), std::string::npos);
    // With a session factory and a site record the start-up's call sends.
    static RecordingSink* made;
    SetCrashReportSinkFactory([]() -> CrashReportSink* { return made = new RecordingSink; });
    SetCrashSiteProvider([](CrashSite* s) {
        s->name = "Site";
        s->id = 9;
        return true;
    });
    EXPECT_EQ(UploadCrashReports(), 0);
    EXPECT_FALSE(Exists(Path("zaruvevu.core.info")));
}

// ---- gzip -------------------------------------------------------------------------------------

class GzipParts : public CrashUpload {
protected:
    // Compresses a file, stores the attachment and checks it with gzip(1) and zcat(1).
    RecordingSink::Attachment Compress(const std::string& bytes) {
        WriteFile(Path("in"), bytes);
        RecordingSink sink;
        sink.attachments.emplace_back();
        EXPECT_EQ(GzipFileTo(Path("in").c_str(), &sink), 0);
        WriteFile(Path("out.gz"), sink.attachments[0].data);
        std::string gz = Path("out.gz");
        EXPECT_EQ(system(("gzip -t '" + gz + "'").c_str()), 0);
        EXPECT_EQ(system(("zcat '" + gz + "' > '" + Path("unzipped") + "'").c_str()), 0);
        EXPECT_EQ(ReadFile(Path("unzipped")), bytes);
        return sink.attachments[0];
    }
};

TEST_F(GzipParts, AnEmptyFileGivesAValidGzipStream) {
    RecordingSink::Attachment a = Compress("");
    EXPECT_EQ(a.parts.size(), 1u);
    EXPECT_TRUE(a.lastSeen);
    EXPECT_GE(a.data.size(), 18u);  // header and trailer
}

TEST_F(GzipParts, LargeInputComesInFullPartsAndALastOne) {
    std::mt19937 rng(7);
    std::string bytes(200000, 0);
    for (char& c : bytes) c = char(rng());
    RecordingSink::Attachment a = Compress(bytes);
    ASSERT_GE(a.parts.size(), 4u);
    for (size_t i = 0; i + 1 < a.parts.size(); ++i) EXPECT_EQ(a.parts[i], 65536u);
    EXPECT_LT(a.parts.back(), 65536u);
}

TEST_F(GzipParts, OutputOfExactlyOneBufferEndsWithAnEmptyLastPart) {
    // Random bytes do not compress: find the input size whose gzip form is exactly 65536 bytes.
    std::mt19937 rng(11);
    std::string random(70000, 0);
    for (char& c : random) c = char(rng());
    auto gzipSize = [&](size_t n) {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&z, n) + 64, 0);
        z.next_in = reinterpret_cast<Bytef*>(random.data());
        z.avail_in = uInt(n);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FINISH);
        size_t size = out.size() - z.avail_out;
        deflateEnd(&z);
        return size;
    };
    size_t n = 0;
    for (size_t k = 65400; k <= 65536 && !n; ++k)
        if (gzipSize(k) == 65536) n = k;
    if (!n) GTEST_SKIP() << "no input size gives exactly 65536 bytes with this zlib";
    RecordingSink::Attachment a = Compress(random.substr(0, n));
    EXPECT_EQ(a.parts, (std::vector<uint32_t>{65536u, 0u}));
}

TEST_F(GzipParts, AMissingFileIsAnError) {
    RecordingSink sink;
    EXPECT_EQ(GzipFileTo(Path("gone").c_str(), &sink), 4105);
}

TEST_F(GzipParts, APipeOrADeviceIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    for (const std::string& path : {Path("pipe"), std::string("/dev/zero"), dir_.path()}) {
        RecordingSink sink;
        sink.attachments.emplace_back();
        EXPECT_NE(GzipFileTo(path.c_str(), &sink), 0) << path;
        EXPECT_TRUE(sink.attachments[0].parts.empty()) << path;
    }
}

// Only regular files count as crash files: a pipe, a link to a device and a folder under crash
// file names are left alone, and the report goes out with the real files.
TEST_F(CrashUpload, OnlyRegularFilesAreTaken) {
    WriteNote();
    WriteFile(Path("zaruvevu.core"), "core bytes");
    ASSERT_EQ(mkfifo(Path("zaruvevu.rpt").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", Path("zaruvevu.OLD").c_str()), 0);
    ASSERT_EQ(mkdir(Path("ZaruVevu.1.rpt").c_str(), 0700), 0);
    WriteFile(Path("ZaruVevu.2.rpt"), "");  // empty, but a crash file all the same
    RecordingSink sink;
    ASSERT_EQ(UploadCrashReportsFrom(dir_.path().c_str(), &sink, nullptr), 0);
    EXPECT_EQ(sink.sends, 1);
    ASSERT_EQ(sink.attachments.size(), 3u);
    EXPECT_NE(sink.Find("zaruvevu.core.gz"), nullptr);
    EXPECT_NE(sink.Find("zaruvevu.core.info.gz"), nullptr);
    const RecordingSink::Attachment* empty = sink.Find("ZaruVevu.2.rpt.gz");
    ASSERT_NE(empty, nullptr);
    bool ok = false;
    EXPECT_EQ(Gunzip(empty->data, &ok), "");
    EXPECT_TRUE(ok && empty->lastSeen && empty->closed);
    EXPECT_FALSE(Exists(Path("ZaruVevu.2.rpt")));
    for (const char* f : {"zaruvevu.rpt", "ZaruVevu.1.rpt"}) EXPECT_TRUE(Exists(Path(f))) << f;
    struct stat st;
    EXPECT_EQ(lstat(Path("zaruvevu.OLD").c_str(), &st), 0);
    EXPECT_FALSE(Exists(Path("zaruvevu.core")));
}

// ---- the handlers -----------------------------------------------------------------------------

TEST_F(CrashUpload, InvalidParameterWithDetailsLogsThemEscaped) {
    InvalidParameterHandler("len < 0\n\x01", "Copy", "copy.cpp", 12, 0);
    std::string text = console_.Text();
    EXPECT_NE(text.find("Invalid parameter detected: 'len < 0\\x0A\\x01' Copy copy.cpp 12"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Summary Traceback"), std::string::npos);
}

void LogToFolder(const std::string& dir) {
    ZPConsoleLogClose();
    ZPSetProgramFolder(dir.c_str());
    ZPConsoleLogResetRun();
    ZPConsoleLogOpen(nullptr, false);
    ZPSetCrashFolder(dir.c_str());
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDump(false, 17);
    ZPInstallCrashHandlers();
    InstallCrashHandlers();
}

TEST_F(CrashUpload, AnUncaughtExceptionIsLoggedWithTracebacksThenAborts) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zrtest::TempDir dir("zrterm");
    // Thrown through a function that may not throw: std::terminate, with the exception current.
    auto run = [](const std::string& d) {
        LogToFolder(d);
        [&]() noexcept { ThrowUncaught(); }();
    };
    EXPECT_EXIT(run(dir.path()), ::testing::KilledBySignal(SIGABRT), "");
    std::string log = ReadFile(dir.file("ZaruVevu.LOG"));
    EXPECT_NE(log.find("Invalid parameter detected: 'nobody catches this' std::terminate"), std::string::npos)
        << log;
    EXPECT_TRUE(Exists(dir.file("zaruvevu.RPT")));
}

TEST_F(CrashUpload, TerminateWithoutAnExceptionPrintsTheTracebacks) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zrtest::TempDir dir("zrterm0");
    auto run = [](const std::string& d) {
        LogToFolder(d);
        std::terminate();  // no exception current: the handler gets no detail
    };
    EXPECT_EXIT(run(dir.path()), ::testing::KilledBySignal(SIGABRT), "");
    std::string log = ReadFile(dir.file("ZaruVevu.LOG"));
    size_t at = log.find("Invalid parameter detected");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.compare(at, 28, "Invalid parameter detected: "), 0) << "no details were given";
    EXPECT_NE(log.find("Task context:", at), std::string::npos) << log;
}

// What the compiler's vtables hold for a pure virtual function, called as a half-built object
// would call it.
extern "C" void __cxa_pure_virtual();

TEST_F(CrashUpload, APureVirtualCallIsLoggedWithTracebacks) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zrtest::TempDir dir("zrpure");
    auto run = [](const std::string& d) {
        LogToFolder(d);
        __cxa_pure_virtual();
    };
    EXPECT_EXIT(run(dir.path()), ::testing::KilledBySignal(SIGABRT), "");
    std::string log = ReadFile(dir.file("ZaruVevu.LOG"));
    EXPECT_NE(log.find("Pure virtual function called"), std::string::npos) << log;
    EXPECT_NE(log.find("Task context:"), std::string::npos) << log;
}

TEST_F(CrashUpload, AnOverwrittenStackGuardLogsAddressAndRegisters) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zrtest::TempDir dir("zroverrun");
    auto run = [](const std::string& d) {
        LogToFolder(d);
        ZPReportOverrun(0);
    };
    EXPECT_EXIT(run(dir.path()), ::testing::ExitedWithCode(0x09), "");
    std::string log = ReadFile(dir.file("ZaruVevu.LOG"));
    EXPECT_NE(log.find("Buffer overflow detected at 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("  Rip="), std::string::npos) << log;
    EXPECT_NE(log.find("   CS="), std::string::npos) << log;
    EXPECT_NE(log.find("Summary Traceback"), std::string::npos) << log;
}

} // namespace
