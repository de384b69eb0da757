// Content lines into text handles, property filters, the scanners of stored calendar text, and the
// recipient and exclusion lists of the calendar writers.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/cptext.h"
#include "mime/vcal.h"

namespace {

bool Append(ZPHandle h, const void* p, size_t n) { return n == 0 || ZPAppendToHandle(p, h, n) == 0; }
bool AppendText(ZPHandle h, const char* s) { return Append(h, s, strlen(s)); }

// Walks the whole filter for an exact, case-insensitive name.
bool FilterHolds(CListBase* filter, const char* name) {
    if (!filter) return false;
    filter->SetCurrent(nullptr);
    for (CListNode* n = filter->GetFirst(); n; n = n->next) {
        const char* s = static_cast<const char*>(n->item);
        if (s && strcasecmp(s, name) == 0) return true;
    }
    return false;
}

bool IsLineEnd(char c) { return c == 0 || c == '\x01'; }

}  // namespace

bool AddVCalProperty(ZPHandle h, const char* name, const char* value, const char* params, uint32_t length) {
    if (!name || !*name) return false;
    bool ok = AppendText(h, name);
    size_t prefix = strlen(name);
    if (params && *params) {
        if (params[0] != ';') {
            ok = Append(h, ";", 1) && ok;
            prefix++;
        }
        ok = AppendText(h, params) && ok;
        prefix += strlen(params);
    }
    ok = Append(h, ":", 1) && ok;
    prefix++;
    size_t allowance = prefix >= 77 ? 1 : 77 - prefix;
    const char* v = value ? value : "";
    size_t n = length ? length : strlen(v);
    char buf[96];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        const char c = v[i];
        if (c == 0) break;
        // A fold never falls inside a UTF-8 sequence: each physical line stays valid UTF-8.
        const bool continuation = (uint8_t(c) & 0xC0) == 0x80;
        if (((used >= allowance || used >= 79) && !continuation) || used >= 88) {
            ok = Append(h, buf, used) && Append(h, "\r\n", 2) && ok;
            buf[0] = ' ';
            used = 1;
            allowance = 77;
        }
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < n && v[i + 1] == '\n') i++;
            buf[used++] = '\\';
            buf[used++] = 'n';
        } else if (c == ';' || c == ',' || c == '\\') {
            buf[used++] = '\\';
            buf[used++] = c;
        } else {
            buf[used++] = c;
        }
    }
    ok = Append(h, buf, used) && Append(h, "\r\n", 2) && ok;
    return ok;
}

bool AddVCalPStrProperty(ZPHandle h, const char* name, const uint8_t* value, const char* params) {
    if (!value || value[0] == 0) return AddVCalProperty(h, name, "", params, 0);
    return AddVCalProperty(h, name, reinterpret_cast<const char*>(value + 1), params, value[0]);
}

bool AddVCalFormattedProperty(ZPHandle h, CListBase* filter, const char* name, const char* format, ...) {
    if (!format || !name) return false;
    if (filter) {
        char path[256];
        snprintf(path, sizeof path, "VCALENDAR.%s", name);
        if (!FilterHolds(filter, path)) return true;
    }
    char value[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(value, sizeof value, format, ap);
    va_end(ap);
    bool ok = AppendText(h, name);
    ok = Append(h, ":", 1) && ok;
    ok = AppendText(h, value) && ok;
    return Append(h, "\r\n", 2) && ok;
}

bool AddVCalRawLine(ZPHandle h, const char* line) {
    if (!line || !*line) return false;
    return AppendText(h, line) && Append(h, "\r\n", 2);
}

bool AddVCalLine(ZPHandle* h, const char* name, const char* value, const char* params) {
    if (!h || !name) return false;
    bool existed = *h != 0;
    if (!existed) {
        *h = ZPNewHandle(0);
        if (!*h) return false;
    }
    bool ok = true;
    if (existed) ok = Append(*h, "\x01", 1);
    ok = ok && AppendText(*h, name);
    if (ok && params) ok = AppendText(*h, params);
    ok = ok && Append(*h, ":", 1);
    if (ok && value) ok = AppendText(*h, value);
    return ok;
}

bool HasVCalComponent(CListBase* filter, const char* component) {
    char path[256];
    snprintf(path, sizeof path, "VCALENDAR.%s", component ? component : "");
    return FilterHolds(filter, path);
}

bool HasVCalProperty(CListBase* filter, const char* component, const char* property) {
    char path[256];
    snprintf(path, sizeof path, "VCALENDAR.%s.%s", component ? component : "", property ? property : "");
    return FilterHolds(filter, path);
}

bool HasVCalPath(CListBase* filter, const char* path, const char* name) {
    char full[256];
    snprintf(full, sizeof full, "%s.%s", path ? path : "", name ? name : "");
    return FilterHolds(filter, full);
}

bool FilterHasName(CListBase* list, const char* name) {
    if (!list || list->IsEmpty()) return true;
    return name && FilterHolds(list, name);
}

bool AddFilterName(CList* filter, const char* name) {
    if (!filter || !name) return false;
    size_t n = strlen(name) + 1;
    char* copy = static_cast<char*>(ZPNewPtr(n));
    if (!copy) return false;
    memcpy(copy, name, n);
    if (!filter->AddItem(copy)) {
        ZPDisposePtr(copy);
        return false;
    }
    return true;
}

const char* NextVCalLine(const char* text) {
    if (!text) return nullptr;
    while (!IsLineEnd(*text)) text++;
    return *text == '\x01' ? text + 1 : text;
}

bool SplitVCalLine(const char* text, const char** line, const char** colon, size_t* length) {
    if (!text || !*text) return false;
    const char* p = text;
    const char* c = nullptr;
    while (!IsLineEnd(*p)) {
        if (*p == ':' && !c) c = p;
        p++;
    }
    if (!c) return false;
    if (line) *line = text;
    if (colon) *colon = c;
    if (length) *length = size_t(p - text);
    return true;
}

bool FindNextVCalExtension(const char* text, const char** line, const char** colon, size_t* length) {
    for (const char* p = text; p && *p; p = NextVCalLine(p)) {
        if ((p[0] == 'X' || p[0] == 'x') && p[1] == '-') return SplitVCalLine(p, line, colon, length);
    }
    return false;
}

bool FindVCalLine(const char* text, const char* name, const char** line, const char** params, const char** colon,
                  size_t* length) {
    if (!name) return false;
    const size_t want = strlen(name);
    for (const char* p = text; p && *p; p = NextVCalLine(p)) {
        size_t n = 0;
        while (!IsLineEnd(p[n]) && p[n] != ';' && p[n] != ':') n++;
        if (n != want || strncasecmp(p, name, n) != 0) continue;
        const char* c = nullptr;
        size_t len = 0;
        if (!SplitVCalLine(p, nullptr, &c, &len)) continue;
        if (line) *line = p;
        if (params) *params = p[n] == ';' ? p + n : nullptr;
        if (colon) *colon = c;
        if (length) *length = len;
        return true;
    }
    return false;
}

// ---- lists -------------------------------------------------------------------------------------

CRecipientList::~CRecipientList() { DisposeAll(); }

bool CRecipientList::AddRecipient(const tResolvedName& record) {
    auto* copy = static_cast<tResolvedName*>(ZPNewPtr(sizeof(tResolvedName)));
    if (!copy) return false;
    memcpy(copy, &record, sizeof record);
    if (!AddItem(copy)) {
        ZPDisposePtr(copy);
        return false;
    }
    return true;
}

int32_t CRecipientList::RemoveCurrent() {
    void* item = CurrentItem();
    if (!GetCurrent()) return 0;
    CListNode* before = CListBase::RemoveCurrent();
    if (item) ZPDisposePtr(item);
    SetCurrent(before);
    return 0;
}

void DeleteRecipientList(CRecipientList** list) {
    if (!list || !*list) return;
    delete *list;
    *list = nullptr;
}

void* ListFirstItem(CListBase* list) {
    if (!list) return nullptr;
    list->SetCurrent(nullptr);
    return list->NextItem();
}

void* ListNextItem(CListBase* list) { return list ? list->NextItem() : nullptr; }

void ClearExclusionPair(ExclusionPair* pair) {
    if (pair) pair->objectID = pair->value = 0;
}

CExclusionList::~CExclusionList() { DisposeAll(); }

bool CExclusionList::Add(uint32_t objectID, uint32_t value) {
    auto* pair = new (std::nothrow) ExclusionPair{objectID, value};
    if (!pair) return false;
    if (!AddItem(pair)) {
        delete pair;
        return false;
    }
    return true;
}

ExclusionPair* CExclusionList::First() { return static_cast<ExclusionPair*>(ListFirstItem(this)); }

void CExclusionList::DisposeItem(void* item) {
    auto* pair = static_cast<ExclusionPair*>(item);
    ClearExclusionPair(pair);
    delete pair;
}

DocStatus CHandleDocBuf::Write(const void*, uint64_t) { return 0; }

DocStatus CHandleDocBuf::WriteLine(const void* text, uint64_t len) {
    if (!h_) return 1002;
    if (!text || len == 0) return 0;
    if (ZPErr e = ZPAppendToHandle(text, h_, len)) return e;
    return ZPAppendToHandle("\r\n", h_, 2);
}

const char* VCalTaskStatus(uint32_t state) {
    static const char* const kStates[5] = {"NEEDS-ACTION", "COMPLETED", "IN-PROCESS", "X-MG-WAITING", "X-MG-DEFERRED"};
    return kStates[state <= 4 ? state : 0];
}

const char* VCalResourceCutype(uint32_t flags) {
    return (flags & kCalRecipResourceFlag) ? "RESOURCE"
           : (flags & kCalRecipGroupFlag)  ? "GROUP"
           : (flags & kCalRecipRoomFlag)   ? "ROOM"
                                           : nullptr;
}

std::string VCalQuotableName(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '"' && c != '\r' && c != '\n') out += c;
    return out;
}

std::string MLItemFieldText(const MLItem* m, uint16_t id) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = m ? MLItem::FindField(m, id, &kind, &n) : nullptr;
    if (!v || n == 0) return "";
    if (kind == 0 && v[0] <= n - 1) return std::string(reinterpret_cast<const char*>(v + 1), v[0]);
    size_t len = 0;
    while (len < n && v[len]) len++;
    return std::string(reinterpret_cast<const char*>(v), len);
}

size_t CopyCharsN(char* out, const char* text, size_t length, size_t size, uint16_t codePage) {
    if (!out || size == 0) return 0;
    uint64_t room = size - 1, len = text ? length : 0;
    CopyCharsCP(out, &room, text, &len, codePage);
    out[room] = 0;
    return size_t(room);
}
