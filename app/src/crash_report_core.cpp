// The crash report composed in a core-server session: the configuration loader's service message.
#include <cstring>

#include "app/cfg_loader.h"
#include "app/crash_report.h"
#include "inetcli/inet_client.h"
#include "src/diag_internal.h"
#include "zp/zp_console.h"
#include "zp/zp_crash.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"

namespace {

CCfgLoader* gCrashLoader = nullptr;

struct UploadContext {
    CCfgLoader* loader;
    const CrashReportFiles* report;
    ZPErr result;
    bool called;
};

// The site record of the loader's login: the site number at 42, its name as a counted string at 46.
bool SiteFromLoader(const CCfgLoader* loader, CrashSite* out) {
    const uint8_t* r = loader->GetSiteRecord();
    static const uint8_t zero[kCfgSiteRecordSize] = {};
    if (memcmp(r, zero, sizeof zero) == 0) return false;
    out->id = loader->GetSiteID();
    size_t n = r[46];
    if (n > 63) n = 63;
    out->name.assign(reinterpret_cast<const char*>(r + 47), n);
    return true;
}

// The loader's callback: the new message is current in the loader's session.
int FillCrashReport(int16_t objID, void* userData) {
    auto* ctx = static_cast<UploadContext*>(userData);
    ctx->called = true;
    SessionCrashReportSink sink(ctx->loader, objID);
    CrashSite site;
    bool haveSite = SiteFromLoader(ctx->loader, &site);
    ctx->result = ComposeCrashReport(*ctx->report, &sink, haveSite ? &site : nullptr);
    if (ctx->result) sink.Abandon();
    return ctx->result;
}

} // namespace

ZPErr SessionCrashReportSink::SetRecipient(const char* name) { return session_->UpdateRecipientName(4, name, 32000); }

ZPErr SessionCrashReportSink::SetSubject(const char* subject) { return session_->SetItemSubject(subject, -1); }

ZPErr SessionCrashReportSink::SetField(uint16_t field, uint16_t type, const void* value, uint32_t length) {
    // Numbers come big-endian; the session takes them in the machine's order.
    const uint8_t* b = static_cast<const uint8_t*>(value);
    if (type == kCrashField16 && length == 2) {
        int16_t v = int16_t(ZPGetBE16(b));
        return session_->SetFormField(objID_, int16_t(field), 0, int16_t(type), &v, 2, false);
    }
    if (type == kCrashField32 && length == 4) {
        int32_t v = int32_t(ZPGetBE32(b));
        return session_->SetFormField(objID_, int16_t(field), 0, int16_t(type), &v, 4, false);
    }
    return session_->SetFormField(objID_, int16_t(field), 0, int16_t(type), value, length, false);
}

ZPErr SessionCrashReportSink::AddBodyText(const char* text, uint32_t length) {
    return session_->AddBodyText(text, length, 0);
}

ZPErr SessionCrashReportSink::NewAttachment(const char* name, const uint8_t* info) {
    ZPErr err = session_->NewAttachment(name, info, 0, 0);
    if (err == 0) attachment_ = session_->GetCurrentObjID();
    return err;
}

ZPErr SessionCrashReportSink::UploadPart(const void* data, uint32_t length, int fork, bool last) {
    return session_->UploadFile(static_cast<const uint8_t*>(data), length, int16_t(fork), last);
}

ZPErr SessionCrashReportSink::CloseAttachment() {
    // An upload without data closes the file; the message is current again.
    ZPErr err = session_->UploadFile(nullptr, 0, kCrashDataFork, false);
    if (err == 0) attachment_ = -1;
    return err;
}

ZPErr SessionCrashReportSink::Send() {
    ZPErr err = 0;
    if (session_->GetCurrentObjID() != objID_) {
        bool referenced = false;
        if ((err = session_->SetOpenInetObj(objID_, &referenced))) return err;
    }
    if ((err = session_->Send(-1, 0, 0, 0))) return err;
    return session_->WaitForObject(-1);
}

void SessionCrashReportSink::Abandon() {
    if (attachment_ != -1 && session_->IsConnValid() && session_->GetCurrentObjID() == attachment_)
        session_->CloseObject(0);
    attachment_ = -1;
}

ZPErr UploadCrashReportsThrough(const char* folder, CCfgLoader* loader) {
    CrashReportFiles report;
    ZPErr err = PrepareCrashReport(folder, &report);
    if (err || report.files.empty()) return err;
    DiagLog(kLogInetCfg, 0, "Uploading crash reports");
    UploadContext ctx{loader, &report, 0, false};
    ZPErr run = loader->SendServiceMessage(FillCrashReport, &ctx);
    bool sent = !loader->ServiceMessagePending();
    // The callback points at this frame: it must not outlive the upload. The files wait for the
    // next start instead.
    if (!sent) loader->SendServiceMessage(nullptr, nullptr);
    if (!sent) {
        // The callback's own failure, else the send's; without a call, the run's (no login).
        if (ctx.called) err = ctx.result ? ctx.result : loader->ServiceMessageResult();
        else err = run;
        if (!err) err = kInetErrOpenFailed;
        DiagLog(kLogInetCfg, 1, "Error %d sending crash reports; the files are kept for the next start", int(err));
        return err;
    }
    DeleteCrashFiles(report);
    return 0;
}

ZPErr UploadCrashReportsWhenAsked(CCfgLoader* loader) {
    if (!loader || loader->GetSysProfileNumber(7037) == 0) return 0;
    const char* folder = ZPGetCrashFolder();
    if (!folder || !*folder) folder = ZPProgramFolder();
    return UploadCrashReportsThrough(folder, loader);
}

void SetCrashReportLoader(CCfgLoader* loader) { gCrashLoader = loader; }
CCfgLoader* CrashReportLoader() { return gCrashLoader; }
