// The web-publishing URL of an object: the address under which a site, or a user's home pages,
// publish it. The walk goes up from the object through its open containers to the first one that
// knows its address (field 8084) or that ends a site; the core server is asked for a container's
// address once, and what is built is kept in the objects' field 8084 for the next request.
#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "inetcli/field_value.h"
#include "zp/zp_codepage.h"

namespace {

constexpr int kPublishLevels = 10;
constexpr size_t kPublishURLMost = 2046;
constexpr uint8_t kPublishHomeSubtype = 15;      // a user's home-page container
constexpr uint8_t kPublishConfigSubtype = 12;         // an Internet-services configuration container
constexpr uint8_t kPublishSiteSubtype = 53;       // a site's home-page container
constexpr uint8_t kPublishWWWSubtype = 58;            // the WWW folder
constexpr uint16_t kPublishAskFlag = 0x1000;  // the item's container may be asked for its address

bool IsPublishConnError(ZPErr r) { return r == 7101 || r == 7103 || r == 1027 || r == 1044 || r == 7102; }

// Appends "/" when the text does not end with one, then the name; false when the text has passed
// its limit before the part.
bool AppendPublishPart(std::string& url, const std::string& name) {
    if (url.size() > kPublishURLMost) return false;
    if (url.empty() || url.back() != '/') url += '/';
    url += name;
    return true;
}

}  // namespace

std::string CICHTTP::GetObjectURL(const MLItem* item, bool relative, bool escape) {
    (void)relative;  // one path element either way: the relative form is all that is built
    if (!item) return std::string();
    std::string name(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
    if (!escape) return name;
    char out[1024];
    PercentEncodeN(name.data(), name.size(), out, sizeof out, kPercentEncodePathSet, kCPUTF8);
    return out;
}

bool CICHTTP::CorePublishingField(int16_t objID, std::string* url) {
    const FieldList* fields = GetObjectFormFields(objID);
    const FieldValue* v = fields ? FindFieldValue(fields, 8084, 0) : nullptr;
    if (!v) return false;
    uint64_t length = 0;
    const uint8_t* text = GetFieldValueData(v, &length);
    url->assign(text ? reinterpret_cast<const char*>(text) : "", text ? size_t(length) : 0);
    while (!url->empty() && url->back() == 0) url->pop_back();
    return true;
}

void CICHTTP::CoreKeepPublishingField(int16_t objID, const std::string& url) {
    FieldList* fields = GetObjectFormFields(objID);
    if (!fields) return;
    FieldValue v{};
    ClearFieldValue(&v);
    if (SetFieldValueString(&v, url.data(), url.size(), 8084, 0)) PlaceFieldValue(fields, &v);
    ClearFieldValue(&v);
}

ZPErr CICHTTP::GetPublishingURL(char* buffer, size_t size, int16_t objID) {
    if (!buffer || size == 0) return 7001;
    buffer[0] = 0;
    if (objID == -1) objID = CoreCurrentObjID();
    if (objID == -1) return 1015;

    // The walk: ids[0] is the object, each next one the container of the one before.
    int16_t ids[kPublishLevels];
    const MLItem* items[kPublishLevels];
    int n = 0;
    bool homePage = false;
    int known = -1;   // the level whose object holds its address
    int asked = -1;   // the highest level the core server may be asked for
    std::string url;
    for (int16_t cur = objID;;) {
        const MLItem* item = CoreObjectItemOf(cur);
        if (!item) return 1081;
        ids[n] = cur;
        items[n] = item;
        n++;
        if (asked < 0 && (item->flags & kPublishAskFlag)) asked = n - 1;
        if (CorePublishingField(cur, &url)) {
            known = n - 1;
            break;
        }
        if (CoreObjectTypeOf(cur) == 0) {
            // A desktop: not part of the URL; below a user's home-page container it makes the
            // address one of the user's home pages.
            n--;
            if (n > 0 && items[n - 1]->SubType == kPublishHomeSubtype) homePage = true;
            break;
        }
        if (item->SubType == kPublishSiteSubtype) break;
        if (item->SubType == kPublishConfigSubtype) {
            if (n > 1) n--;
            break;
        }
        if (item->SubType == kPublishWWWSubtype) {
            // The folders of the matched site and language are part of the site's address.
            int drop = (siteMatched ? 1 : 0) + (curLanguage[0] ? 1 : 0);
            while (drop-- > 0 && n > 1) n--;
            break;
        }
        int16_t container = item->ObjID;
        if (container <= 0 || n == kPublishLevels) break;
        cur = container;
    }
    if (n == 0) return 1081;

    int top = n - 1;  // the outermost object the URL is built from
    if (homePage) {
        const uint8_t* host = GetSysProfileString(7013);
        const uint8_t* path = GetSysProfileString(7014);
        if (!host || !host[0] || !path || !path[0]) return 1081;
        const HTTPHeaderPair* h = reqHeaders.Find("host");
        url = std::string("http") + (isSecure ? "s" : "") + "://" +
              (h ? std::string(h->GetValue()) : std::string(reinterpret_cast<const char*>(host + 1), host[0])) + "/" +
              std::string(reinterpret_cast<const char*>(path + 1), path[0]) + "/";
        for (int level = top; level >= 0; level--)
            if (!AppendPublishPart(url, GetObjectURL(items[level], true, true))) return 1002;
    } else {
        if (known < 0) {
            // The core server knows the address of a container at or below the highest level it
            // may be asked for; the levels below are tried in turn.
            int level = asked >= 0 ? asked : top;
            for (; level > 0 && known < 0; level--) {
                char site[256];
                ZPErr r = CoreSitePublishingURL(ids[level], site, sizeof site);
                if (r == 0) {
                    // An empty address: the object lies in no site.
                    std::string got;
                    if (!CorePublishingField(ids[level], &got)) got = site;
                    if (got.empty()) break;
                    url = got;
                    known = level;
                } else if (IsPublishConnError(r) || r == 1017) {
                    break;
                }
            }
            if (known < 0) return 1081;
        }
        for (int level = known - 1; level >= 0; level--) {
            if (!AppendPublishPart(url, GetObjectURL(items[level], true, true))) return 1002;
            CoreKeepPublishingField(ids[level], url);
        }
    }
    if (url.size() > kPublishURLMost) return 1002;
    snprintf(buffer, size, "%s", url.c_str());
    return 0;
}
