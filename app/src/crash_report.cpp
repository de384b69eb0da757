// Fault handlers of the run-time and the upload of earlier runs' crash files.
#include "app/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "src/diag_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_endian.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

// The running task's line of the task list; nothing when the caller is no listed task.
void PrintRunningTaskLine() {
    ZPTaskID self = ZPTaskCurrent();
    if (!self) return;
    TaskListEntry e;
    for (int i = 0; (i = GetTaskEntryByIndex(&e, i)) > 0;)
        if (e.TID == self.value) {
            ZPPrintf("%s\n", TaskEntryLine(&e, ZPGetCachedDateTime(nullptr)));
            return;
        }
}

void PrintTracebacks() { ZPDumpTraceback(true, false, 0, 0, nullptr); }

void TerminateHandler() {
    // An exception that nobody caught names itself; anything else passes no detail.
    const char* what = nullptr;
    if (std::exception_ptr p = std::current_exception()) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    if (what)
        InvalidParameterHandler(what, "std::terminate", nullptr, 0, 0);
    else
        InvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0);
    // The crash layer's SIGABRT handler writes the report and ends the process.
    abort();
}

// Log text taken from outside (an exception's message) is kept printable.
void Escape(const char* in, char* out, size_t size) {
    size_t n = 0;
    for (; in && *in && n + 5 < size; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out[n++] = char(c);
        else
            n += size_t(snprintf(out + n, size - n, "\\x%02X", c));
    }
    out[n] = 0;
}

} // namespace

void InvalidParameterHandler(const char* expression, const char* function, const char* file, unsigned line,
                             uintptr_t) {
    if (!expression && !function && !file) {
        DiagLog(kLogInetSvc, 0, "Invalid parameter detected");
        PrintTracebacks();
    } else {
        char e[512], f[256], p[512];
        Escape(expression, e, sizeof e);
        Escape(function, f, sizeof f);
        Escape(file, p, sizeof p);
        DiagLog(kLogInetSvc, 0, "Invalid parameter detected: '%s' %s %s %d", e, f, p, int(line));
    }
    PrintRunningTaskLine();
}

void PureCallHandler() {
    DiagLog(kLogInetSvc, 0, "Pure virtual function called");
    PrintTracebacks();
}

void BufferOverrunHandler(ZPExceptionPointers* ep) {
    DiagLog(kLogInetSvc, 0, "Buffer overflow detected at %p", ep ? reinterpret_cast<void*>(ep->address) : nullptr);
    if (ep) {
        const ZPContext& c = ep->context;
        DiagLog(kLogInetSvc, 0, "  Rax=%llx  Rcx=%llx  Rdx=%llx", (unsigned long long)c.rax, (unsigned long long)c.rcx,
                (unsigned long long)c.rdx);
        DiagLog(kLogInetSvc, 0, "  Rsi=%llx  Rdi=%llx", (unsigned long long)c.rsi, (unsigned long long)c.rdi);
        DiagLog(kLogInetSvc, 0, "  R8 =%llx  R9 =%llx  R10=%llx R11=%llx", (unsigned long long)c.r8,
                (unsigned long long)c.r9, (unsigned long long)c.r10, (unsigned long long)c.r11);
        DiagLog(kLogInetSvc, 0, "  R12=%llx  R13=%llx  R14=%llx R15=%llx", (unsigned long long)c.r12,
                (unsigned long long)c.r13, (unsigned long long)c.r14, (unsigned long long)c.r15);
        DiagLog(kLogInetSvc, 0, "  Rip=%llx  Rsp=%llx  Rbp=%llx Flag=%08lx", (unsigned long long)c.rip,
                (unsigned long long)c.rsp, (unsigned long long)c.rbp, (unsigned long)c.flags);
        DiagLog(kLogInetSvc, 0, "   CS=%08lx   DS=%08lx   SS=%08lx   ES=%08lx  FS=%08lx  GS=%08lx", (unsigned long)c.cs,
                (unsigned long)c.ds, (unsigned long)c.ss, (unsigned long)c.es, (unsigned long)c.fs,
                (unsigned long)c.gs);
    }
    PrintTracebacks();
}

// The compiler calls this for a pure virtual function reached through a partly built or
// destroyed object; ours reports where before the process ends.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    PureCallHandler();
    abort();
}

void InstallCrashHandlers() {
    std::set_terminate(TerminateHandler);
    ZPSetOverrunHook(BufferOverrunHandler);
}

// ---- crash info block -----------------------------------------------------------------------

void CrashAppInfo(void** block, uint32_t* size, void*) {
    // Filled when a dump is written: no allocation, the block is static.
    static CrashInfoBlock info;
    info.build = kCrashBuildNumber;
    ZPMemoryStatus m;
    ZPGetMemoryStatus(&m);
    info.memTotal = m.appTotal > 0 ? uint64_t(m.appTotal) : 0;
    info.memAvail = m.appAvail > 0 ? uint64_t(m.appAvail) : 0;
    info.textLength = 0;
    if (block) *block = &info;
    if (size) *size = sizeof info;
}

// ---- upload ---------------------------------------------------------------------------------

namespace {

CrashReportSinkFactory gSinkFactory = nullptr;
CrashSiteProvider gSiteProvider = nullptr;
const char* const kExtraSuffixes[] = {".OLD", nullptr};

void CfgLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
void CfgLog(int level, const char* format, ...) {
    if (gLogModules[kLogInetCfg].level < level) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    DiagLog(kLogInetCfg, level, "%s", text);
}

std::string Join(const char* folder, const std::string& name) {
    std::string p = folder;
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

// Seconds since 1904 in local time, as the core server's file dates are kept.
uint32_t Secs1904(time_t t) { return LogLocalSecs1904(int64_t(t)); }

// A counted string of the tag record as a text of at most 255 characters.
std::string Counted(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

ZPErr TextField(CrashReportSink* sink, uint16_t field, const std::string& text) {
    return sink->SetField(field, kCrashFieldText, text.data(), uint32_t(text.size()));
}

ZPErr FillReport(CrashReportSink* sink, const ZPCrashInfo& tags, const CrashInfoBlock& info, const CrashSite* site) {
    ZPErr err;
    if ((err = sink->SetRecipient(kCrashReportRecipient))) return err;
    if ((err = sink->SetSubject(kCrashReportSubject))) return err;
    if ((err = TextField(sink, 1000, Counted(tags.address)))) return err;
    if ((err = TextField(sink, 1001, Counted(tags.description)))) return err;
    uint8_t v[4];
    ZPPutBE16(v, tags.processors);
    if ((err = sink->SetField(1002, kCrashField16, v, 2))) return err;
    if ((err = TextField(sink, 1003, Counted(tags.osText)))) return err;
    if ((err = TextField(sink, 1004, Counted(tags.symbol)))) return err;
    if ((err = TextField(sink, 1006, Counted(tags.prefix)))) return err;
    ZPPutBE32(v, info.build);
    if ((err = sink->SetField(1500, kCrashField32, v, 4))) return err;
    if (site) {
        if ((err = TextField(sink, 1501, site->name.substr(0, 255)))) return err;
        ZPPutBE32(v, site->id);
        if ((err = sink->SetField(1502, kCrashField32, v, 4))) return err;
    }
    if ((err = TextField(sink, 2000, std::to_string(info.memTotal)))) return err;
    if ((err = TextField(sink, 2001, std::to_string(info.memAvail)))) return err;
    uint32_t textLength = info.textLength;
    if (textLength > sizeof info.text) textLength = sizeof info.text;  // a damaged block
    if (textLength && (err = sink->AddBodyText(info.text, textLength))) return err;
    return 0;
}

ZPErr AttachFile(CrashReportSink* sink, const char* folder, const std::string& name) {
    std::string path = Join(folder, name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 4105;
    std::string attachment = (name + ".gz").substr(0, 255);
    uint8_t info[58] = {};
    ZPPutBE32(info, 0x477A6970);  // 'Gzip'
    ZPPutBE32(info + 4, 0x477A6970);
    // The file system keeps no creation date every file system answers for: the change date
    // stands in for it.
    ZPPutBE32(info + 50, Secs1904(st.st_ctime < st.st_mtime ? st.st_ctime : st.st_mtime));
    ZPPutBE32(info + 54, Secs1904(st.st_mtime));
    ZPErr err = sink->NewAttachment(attachment.c_str(), info);
    if (err) return err;
    if ((err = GzipFileTo(path.c_str(), sink))) return err;
    if ((err = sink->UploadPart("", 0, kCrashResourceFork, true))) return err;
    return sink->CloseAttachment();
}

} // namespace

std::vector<std::string> FindCrashFiles(const char* folder) {
    std::vector<std::string> names;
    ZPCrashFileSearch s;
    for (ZPErr err = ZPFirstCrashFile(&s, folder, kExtraSuffixes, 1); err == 0; err = ZPNextCrashFile(&s))
        names.emplace_back(s.name);
    ZPEndCrashFileSearch(&s);
    return names;
}

ZPErr GzipFileTo(const char* path, CrashReportSink* sink) {
    // Opened without waiting for a writer, and taken only when it is a regular file: a pipe or a
    // device put in a crash file's place would block the start or never reach its end.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 4105 : 4106;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 4118;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return 4106;
    }
    constexpr uInt kBuf = 65536;
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kBuf]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kBuf]);
    if (!in || !out) {
        fclose(f);
        return kZPErrNoMemory;
    }
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        fclose(f);
        return kZPErrNoMemory;
    }
    ZPErr err = 0;
    int flush = Z_NO_FLUSH;
    z.next_out = out.get();
    z.avail_out = kBuf;
    for (;;) {
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
            size_t n = fread(in.get(), 1, kBuf, f);
            if (n < kBuf) {
                if (ferror(f)) {
                    err = 4106;
                    break;
                }
                flush = Z_FINISH;  // end of file
            }
            z.next_in = in.get();
            z.avail_in = uInt(n);
        }
        int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) {
            err = 4106;
            break;
        }
        if (z.avail_out == 0) {
            if ((err = sink->UploadPart(out.get(), kBuf, kCrashDataFork, false))) break;
            z.next_out = out.get();
            z.avail_out = kBuf;
        }
        if (rc == Z_STREAM_END) {
            // What is left, possibly nothing, carries the last-part flag.
            err = sink->UploadPart(out.get(), kBuf - z.avail_out, kCrashDataFork, true);
            break;
        }
    }
    deflateEnd(&z);
    fclose(f);
    return err;
}

ZPErr PrepareCrashReport(const char* folder, CrashReportFiles* out) {
    out->folder = folder ? folder : "";
    out->files.clear();
    CfgLog(4, "Checking for old crash files");
    if (!folder || !*folder || access(folder, R_OK | X_OK) != 0) {
        ZPErr err = 4105;
        CfgLog(2, "Error %d trying to initialise crash file directory", int(err));
        return err;
    }
    std::vector<std::string> files = FindCrashFiles(folder);
    if (files.empty()) {
        CfgLog(4, "No crash files found");
        return 0;
    }
    ZPCrashFileSearch primary;
    ZPErr err = ZPFindCrashFile(&primary, folder, 1);
    if (err) {
        CfgLog(2, "Error %d trying to open primary crash file", int(err));
        return err;
    }
    memset(&out->tags, 0, sizeof out->tags);
    out->info.reset(new (std::nothrow) CrashInfoBlock);
    if (!out->info) return kZPErrNoMemory;
    memset(out->info.get(), 0, sizeof *out->info);
    err = ZPReadCrashInfo(Join(folder, primary.name).c_str(), &out->tags, out->info.get(), sizeof *out->info);
    if (err) {
        CfgLog(2, "Error %d trying to read crash tags", int(err));
        return err;
    }
    out->files = std::move(files);
    return 0;
}

ZPErr ComposeCrashReport(const CrashReportFiles& report, CrashReportSink* sink, const CrashSite* site) {
    if (report.files.empty() || !report.info) return 0;
    ZPErr err = FillReport(sink, report.tags, *report.info, site);
    for (size_t i = 0; !err && i < report.files.size(); ++i)
        err = AttachFile(sink, report.folder.c_str(), report.files[i]);
    return err;
}

void DeleteCrashFiles(const CrashReportFiles& report) {
    for (const std::string& name : report.files)
        if (unlink(Join(report.folder.c_str(), name).c_str()) != 0)
            CfgLog(1, "Error %d deleting crash file %s", errno, name.c_str());
}

ZPErr UploadCrashReportsFrom(const char* folder, CrashReportSink* sink, const CrashSite* site) {
    CrashReportFiles report;
    ZPErr err = PrepareCrashReport(folder, &report);
    if (err || report.files.empty()) return err;
    if (!sink) return 0;  // nobody to send through: the files wait
    DiagLog(kLogInetCfg, 0, "Uploading crash reports");
    err = ComposeCrashReport(report, sink, site);
    if (!err) err = sink->Send();
    if (err) {
        sink->Abandon();
        CfgLog(1, "Error %d sending crash reports; the files are kept for the next start", int(err));
        return err;
    }
    // Only a message the core server has stored lets the files go.
    DeleteCrashFiles(report);
    return 0;
}

void SetCrashReportSinkFactory(CrashReportSinkFactory factory) { gSinkFactory = factory; }
void SetCrashSiteProvider(CrashSiteProvider provider) { gSiteProvider = provider; }

ZPErr UploadCrashReports() {
    const char* folder = ZPGetCrashFolder();
    if (!folder || !*folder) folder = ZPProgramFolder();
    if (CCfgLoader* loader = CrashReportLoader()) return UploadCrashReportsThrough(folder, loader);
    std::unique_ptr<CrashReportSink> sink(gSinkFactory ? gSinkFactory() : nullptr);
    if (gSinkFactory && !sink) return kZPErrNoMemory;
    CrashSite site;
    bool haveSite = gSiteProvider && gSiteProvider(&site);
    ZPErr err = UploadCrashReportsFrom(folder, sink.get(), haveSite ? &site : nullptr);
    if (!sink && err == 0 && !FindCrashFiles(folder).empty())
        CfgLog(1, "Crash files kept: no core-server session to send them through");
    return err;
}
