// The fields of a file-operation POST collected into its request: the objects ("To") and users
// ("Cc") it applies to, the command, its parameter and list field, and its texts (typed fields
// 1001 to 1006), and "Quit", the close delay of the connection's object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

// Appends bytes to a handle made on first use; false when memory fails.
bool AppendToHandle(ZPHandle* h, const void* bytes, size_t n) {
    if (!*h) {
        *h = ZPNewHandle(0);
        if (!*h) return false;
    }
    const uint64_t at = ZPGetHandleSize64(*h);
    if (ZPSetHandleSize64(*h, at + n) != 0) return false;
    uint8_t state = 0;
    uint8_t* p = static_cast<uint8_t*>(ZPLockHandle(*h, &state));
    if (!p) return false;
    memcpy(p + at, bytes, n);
    ZPUnlockHandle(*h, state);
    return true;
}

size_t TargetCount(const FileOpRequest& r) { return r.targets ? size_t(ZPGetHandleSize64(r.targets) / 4) : 0; }

// A name in the server's code page (unchanged when the value's is the same).
std::string InServerPage(const std::string& name, uint16_t from, uint16_t server) {
    if (from == server || name.empty()) return name;
    char out[2048];
    const uint32_t n = CharsetConvertString(name.c_str(), from, out, sizeof out, server, kLineEndNone);
    return n ? std::string(out, n) : name;
}

// The names of a list value: one a line, or separated by ";" where the rest holds no line end.
// Leading blanks are skipped; an empty name ends the list.
template <typename Take>
bool ForEachName(const char* value, Take take) {
    const char* p = value;
    const char* lastLF = strrchr(value, '\n');
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        const char* end = lastLF && p <= lastLF ? strchr(p, '\n') : strchr(p, ';');
        if (!end) end = p + strlen(p);
        std::string name(p, size_t(end - p));
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name.empty()) break;
        if (!take(name)) return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

bool AddTarget(CICHTTP& s, FileOpRequest* r, std::string name, uint16_t codePage, uint16_t serverPage) {
    name = InServerPage(name, codePage, serverPage);
    if (!name.empty() && name.back() == '/') name.pop_back();
    char decoded[257];
    const size_t n = PercentDecodeN(name.data(), name.size(), decoded, sizeof decoded, 20000);
    decoded[n < sizeof decoded ? n : sizeof decoded - 1] = 0;
    if (TargetCount(*r) >= kFileOpMaxTargets) {
        HTTPLog(1, "ProcessFileOpData: Too many objects, '%s' left out", LogEscapeText(decoded).c_str());
        return true;
    }
    int16_t objID = -1;
    int32_t index = -1;
    if (!decoded[0] || !FileOpCoreOf(s).ResolveTarget(decoded, &objID, &index)) {
        HTTPLog(1, "ProcessFileOpData: Invalid object name '%s'", LogEscapeText(decoded).c_str());
        return true;
    }
    const int16_t pair[2] = {objID, int16_t(index)};
    if (!AppendToHandle(&r->targets, pair, sizeof pair)) return false;
    if (s.logLevel >= 6)
        HTTPLog(6, "ProcessFileOpData:  Added object %s, ObjID=%d, Index=%d", LogEscapeText(decoded).c_str(), int(objID),
                int(index));
    return true;
}

bool AddUser(FileOpRequest* r, const std::string& name, uint16_t codePage, uint16_t serverPage) {
    const std::string text = InServerPage(name, codePage, serverPage);
    static const char kNul[4] = {0, 0, 0, 0};
    const uint32_t nul = CPNulSize(serverPage);
    if (!AppendToHandle(&r->users, text.data(), text.size()) ||
        !AppendToHandle(&r->users, kNul, nul >= 1 && nul <= 4 ? nul : 1))
        return false;
    HTTPLog(6, "ProcessFileOpData: Added user %s", LogEscapeText(text.c_str()).c_str());
    return true;
}

// A text member taken once, when the value is not empty.
bool TakeText(char** member, const char* value, uint16_t codePage, uint16_t serverPage) {
    if (*member || !*value) return true;
    const std::string text = InServerPage(value, codePage, serverPage);
    *member = static_cast<char*>(malloc(text.size() + 1));
    if (!*member) return false;
    memcpy(*member, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

int ProcessFileOpData(CICHTTP& s, uint32_t kind, int16_t fieldID, int32_t format, const char* value,
                      uint16_t codePage, FormOpRecord* record) {
    if (!value || !record) return 0;
    FileOpRequest* r = &record->fileOp;
    const uint16_t serverPage = FormStateOf(s).core->ServerCodePage();
    bool ok = true;
    switch (kind) {
        case kKeyTo:
            ok = ForEachName(value, [&](const std::string& n) { return AddTarget(s, r, n, codePage, serverPage); });
            break;
        case kKeyCc: ok = ForEachName(value, [&](const std::string& n) { return AddUser(r, n, codePage, serverPage); }); break;
        case kKeyFormField:
            if (format == kFmtLong) {
                const int32_t n = int32_t(strtol(value, nullptr, 10));
                if (fieldID == 1001) r->command = n;
                else if (fieldID == 1002 || fieldID == 1003) r->parameter = n;
                else if (fieldID == 1004) r->fieldID = n;
            } else if (format == kFmtString) {
                if (fieldID == 1002) ok = TakeText(&r->text, value, codePage, serverPage);
                else if (fieldID == 1005) ok = TakeText(&r->filter, value, codePage, serverPage);
                else if (fieldID == 1006) ok = TakeText(&r->secondFilter, value, codePage, serverPage);
            }
            break;
        case kKeyQuit: {
            const long n = strtol(value, nullptr, 10);
            FormStateOf(s).closeTime = n == -1 ? -1 : n ? 0 : 1200;
            break;
        }
        default: break;
    }
    if (ok) return 0;
    HTTPLog(1, "ProcessFileOpData: out of memory");
    FileOpRelease(r);
    s.HTTPSendResponse(500, 750004, nullptr, 1002, nullptr, true);
    return 1002;
}
