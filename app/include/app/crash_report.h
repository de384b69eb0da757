// Faults the run-time reports (std::terminate, a pure virtual call, an overwritten stack guard)
// and the crash files of earlier runs, which go to the core server as one message with the
// files gzip-compressed as attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zp/zp_crash.h"
#include "zp/zp_types.h"

// ---- Handlers ------------------------------------------------------------------------------

// A call with a bad parameter. Without any detail (the terminate handler passes none) it logs
// "Invalid parameter detected" and prints the tracebacks with the task context; with details it
// logs them on one line. Either way it then prints the running task's task-list line.
void InvalidParameterHandler(const char* expression, const char* function, const char* file, unsigned line,
                             uintptr_t reserved);
// A pure virtual function was called: logs it and prints the tracebacks.
void PureCallHandler();
// An overwritten stack guard: logs the address and the registers, prints the tracebacks. The
// crash layer ends the process when it returns.
void BufferOverrunHandler(ZPExceptionPointers* ep);
// Installs the three: the terminate handler (which then aborts, so the crash layer writes its
// report), the pure-virtual hook and the overrun hook. The program entry calls it once.
void InstallCrashHandlers();

// ---- The program's section of a crash report -------------------------------------------------

// Formats the text (at most 1023 characters) into the buffer reserved for it and hands it to out,
// or prints it on the console without one; 1.
int PrintToCallback(ZPOutputFn out, const char* format, ...) ZP_PRINTF(2, 3);
// The crash layer's task-context hook: with detailed the version line, then the system line,
// "Mem avail=%.0f bytes." with the memory left, the crashed task's line of the task list and the
// service task list, each through out. It allocates nothing and takes no lock, so a crash inside
// the heap or the console still gets its report whole.
void CrashStateReport(uint32_t detailed, ZPOutputFn out);
bool CrashStateReportRunning();
// Makes the system line once and installs CrashStateReport; the program's start calls it.
void InstallCrashStateReport();

// ---- The block the program adds to every crash dump ------------------------------------------

constexpr uint32_t kCrashInfoBlockSize = 16384;
constexpr uint32_t kCrashBuildNumber = 16210;
// Little-endian: build number (4), memory total (8), memory available (8), text length (4),
// text. Filled at crash time by CrashAppInfo, the crash layer's data provider.
struct CrashInfoBlock {
    uint32_t build;
    uint64_t memTotal;
    uint64_t memAvail;
    uint32_t textLength;
    char text[kCrashInfoBlockSize - 24];
} __attribute__((packed));
static_assert(sizeof(CrashInfoBlock) == kCrashInfoBlockSize, "CrashInfoBlock is a file format");
void CrashAppInfo(void** block, uint32_t* size, void* context);

// ---- Upload --------------------------------------------------------------------------------

// Field types of the report's form fields.
enum : uint16_t { kCrashFieldText = 0, kCrashField16 = 7, kCrashField32 = 14 };
// Forks of an attachment upload.
enum : int { kCrashDataFork = 12, kCrashResourceFork = 13 };

// Where the report message is composed and sent: the core-server session. Each step answers 0
// or a status code; the first failure ends the report and nothing is sent.
class CrashReportSink {
public:
    virtual ~CrashReportSink() = default;
    virtual ZPErr SetRecipient(const char* name) = 0;
    virtual ZPErr SetSubject(const char* subject) = 0;
    // value: text bytes for type 0, big-endian 2 or 4 bytes for types 7 and 14.
    virtual ZPErr SetField(uint16_t field, uint16_t type, const void* value, uint32_t length) = 0;
    virtual ZPErr AddBodyText(const char* text, uint32_t length) = 0;
    // info: 58 bytes (type and creator 'Gzip', creation and modification dates at 50 and 54).
    virtual ZPErr NewAttachment(const char* name, const uint8_t* info) = 0;
    virtual ZPErr UploadPart(const void* data, uint32_t length, int fork, bool last) = 0;
    virtual ZPErr CloseAttachment() = 0;
    // 0 once the core server has stored the message.
    virtual ZPErr Send() = 0;
    // The message is dropped (after a failure); an open attachment is closed first.
    virtual void Abandon() = 0;
};

// The loader's site record, when it has one (fields 1501 and 1502).
struct CrashSite {
    std::string name;
    uint32_t id = 0;
};

constexpr const char* kCrashReportRecipient = "MG Crash Reports,Rivorovovu Riveruz";
constexpr const char* kCrashReportSubject = "Zirodozi Riravove Crash Report";

// The crash files of a folder (the prefix's ".core.info", ".core", ".rpt" and ".OLD" files),
// in the order the folder lists them.
std::vector<std::string> FindCrashFiles(const char* folder);

// Compresses one file into gzip parts of at most 65536 bytes handed to sink->UploadPart (data
// fork); the last part carries the flag, and is empty when the output filled the buffer exactly.
ZPErr GzipFileTo(const char* path, CrashReportSink* sink);

// The crash files of a folder with the primary file's tag record and info block; no files when
// there is nothing to send. Logged and returned as the upload does: 4105 (no folder, no primary
// file), 4118 (the primary file is no crash file), 1002.
struct CrashReportFiles {
    std::string folder;
    std::vector<std::string> files;
    ZPCrashInfo tags{};
    std::unique_ptr<CrashInfoBlock> info;
};
ZPErr PrepareCrashReport(const char* folder, CrashReportFiles* out);
// Recipient, subject, fields, body and one gzip attachment per file, without sending; the first
// failing step's code.
ZPErr ComposeCrashReport(const CrashReportFiles& report, CrashReportSink* sink, const CrashSite* site);
// Once the report has been stored by the core server.
void DeleteCrashFiles(const CrashReportFiles& report);

// Sends the crash files of a folder as one report and deletes them once the message has been
// sent; on any failure they stay for the next start. 0 when there was nothing to send or the
// report went out; 4105 no primary crash file (".core.info"), 4118 it is none; else the code
// of the failing step (also logged).
ZPErr UploadCrashReportsFrom(const char* folder, CrashReportSink* sink, const CrashSite* site);

// The start-up's call: the crash folder, a sink from the installed factory and the site record
// from the installed provider. Without a factory (no core-server session to compose with) the
// files are left for a later start and 0 is returned.
typedef CrashReportSink* (*CrashReportSinkFactory)();
typedef bool (*CrashSiteProvider)(CrashSite* out);
void SetCrashReportSinkFactory(CrashReportSinkFactory factory);
void SetCrashSiteProvider(CrashSiteProvider provider);
ZPErr UploadCrashReports();

// ---- Through the core server -----------------------------------------------------------------

class CInetClient;
class CCfgLoader;

// Composes the report into a message a logged-in session holds open (objID): recipient by name,
// subject, form fields, body text and attachments uploaded in parts. Send() makes the message
// current, sends it and waits for the core server's answer; Abandon() closes an attachment that a
// failure left open.
class SessionCrashReportSink : public CrashReportSink {
public:
    SessionCrashReportSink(CInetClient* session, int16_t objID) : session_(session), objID_(objID) {}
    ZPErr SetRecipient(const char* name) override;
    ZPErr SetSubject(const char* subject) override;
    ZPErr SetField(uint16_t field, uint16_t type, const void* value, uint32_t length) override;
    ZPErr AddBodyText(const char* text, uint32_t length) override;
    ZPErr NewAttachment(const char* name, const uint8_t* info) override;
    ZPErr UploadPart(const void* data, uint32_t length, int fork, bool last) override;
    ZPErr CloseAttachment() override;
    ZPErr Send() override;
    void Abandon() override;

private:
    CInetClient* session_;
    int16_t objID_;
    int16_t attachment_ = -1;  // the open attachment's ObjID
};

// The report as the configuration loader's service message: the loader logs in, creates the
// message in its mailbox and sends it once the report is composed; the files are deleted only
// after the core server took it. The site record of the loader's login fills 1501 and 1502.
// 0 when there was nothing to send or it went out; else the failing step's code (the files stay).
ZPErr UploadCrashReportsThrough(const char* folder, CCfgLoader* loader);
// The start-up's call once the configuration is loaded: when number field 7037 of the system
// profile (as the loader's last login saw it) is not 0, the crash folder's files are sent through
// the loader; else nothing happens and 0 is returned.
ZPErr UploadCrashReportsWhenAsked(CCfgLoader* loader);
// Or: the start-up installs the program's configuration loader (when the system profile's field 7037
// asks for crash reports); UploadCrashReports then sends through it. Null removes it.
void SetCrashReportLoader(CCfgLoader* loader);
CCfgLoader* CrashReportLoader();
