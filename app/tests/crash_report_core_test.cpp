// Crash reports and the configuration loader's service message against the core-server stand-in:
// the report reaches the recipient's mailbox with its fields, body and gzip attachments (checked
// by gzip(1) and zcat), a refused send keeps the crash files, and a failing callback is tried
// again by the next run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/crash_report.h"
#include "app/is_cfg_loader.h"
#include "cfg_test_util.h"
#include "inet_core_fixture.h"
#include "zp/zp_crash.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"

namespace {

constexpr int64_t kReportBox = 901;    // the recipient's mailbox
constexpr int64_t kGatewayBox = 101;   // where the loader composes

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Runs a shell command; its standard output, *status its exit status.
std::string RunShell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A note file as the crash layer writes it: "ZPCI", version, stream count, the tag record and the
// program's info block.
std::string NoteFile(const CrashInfoBlock& block) {
    ZPCrashInfo info;
    memset(&info, 0, sizeof info);
    info.version = 1;
    auto counted = [](uint8_t* out, const char* text) {
        out[0] = uint8_t(strlen(text));
        memcpy(out + 1, text, out[0]);
    };
    counted(info.address, "0x00005555DEADBEEF");
    counted(info.symbol, "Crasher()+1A [12]");
    counted(info.description, "Access violation (Write at 0x0000000000000000)");
    counted(info.osText, "Linux 6.1 x86_64");
    counted(info.prefix, "zaruvevu");
    info.processors = 8;
    std::string out;
    uint32_t header[3] = {0x4943505A, 1, 2};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    uint32_t s0[2] = {0x10000, uint32_t(sizeof info)};
    out.append(reinterpret_cast<const char*>(s0), sizeof s0);
    out.append(reinterpret_cast<const char*>(&info), sizeof info);
    uint32_t s1[2] = {0x10001, uint32_t(sizeof block)};
    out.append(reinterpret_cast<const char*>(s1), sizeof s1);
    out.append(reinterpret_cast<const char*>(&block), sizeof block);
    return out;
}

class CrashCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text += "user \"MG Crash Reports,Rivorovovu Riveruz\" Crash-Box-1 900\n"
                 "object 900 0 DESKTOP Crash reports\n"
                 "object 901 900 MAILBOX Mailbox\n"
                 "link 900 folder:1 901\n"
                 "object 902 101 MESSAGE Keep me\n";
    }
    void SetUp() override {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        savedLevel_ = gLogModules[kLogInetCfg].level;
        ZPSetCrashFilePrefix("ZaruVevu");
        ZPSetCrashFolder(crashDir_.path().c_str());
        CapturedLog().clear();
        loader = std::make_unique<CISCfgLoader>(CaptureLog);
        loader->SetClientKind(10);
        SetCrashReportLoader(loader.get());
    }
    void TearDown() override {
        if (HasFailure() && getenv("ZR_DUMP_LOG"))
            for (const auto& l : CapturedLog()) fprintf(stderr, "  [%d] %s\n", l.level, l.text.c_str());
        SetCrashReportLoader(nullptr);
        ZPSetCrashFolder("");
        ZPSetCrashFilePrefix("");
        gLogModules[kLogInetCfg].level = savedLevel_;
        loader.reset();
        CapturedLog().clear();
        CoreFixture::TearDown();
    }
    std::string Crash(const std::string& name) const { return crashDir_.file(name); }
    void WriteNote() {
        std::unique_ptr<CrashInfoBlock> block(new CrashInfoBlock);
        memset(block.get(), 0, sizeof *block);
        block->build = kCrashBuildNumber;
        block->memTotal = 17179869184ull;
        block->memAvail = 123456789ull;
        const char text[] = "state at the crash";
        block->textLength = sizeof text - 1;
        memcpy(block->text, text, sizeof text - 1);
        note = NoteFile(*block);
        WriteAll(Crash("zaruvevu.core.info"), note);
    }
    // The messages of a mailbox: by name, or (name empty) those addressed to the report's
    // recipient.
    std::vector<CoreObject> Messages(int64_t box, const std::string& name) {
        std::vector<CoreObject> out;
        for (const CoreObject& o : store.Children(box)) {
            std::optional<CoreField> to = store.GetField(o.id, 1050, 0);
            if (name.empty() ? to && to->value == kCrashReportRecipient : o.name == name) out.push_back(o);
        }
        return out;
    }
    std::string Field(int64_t object, uint16_t id) {
        std::optional<CoreField> f = store.GetField(object, id, 0);
        return f ? f->value : "<none>";
    }
    // A number field as stored (the session sends the narrowest width that holds the value).
    int64_t Number(int64_t object, uint16_t id) {
        std::optional<CoreField> f = store.GetField(object, id, 0);
        if (!f || (f->kind != 6 && f->kind != 7 && f->kind != 14) || f->value.empty() || f->value.size() > 4)
            return -1;
        int64_t v = 0;
        for (unsigned char c : f->value) v = v << 8 | c;
        return v;
    }
    // An attachment's stored bytes checked by gzip(1); what zcat makes of them.
    std::string Unzipped(int64_t attachment, bool* valid) {
        std::string gz = scratch.file("part.gz");
        WriteAll(gz, store.Data(attachment, 12).value_or(""));
        int status = -1;
        RunShell("gzip -t " + gz + " 2>&1", &status);
        *valid = status == 0;
        std::string plain = RunShell("zcat " + gz, &status);
        if (status != 0) *valid = false;
        return plain;
    }

    std::unique_ptr<CISCfgLoader> loader;
    std::string note;
    zrtest::TempDir crashDir_{"zrcrashcore"};
    int savedLevel_ = 0;
};

TEST_F(CrashCoreTest, ACrashFileSetIsSentAsOneMessageAndTheFilesGo) {
    WriteNote();
    std::string report = "report text\n";
    std::string big(200000, '\0');  // several 64 KiB parts before compression, hard to compress
    uint32_t x = 12345;
    for (char& c : big) c = char((x = x * 1103515245u + 12345u) >> 24);
    WriteAll(Crash("ZaruVevu.rpt"), report);
    WriteAll(Crash("ZaruVevu.core"), big);
    WriteAll(Crash("ZaruVevu.empty.rpt"), "");

    ASSERT_EQ(UploadCrashReports(), 0);
    EXPECT_FALSE(loader->ServiceMessagePending());

    std::vector<CoreObject> got = Messages(kReportBox, "");
    ASSERT_EQ(got.size(), 1u);
    const int64_t m = got[0].id;
    EXPECT_EQ(Field(m, 1050), kCrashReportRecipient);
    EXPECT_EQ(Field(m, 1000), "0x00005555DEADBEEF");
    EXPECT_EQ(Field(m, 1001), "Access violation (Write at 0x0000000000000000)");
    EXPECT_EQ(Number(m, 1002), 8);
    EXPECT_EQ(Field(m, 1003), "Linux 6.1 x86_64");
    EXPECT_EQ(Field(m, 1004), "Crasher()+1A [12]");
    EXPECT_EQ(Field(m, 1006), "zaruvevu");
    EXPECT_EQ(Number(m, 1500), 16210);
    EXPECT_EQ(Field(m, 1501), "Demo Site");
    EXPECT_EQ(Number(m, 1502), 4242);
    EXPECT_EQ(Field(m, 2000), "17179869184");
    EXPECT_EQ(Field(m, 2001), "123456789");
    EXPECT_EQ(store.Data(m, 6).value_or(""), "state at the crash");

    std::map<std::string, std::string> originals = {{"ZaruVevu.rpt.gz", report},
                                                    {"ZaruVevu.core.gz", big},
                                                    {"ZaruVevu.empty.rpt.gz", ""},
                                                    {"zaruvevu.core.info.gz", note}};
    std::vector<CoreObject> parts = store.Children(m);
    ASSERT_EQ(parts.size(), 4u);
    for (const CoreObject& part : parts) {
        SCOPED_TRACE(part.name);
        ASSERT_EQ(originals.count(part.name), 1u);
        bool valid = false;
        std::string plain = Unzipped(part.id, &valid);
        EXPECT_TRUE(valid);
        EXPECT_EQ(plain.size(), originals[part.name].size());
        EXPECT_TRUE(plain == originals[part.name]);
    }
    // Every crash file is gone, and the composed copy does not stay in the loader's mailbox.
    EXPECT_TRUE(std::filesystem::is_empty(crashDir_.path()));
    EXPECT_TRUE(Messages(kGatewayBox, "").empty());
    EXPECT_EQ(Messages(kGatewayBox, "Keep me").size(), 1u);
    // Nothing is sent twice.
    ASSERT_EQ(UploadCrashReports(), 0);
    EXPECT_EQ(Messages(kReportBox, "").size(), 1u);
}

TEST_F(CrashCoreTest, ARefusedSendKeepsTheFilesForTheNextStart) {
    WriteNote();
    WriteAll(Crash("ZaruVevu.rpt"), "report text\n");
    ASSERT_EQ(ControlLine(control, "fail send 1019"), "ok");
    EXPECT_EQ(UploadCrashReports(), 1019);
    EXPECT_TRUE(Messages(kReportBox, "").empty());
    EXPECT_TRUE(std::filesystem::exists(Crash("ZaruVevu.rpt")));
    EXPECT_TRUE(std::filesystem::exists(Crash("zaruvevu.core.info")));
    // The upload's callback does not outlive it: a later run of the loader sends nothing.
    EXPECT_FALSE(loader->ServiceMessagePending());
    EXPECT_TRUE(Messages(kGatewayBox, "").empty());

    ASSERT_EQ(ControlLine(control, "fail send 0"), "ok");
    ASSERT_EQ(UploadCrashReports(), 0);
    ASSERT_EQ(Messages(kReportBox, "").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(Crash("ZaruVevu.rpt")));
    EXPECT_FALSE(std::filesystem::exists(Crash("zaruvevu.core.info")));
}

// Without an account of the recipient's name the report cannot be addressed: nothing is sent.
class CrashCoreNoRecipientTest : public CrashCoreTest {
protected:
    void Seed(std::string*) override {}
};

TEST_F(CrashCoreNoRecipientTest, AnUnknownRecipientSendsNothingAndKeepsTheFiles) {
    WriteNote();
    WriteAll(Crash("ZaruVevu.rpt"), "report text\n");
    EXPECT_EQ(UploadCrashReports(), 1003);
    EXPECT_TRUE(std::filesystem::exists(Crash("ZaruVevu.rpt")));
    EXPECT_TRUE(std::filesystem::exists(Crash("zaruvevu.core.info")));
    EXPECT_TRUE(Messages(kGatewayBox, "").empty());
    EXPECT_FALSE(loader->ServiceMessagePending());
}

// Field 7037 of the system profile decides: off (the demo seed) nothing is sent and the files
// stay; on, they go.
TEST_F(CrashCoreTest, FieldOffInTheSystemProfileSendsNothing) {
    SetCrashReportLoader(nullptr);
    WriteNote();
    WriteAll(Crash("ZaruVevu.rpt"), "report text\n");
    ASSERT_EQ(loader->LoadDirSync(), 0);  // the start-up has loaded the configuration
    ASSERT_EQ(loader->GetSysProfileNumber(7037), 0);
    EXPECT_EQ(UploadCrashReportsWhenAsked(loader.get()), 0);
    EXPECT_TRUE(Messages(kReportBox, "").empty());
    EXPECT_TRUE(std::filesystem::exists(Crash("ZaruVevu.rpt")));
}

class CrashCoreAskedTest : public CrashCoreTest {
protected:
    void Seed(std::string* text) override {
        CrashCoreTest::Seed(text);
        *text += "profile zaruvevu 7037 -1 long 1\n";
    }
};

TEST_F(CrashCoreAskedTest, FieldOnInTheSystemProfileSendsTheFiles) {
    SetCrashReportLoader(nullptr);
    WriteNote();
    WriteAll(Crash("ZaruVevu.rpt"), "report text\n");
    EXPECT_EQ(UploadCrashReportsWhenAsked(loader.get()), 0);  // no login yet: nothing known
    EXPECT_TRUE(std::filesystem::exists(Crash("ZaruVevu.rpt")));
    ASSERT_EQ(loader->LoadDirSync(), 0);
    ASSERT_EQ(loader->GetSysProfileNumber(7037), 1);
    EXPECT_EQ(UploadCrashReportsWhenAsked(loader.get()), 0);
    ASSERT_EQ(Messages(kReportBox, "").size(), 1u);
    EXPECT_EQ(store.Children(Messages(kReportBox, "")[0].id).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(Crash("ZaruVevu.rpt")));
    EXPECT_FALSE(std::filesystem::exists(Crash("zaruvevu.core.info")));
}

// ---- the service message itself ----------------------------------------------------------------

struct ServiceCall {
    int calls = 0;
    int result = 0;
    CCfgLoader* loader = nullptr;
    int16_t objID = -1;
};

int FillService(int16_t objID, void* user) {
    auto* c = static_cast<ServiceCall*>(user);
    c->calls++;
    c->objID = objID;
    if (c->result) return c->result;
    if (ZPErr e = c->loader->UpdateRecipientName(4, kCrashReportRecipient, 32000)) return e;
    if (ZPErr e = c->loader->SetItemSubject("Service note", -1)) return e;
    return c->loader->AddBodyText("hello", 5, 0);
}

TEST_F(CrashCoreTest, AFailingCallbackSendsNothingAndIsTriedAgainInTheNextRun) {
    ServiceCall call;
    call.loader = loader.get();
    call.result = 1019;
    ASSERT_EQ(loader->SendServiceMessage(FillService, &call), 0);
    EXPECT_EQ(call.calls, 1);
    EXPECT_GT(call.objID, 0);
    EXPECT_TRUE(loader->ServiceMessagePending());
    EXPECT_TRUE(LogContains("Unable to send service message (reason 1019)"));
    EXPECT_TRUE(Messages(kReportBox, "").empty());
    // The next run calls it again; this time the message goes out, once.
    call.result = 0;
    ASSERT_EQ(loader->LoadDirSync(), 0);
    EXPECT_EQ(call.calls, 2);
    EXPECT_FALSE(loader->ServiceMessagePending());
    std::vector<CoreObject> got = Messages(kReportBox, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(store.Data(got[0].id, 6).value_or(""), "hello");
    ASSERT_EQ(loader->LoadDirSync(), 0);
    EXPECT_EQ(call.calls, 2);
    EXPECT_EQ(Messages(kReportBox, "").size(), 1u);
    EXPECT_TRUE(Messages(kGatewayBox, "").empty());  // neither run's message stays
    EXPECT_EQ(Messages(kGatewayBox, "Keep me").size(), 1u);
}

}  // namespace
