// Special-folder paths, InFolder paths, the local site id and the attachment-element test.
#include "http/tags/object_paths.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/percent_coding.h"
#include "http/text_helpers.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

std::atomic<uint32_t> gLocalSiteID{0};

constexpr size_t kLoginSiteIDAt = 42;      // the site id in the core server's login reply
constexpr size_t kLoginBuildAt = 22;       // its build number
constexpr uint16_t kSpecialPathField = 8106, kSpecialPathCIDField = 8105;
constexpr uint16_t kFolderIDsField = 8131, kFolderNamesField = 8018, kFolderNamesOldField = 1003;
constexpr int32_t kFolderBatch = 256;

struct SpecialName {
    uint16_t value;
    const char* name;
    bool slash;
};

const SpecialName kFolderNames[] = {
    {1, "Mailbox", true},       {7, "Contacts", true},    {15, "HomePage", true},
    {16, "Bookmarks", true},    {20, "VoiceGreetings", true}, {21, "Calendar", true},
    {26, "Memos", true},        {32, "MyDocuments", true}, {33, "SharedDocuments", true},
    {67, "Tideline", true},     {69, "UserApplications", true}, {70, "Workflows", true},
};

const SpecialName kUserPaths[] = {
    {0, "__Default", false},     {2, "__Preferences", false},    {3, "__Resume", false},
    {4, "__UIF", false},         {5, "__ExtMailboxes", false},   {13, "__Contact", false},
    {1, "__HomePage", true},     {9, "__Calendar", true},        {10, "__VoiceGreeting", true},
    {12, "__SharedDocuments", true},
};

template <size_t N>
const SpecialName* Find(const SpecialName (&table)[N], uint16_t value) {
    for (const SpecialName& e : table)
        if (e.value == value) return &e;
    return nullptr;
}

// Appends text to out[0, size) at *at when the whole of it fits before the NUL.
bool Append(char* out, size_t size, size_t* at, const char* text, size_t n) {
    if (*at + n >= size) return false;
    memcpy(out + *at, text, n);
    *at += n;
    out[*at] = 0;
    return true;
}
bool Append(char* out, size_t size, size_t* at, const std::string& text) {
    return Append(out, size, at, text.data(), text.size());
}

// The value of the record at an index position when its id is id: a counted text (kinds 0 and
// 130), a plain one (kind 100) or the bytes as they are.
bool RecordText(const MLItem* item, int32_t position, uint16_t id, std::string* text) {
    const uint8_t* r = MLItem::GetFieldAt(item, position);
    if (!r) return false;
    const uint8_t* base = MLItem::GetFieldData(item);
    size_t left = MLItem::GetFieldDataLength(item) - size_t(r - base);
    uint16_t first = ZPGetBE16(r), rid = first, kind = 0;
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    if (first != 0) {
        if (left < 6) return false;
        length = ZPGetBE16(r + 2) - 2u;
        kind = ZPGetBE16(r + 4);
        value = r + 6;
    } else {
        if (left < 14) return false;
        rid = ZPGetBE16(r + 2);
        length = ZPGetBE32(r + 8) - 2u;
        kind = ZPGetBE16(r + 12);
        value = r + 14;
    }
    if (rid != id) return false;
    const char* v = reinterpret_cast<const char*>(value);
    if ((kind == 0 || kind == 130) && length > 0) text->assign(v + 1, std::min<uint32_t>(value[0], length - 1));
    else if (kind == 100) text->assign(v, strnlen(v, length));
    else text->assign(v, length);
    return true;
}

// The folder names of the item (field 8018, else 1003), in order.
std::vector<std::string> FolderNames(const MLItem* item) {
    uint16_t id = MLItem::FindFieldIndex(item, kFolderNamesField) >= 0 ? kFolderNamesField : kFolderNamesOldField;
    std::vector<std::string> names;
    std::string name;
    int32_t count = MLItem::FieldCount(item);
    for (int32_t p = MLItem::FindFieldIndex(item, id); p >= 0 && p < count && RecordText(item, p, id, &name); p++)
        names.push_back(name);
    return names;
}

// One folder's element by its id (SiteID in the high word).
std::string FolderElement(uint64_t id, uint32_t localSite) {
    uint32_t site = uint32_t(id >> 32), msg = uint32_t(id);
    char text[40];
    if (site & 0x80000000u) snprintf(text, sizeof text, "FV%X-%08X/", site & 0x7FFFFFFFu, msg);
    else if (site == localSite) snprintf(text, sizeof text, "S%08X/", msg);
    else snprintf(text, sizeof text, "%08X-%08X/", msg, site);
    return text;
}

bool Hex8(const char*& p) {
    for (int i = 0; i < 8; i++)
        if (!isxdigit(static_cast<unsigned char>(p[i]))) return false;
    p += 8;
    return true;
}

}  // namespace

std::string ItemFolderPath(const MLItem* item) {
    std::string path;
    if (!item) return path;
    for (const std::string& name : FolderNames(item)) path += "/" + name;
    return path;
}

uint32_t CacheLocalServerID(CICHTTP& s) {
    const uint8_t* login = s.CoreLoginInfo();
    uint32_t id = login ? ZPLoad32(login + kLoginSiteIDAt) : ObjIDServerSiteID();
    gLocalSiteID.store(id, std::memory_order_relaxed);
    return id;
}

uint32_t CachedLocalServerID() { return gLocalSiteID.load(std::memory_order_relaxed); }

size_t MakeOpenItemPath(uint32_t code, uint32_t cid, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    uint16_t family = uint16_t(code >> 16), low = uint16_t(code & 0xFFFF);
    char path[256];
    if (family == 1) {
        if (low == 0) return 0;
        if (const SpecialName* e = Find(kFolderNames, low)) snprintf(path, sizeof path, "__Open-Item/%s/", e->name);
        else snprintf(path, sizeof path, "__Open-Item/%u/", unsigned(low));
    } else if (family == 3 && cid != 0) {
        if (low == 6) snprintf(path, sizeof path, "__Open-Conf/CID%u/", cid);
        else if (const SpecialName* e = Find(kUserPaths, low))
            snprintf(path, sizeof path, "__Open-User/CID%u/%s%s", cid, e->name, e->slash ? "/" : "");
        else return 0;
    } else {
        return 0;
    }
    size_t at = 0;
    return Append(out, size, &at, path, strlen(path)) ? at : 0;
}

bool IsSpecialPathItem(const MLItem* item) {
    if (!item) return true;
    uint32_t code = MLItem::FindField(item, kSpecialPathField, nullptr, nullptr)
                        ? uint32_t(MLItem::GetFieldLong(item, kSpecialPathField)) : 0;
    if (code == 0 || MLItem::FindField(item, kFolderNamesField, nullptr, nullptr)) return false;
    uint16_t family = uint16_t(code >> 16), low = uint16_t(code & 0xFFFF);
    if (family == 1) return IsContainerType(item->ObjType) && item->SubType == low;
    if (family == 3) return (item->ObjType == kObjTypeConference && low == 6) || (item->ObjType == kObjTypeDocument && low == 3);
    return false;
}

bool IsAttachmentPathElement(const char* segment) {
    if (!segment || segment[0] == 'F') return false;
    const char* p = segment;
    if (*p == 'S' || *p == 'I') {
        p++;
        if (!Hex8(p)) return false;
    } else {
        if (!Hex8(p) || !*p) return false;
        p++;  // the separator
        if (!Hex8(p)) return false;
    }
    if (!*p) return false;
    if (*p != '.') {
        p++;
        if (!Hex8(p) || *p != '.') return false;
    }
    p++;
    char* end = nullptr;
    long index = strtol(p, &end, 10);
    return end != p && index != -1;
}

size_t GenerateInFolder(CICHTTP& s, const MLItem* item, char* out, size_t size, bool useIDs, bool noLoginPrefix) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    size_t at = 0;
    if (s.isUserLogin && !noLoginPrefix) Append(out, size, &at, s.MakeLoginPathPrefix(false));
    Append(out, size, &at, "/", 1);
    if (!item) return 0;
    uint32_t code = MLItem::FindField(item, kSpecialPathField, nullptr, nullptr)
                        ? uint32_t(MLItem::GetFieldLong(item, kSpecialPathField)) : 0;
    if (code != 0) {
        uint32_t cid = uint32_t(MLItem::GetFieldLong(item, kSpecialPathCIDField));
        char special[256];
        size_t n = MakeOpenItemPath(code, cid, special, sizeof special);
        if (n == 0 || !Append(out, size, &at, special, n)) return 0;
    }
    const uint8_t* login = s.CoreLoginInfo();
    int32_t build = login ? int16_t(ZPLoad16(login + kLoginBuildAt)) : 0;
    if (build < kFolderIDsBuild || !useIDs || !MLItem::FindField(item, kFolderIDsField, nullptr, nullptr)) {
        // Whole names only: a name that does not fit is left out with the rest after it.
        size_t before = at;
        for (const std::string& name : FolderNames(item)) {
            char encoded[1024];
            // As the folder's own element is written (MakeObjectURL): UTF-8, percent-encoded.
            char* end = PercentEncodeN(name.data(), name.size(), encoded, sizeof encoded - 1, kPercentEncodePathSet,
                                       kCPUTF8);
            *end++ = '/';
            if (!Append(out, size, &at, encoded, size_t(end - encoded))) break;
        }
        return at - before;
    }
    uint32_t localSite = CachedLocalServerID();
    if (localSite == 0) localSite = CacheLocalServerID(s);
    std::string name;
    int32_t subject = MLItem::FindFieldIndex(item, 9);
    if (subject >= 0) RecordText(item, subject, 9, &name);
    uint64_t ids[kFolderBatch];
    for (int32_t start = 0;; start += kFolderBatch) {
        std::fill(std::begin(ids), std::end(ids), 0);
        int32_t total = MLItem::GetFolderIDs(item, ids, kFolderBatch, start);
        int32_t n = std::min(total - start, kFolderBatch);
        if (n <= 0) return 1;
        for (int32_t i = 0; i < n; i++) {
            if (ids[i] == 0) return 1;  // a record that holds no id ends the chain
            if (!Append(out, size, &at, FolderElement(ids[i], localSite))) return 0;
            if (ModuleLogOn(kLogHTTPScript, 3))
                ModuleLog(kLogHTTPScript, 3, "GenerateInFolder item %s InFolder: %s", LogEscapeText(name).c_str(),
                          LogEscapeText(out).c_str());
        }
    }
}
