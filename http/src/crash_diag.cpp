// What a crash report says about the HTTP request whose task crashed: the session's paths, user,
// operation and site, the cached item it was answered from, and the request's headers. Client
// text is escaped, so that no header can forge lines of the report.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_session.h"
#include "http/object_cache.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_log.h"
#include "zp/zp_taskdiag.h"

namespace {

// The writer of the 'HTTP' and 'HTPS' tasks. Their owner object is set by CICHTTP::Run for as
// long as it runs, and cleared before the session is deleted, so an owner is a live session.
void HTTPCrashDiagnostics(void* owner, ZPOutputFn out) {
    if (!owner) return;
    static_cast<CICHTTP*>(owner)->CrashDiagnostics(out);
}

// Escaped client or request text (at most one request line's worth).
std::string Esc(const char* text) { return LogEscapeText(text ? text : "", CICHTTP::kLineMax + 1); }

void Line(ZPOutputFn out, const char* name, const char* value) {
    if (!value || !value[0]) return;
    char line[CICHTTP::kLineMax * 4 + 64];
    snprintf(line, sizeof line, "%s: %s\n", name, Esc(value).c_str());
    out(line);
}

}  // namespace

void HTTPRegisterCrashDiagnostics() {
    ZPRegisterTaskDiagnostics(InetTag('H', 'T', 'T', 'P'), HTTPCrashDiagnostics);
    ZPRegisterTaskDiagnostics(InetTag('H', 'T', 'P', 'S'), HTTPCrashDiagnostics);
}

void CICHTTP::CrashDiagnostics(void (*out)(const char* text)) {
    if (!out) return;
    char line[CICHTTP::kLineMax * 8 + 128];
    snprintf(line, sizeof line, "\nCrash diagnostics for %p:\n", static_cast<void*>(this));
    out(line);
    Line(out, "curHTTPPath", curHTTPPath);
    Line(out, "fullHTTPPath", fullHTTPPath);
    Line(out, "origRequest", origRequest);
    Line(out, "origHTTPPath", origHTTPPath);
    // The full form of the path before an alias replaced it is not kept apart from it.
    Line(out, "userID", userID);
    snprintf(line, sizeof line, "curOp: %d\nisUserLogin: %d\nis8BitLanguage: %d\n", int(curOp), int(isUserLogin),
             int(is8BitLanguage));
    out(line);
    Line(out, "curServerAlias", curServerAlias);
    Line(out, "curLanguage", curLanguage);
    Line(out, "curSubPath", curSubPath);
    snprintf(line, sizeof line, "pCacheItem: %p\n", static_cast<void*>(pCacheItem));
    out(line);
    if (const HTTPObjCacheItem* c = pCacheItem) {
        const std::string name = Esc(c->name.c_str()), type = Esc(c->type.empty() ? "text/html" : c->type.c_str());
        snprintf(line, sizeof line, "%s,%08x,%08x,%08x,%p,%d,%s,%c,%c,%c,%c,%d,%08x,%zu,%zu,%04X\n", name.c_str(),
                 unsigned(c->modDate), unsigned(c->stubTime), unsigned(c->resType),
                 static_cast<const void*>(c->data.data()), int(c->dateFlag), type.c_str(), c->variants ? 'y' : 'n',
                 c->flush ? 'y' : 'n', c->IsStub() ? 'y' : 'n', c->IsFilling() ? 'y' : 'n', int(c->locks),
                 unsigned(c->resID), size_t(c->FillSize()), size_t(c->lastUse), unsigned(c->dateFlag & 0xFFFF));
        out(line);
    }
    for (size_t i = 0; i < reqHeaders.Count(); i++) {
        const HTTPHeaderPair* h = reqHeaders.Nth(i);
        if (!h || !h->GetName()[0]) continue;
        const std::string name = Esc(h->GetName()), value = Esc(h->GetValue());
        snprintf(line, sizeof line, "%s: %s\n", name.c_str(), value.c_str());
        out(line);
    }
}
