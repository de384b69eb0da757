// Resource access for the date, time-zone and number-text code.
#include "zp_date_res.h"

#include <mutex>

#include "zp/zp_codepage.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"

namespace zpdate {

namespace {

// The resource sources serve one caller at a time; dates and zones are also used from worker
// threads, so their reads go one by one. Nothing here yields while holding it.
std::mutex gResLock;

bool HandleBytes(ZPHandle h, std::string* out) {
    uint8_t state = 0;
    const void* p = ZPLockHandle(h, &state);
    if (!p) return false;
    out->assign(static_cast<const char*>(p), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h, state);
    return true;
}

}  // namespace

bool ListString(int16_t listId, int16_t index, std::string* out) {
    std::lock_guard<std::mutex> g(gResLock);
    unsigned char p[256];
    if (!GetListString255(p, listId, index)) return false;
    out->assign(reinterpret_cast<const char*>(p + 1), p[0]);
    return true;
}

bool ResourceData(uint32_t type, int16_t id, std::string* out) {
    std::lock_guard<std::mutex> g(gResLock);
    ZPHandle h = GetResource(type, id);
    if (!h) return false;
    bool ok = HandleBytes(h, out);
    ReleaseResource(&h);
    return ok;
}

bool BuiltinResourceData(uint32_t type, int16_t id, std::string* out) {
    std::lock_guard<std::mutex> g(gResLock);
    CResFile* builtin = ZPGetBuiltinResFile();
    if (!builtin) return false;
    ZPHandle h = builtin->GetResource(type, id);
    if (!h) return false;
    bool ok = HandleBytes(h, out);
    (void)builtin->ReleaseResource(&h);
    return ok;
}

bool StringResource(int16_t id, std::string* out) {
    std::lock_guard<std::mutex> g(gResLock);
    ZPHandle h = GetStringResourceHandle(id, kCPUTF8);
    if (!h) return false;
    bool ok = HandleBytes(h, out);
    ZPDisposeHandle(h);
    if (ok) out->resize(out->find('\0') == std::string::npos ? out->size() : out->find('\0'));
    return ok;
}

}  // namespace zpdate
