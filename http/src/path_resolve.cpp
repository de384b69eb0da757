// Resolving URL paths on the core server element by element: an element names an entry of the
// current container by its identifiers, by its place in the listing, by its name, or (".ics" and
// ".vcf") by the calendar or contact resource name its entry carries; a path opens each container
// on the way down.
#include <strings.h>

#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"

namespace {

// Listed entries read before the walk lets other connections run.
constexpr int32_t kWalkYield = 1000;

bool AtElementEnd(const char* p) { return *p == 0 || *p == '/'; }

// A text field of an entry (counted, or plain up to its NUL); empty when absent.
std::string EntryText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::GetFieldValue(item, field, &kind, &length);
    if (!v || length == 0) return std::string();
    if (v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
}

// A decimal number no larger than max at *p; moves *p past its digits.
bool ReadDecimal(const char** p, uint32_t max, uint32_t* value) {
    const char* q = *p;
    if (*q < '0' || *q > '9') return false;
    uint64_t v = 0;
    while (*q >= '0' && *q <= '9') {
        v = v * 10 + uint64_t(*q - '0');
        if (v > max) return false;
        q++;
    }
    *value = uint32_t(v);
    *p = q;
    return true;
}

}  // namespace

bool CICHTTP::ResolvePathObject(const char* element, int16_t* objID, int32_t* index, int16_t* attIdx,
                                const char** end, uint32_t filter, bool currentOnly) {
    *objID = -1;
    *index = -1;
    *attIdx = -1;
    if (end) *end = element;
    if (!element || AtElementEnd(element)) return false;

    // By identifiers.
    ObjIDPathIDs ids;
    const char* parsedEnd = element;
    bool parsed = ParseObjIDPathElement(element, &ids, &parsedEnd) && AtElementEnd(parsedEnd);
    if (parsed) {
        bool hasIDs = ids.msgID || ids.siteID || ids.sysID;
        if (hasIDs || ids.attIdx < 0) {
            if (ids.HasIDs()) {
                int16_t o = -1;
                int32_t i = -1;
                if (CoreFindByIDs(&o, &i, ids.kind, filter, ids.siteID, ids.msgID, ids.sysID, ids.threadID, ids.cid,
                                  currentOnly) &&
                    o != -1) {
                    *objID = o;
                    *index = i;
                    *attIdx = ids.attIdx;
                    if (end) *end = parsedEnd;
                    return true;
                }
            }
        } else {
            // Nothing but an index into what the caller has.
            *attIdx = ids.attIdx;
            if (end) *end = parsedEnd;
            return true;
        }
    } else {
        // By the place in the current listing.
        const char* keyword = settings.urlSpaceVersion == 1 ? "OpenIndex" : "__OPENNDX";
        if (strncasecmp(element, keyword, 9) == 0) {
            const char* p = element + 9;
            uint32_t at = 0, att = 0;
            if (ReadDecimal(&p, 0x7FFFFFFF, &at)) {
                int16_t a = -1;
                bool ok = true;
                if (*p == '.') {
                    p++;
                    ok = ReadDecimal(&p, 0x7FFF, &att);
                    a = int16_t(att);
                }
                int16_t current = CoreCurrentObjID();
                if (ok && AtElementEnd(p) && current != -1) {
                    *objID = current;
                    *index = int32_t(at);
                    *attIdx = a;
                    if (end) *end = p;
                    return true;
                }
            }
        }
    }

    // By name.
    const char* slash = strchr(element, '/');
    size_t n = slash ? size_t(slash - element) : strlen(element);
    if (n == 0 || n > 255) return false;
    std::string name(element, n);
    int16_t o = -1;
    int32_t i = -1;
    if (CoreFindByName(name.c_str(), &o, &i, filter, currentOnly) && o != -1) {
        *objID = o;
        *index = i;
        if (end) *end = element + n;
        return true;
    }

    // A calendar or contact resource by the name its entry was stored under.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const char* ext = name.c_str() + dot;
    uint16_t field = strcasecmp(ext, ".ics") == 0 ? 1165 : strcasecmp(ext, ".vcf") == 0 ? 1105 : 0;
    if (!field) return false;
    MLItem* item = nullptr;
    int32_t r = CoreListEntry(true, false, &item);
    int32_t seen = 0;
    while (r == 0 || r == 2) {
        if (r == 2) {
            // The listing is still filling.
            if (CoreYield()) return false;
            r = CoreListEntry(seen == 0, false, &item);
            continue;
        }
        if (item && EntryText(item, field) == name) {
            *objID = CoreCurrentObjID();
            *index = MLItem::GetMGPIndex(item);
            if (end) *end = element + n;
            return true;
        }
        if (++seen % kWalkYield == 0 && CoreYield()) return false;
        r = CoreListEntry(false, false, &item);
    }
    // An entry without a stored resource name by the href a listing gave it: its name followed by
    // the extension of its kind.
    const std::string bare = name.substr(0, dot);
    if (bare.empty() || !CoreFindByName(bare.c_str(), &o, &i, filter, currentOnly) || o == -1) return false;
    const MLItem* entry = o == CoreCurrentObjID() ? CoreListItemAt(i) : nullptr;
    uint16_t form = entry ? entry->FormID : 0;
    if (entry && form == 0) form = uint16_t(MLItem::GetFieldLong(entry, 8121));
    const bool kind = field == 1165 ? form == 161 || form == 163 : form == 105;
    if (!kind) return false;
    *objID = o;
    *index = i;
    if (end) *end = element + n;
    return true;
}

ZPErr CICHTTP::ResolveURLPath(const char* path, int16_t* objID, int32_t* index, int16_t* attIdx, bool open,
                              uint32_t flags, int32_t* leftOpen) {
    *objID = -1;
    *index = -1;
    *attIdx = -1;
    if (leftOpen) *leftOpen = 0;
    if (!path) return 1081;
    const char* p = path;
    if (strncasecmp(p, "http://", 7) == 0 || strncasecmp(p, "https://", 8) == 0) {
        p = strchr(p + (p[4] == ':' ? 7 : 8), '/');
        if (!p) p = path + strlen(path);
    }
    if (strncasecmp(p, "/Login", 6) == 0) {
        const char* next = strchr(p + 1, '/');
        p = next ? next : p + strlen(p);
    }
    if (*p == '/') p++;

    // Where the last element starts.
    const char* last = nullptr;
    if (!(flags & kResolveNoLastElement)) {
        size_t len = strlen(p);
        size_t stop = len && p[len - 1] == '/' ? len - 1 : len;
        last = p;
        for (size_t i = stop; i-- > 0;)
            if (p[i] == '/') {
                last = p + i + 1;
                break;
            }
    }

    ZPErr err = 0;
    int32_t opened = 0;
    int16_t o = -1, a = -1;
    int32_t i = -1;
    while (!err && *p && a < 0) {
        if (last && p >= last) CoreGetDeletedItems();
        const char* end = p;
        if (!ResolvePathObject(p, &o, &i, &a, &end, 0, true)) {
            err = 1081;
            break;
        }
        const char* next = *end == '/' ? end + 1 : end;
        if (*next && a < 0) {
            // A container on the way: opened (or the open one shared), and the one before it let go.
            int16_t already = -1;
            ZPErr r = 0;
            if (i >= 0 && CoreFindOpenObject(&already, o, i)) r = CoreOpenEntry(already, -1);
            else if (i < 0) r = CoreOpenEntry(o, -1);
            else if (open) r = CoreOpenEntry(o, i);
            else r = 1015;
            if (r) {
                // A failed open leaves nothing current of its own.
                err = r;
                break;
            }
            opened++;
            if (opened > 1) CoreCloseParent(1200);
            if ((r = CoreWaitForObject()) != 0) {
                err = r;
                break;
            }
        }
        p = next;
    }
    if (opened) {
        if (err || !(flags & kResolveKeepOpen)) CoreCloseObject(1200);
        else if (leftOpen) *leftOpen = 1;
    }
    if (err) {
        *objID = -1;
        *index = -1;
        *attIdx = -1;
        return err;
    }
    *objID = o;
    *index = i;
    *attIdx = a;
    return 0;
}
