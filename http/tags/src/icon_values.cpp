// Icon references: the keyword parsing, the icon resource names and the URL and HTML forms.
#include "http/tags/icon_values.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "image/imagelib.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"

namespace {

bool Take(const char** text, const char* word) {
    const size_t n = strlen(word);
    if (strncasecmp(*text, word, n) != 0) return false;
    *text += n;
    return true;
}

const char* Put(char* out, size_t size, const std::string& html) {
    TagCopyCutHTML(out, size, html, "FormatIconValue");
    return out;
}

uint32_t Magnitude(int32_t v) { return v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v); }

// The size of the icon of a resource name: the picture the object cache holds for it (under the
// key the icon pages store it by), else the icon of the session's language scopes, else of its
// icon set; 0 and 0 when none has it. An icon of the session's own file is never taken from the
// cache, which holds the shared icons.
void IconSize(CICHTTP& s, int32_t icon, const char* name, bool substitutes, int32_t* width, int32_t* height) {
    *width = *height = 0;
    HTTPResourceSet& set = s.resources;
    if (!set.HasIcon(icon)) {
        std::string key;
        if (set.InSiteScope(kSelectIcons))
            key = std::string(set.SiteName()) + "|" + set.SiteLanguage() + "|" + set.IconSet() + "|";
        key += std::string("/icons/") + name;
        for (char& c : key) c = char(tolower(static_cast<unsigned char>(c)));
        ZPErr err = 0;
        if (HTTPObjCacheItem* item = HTTPObjectCache::Find(key.c_str(), &err, nullptr, s.fTask.value)) {
            if (!item->IsStub() && item->graphicsFormat > 0) {
                *width = int32_t(item->graphicsInfo[0]);
                *height = int32_t(item->graphicsInfo[1]);
                return;
            }
        }
    }
    ImageInfo info{};
    int32_t id = 0, substitute = 0;
    if (set.FindIcon(name, kSelectLanguages, substitutes, 0, nullptr, &info, &id, &substitute, nullptr, 0) > 0 ||
        set.GetIcon(name, substitutes, &info, &id, &substitute) > 0) {
        *width = info.iWidth;
        *height = info.iHeight;
    }
}

}  // namespace

void IconResourceName(char* out, size_t size, const char* sizePrefix, uint16_t kind, int32_t icon) {
    char letters[3] = {};
    switch (kind) {
        case 0: letters[0] = 'k'; break;
        case 1: letters[0] = 'c'; break;
        case 2: letters[0] = 'f'; break;
        case 3:
        case 4: letters[0] = 'm'; break;
        case 5: letters[0] = 't'; break;
        case 6: letters[0] = 'u'; break;
        case 7: letters[0] = 'l'; break;
        case 12: letters[0] = 'r'; break;
        case 40: break;
        default:
            letters[0] = 'x';
            letters[1] = (kind >= 8 && kind <= 25) ? char('a' + kind) : char(uint8_t(kind + 39));
            break;
    }
    snprintf(out, size, "%s%s%u", sizePrefix, letters, Magnitude(icon));
}

const char* FormatIconValue(CICHTTP& s, char* out, size_t size, int32_t icon, int16_t imageField, int32_t width,
                            int32_t height, uint16_t kind, const char* keywords, const char* link) {
    if (!out) return nullptr;
    if (size == 0) return out;
    out[0] = 0;
    const char* k = keywords ? keywords : "";
    bool absolute = Take(&k, "ABSOLUTE");
    if (!*k) {
        snprintf(out, size, "%u", Magnitude(icon));
        return out;
    }
    if (strcasecmp(k, "IMAGEFIELD") == 0) {
        snprintf(out, size, "%u", unsigned(uint16_t(imageField)));
        return out;
    }
    char prefix[5] = {};
    bool iconMode = false, def = false, sized = false;
    if (Take(&k, "SMALL") || Take(&k, "LARGE") || Take(&k, "INTER")) {
        const char letter = tolower(static_cast<unsigned char>(k[-5]));
        prefix[0] = letter == 's' ? 's' : letter == 'l' ? 'd' : 'i';
        sized = true;
    } else if (strncasecmp(k, "SCALED", 6) == 0 && isdigit(static_cast<unsigned char>(k[6]))) {
        k += 6;
        long n = 0;
        while (isdigit(static_cast<unsigned char>(*k))) n = n * 10 + (*k++ - '0') % 10, n = n > 99999 ? 99999 : n;
        if (n) {
            // At most four characters: a number of three digits or more loses the underscore.
            char scaled[16];
            snprintf(scaled, sizeof scaled, "a%ld_", n);
            memcpy(prefix, scaled, sizeof prefix - 1);
        } else {
            prefix[0] = 's';
        }
        sized = true;
    }
    if (sized) {
        icon = int32_t(Magnitude(icon));
        iconMode = true;
    }
    if (Take(&k, "IMAGE")) iconMode = false;
    if (Take(&k, "DEF")) def = true;
    if (imageField == 0) iconMode = true;
    else if (s.curOp == 25 || s.curOp == 26) absolute = true;
    if (icon < 0 && !prefix[0]) {
        prefix[0] = 's';
        icon = int32_t(Magnitude(icon));
    }
    char name[256];
    IconResourceName(name, sizeof name, prefix, kind, icon);
    const bool linked = strcasecmp(k, "HREF") == 0 && link;
    const bool html = strcasecmp(k, "HTML") == 0, bare = strcasecmp(k, "PATH") == 0 || strcasecmp(k, "URL") == 0;
    if (strcasecmp(k, "WIDTH") == 0 || strcasecmp(k, "HEIGHT") == 0) {
        // A picture's own size; an icon's that of the resource it names.
        const bool w = strcasecmp(k, "WIDTH") == 0;
        if (iconMode) IconSize(s, icon, name, def, &width, &height);
        snprintf(out, size, "%d", w ? width : height);
        return out;
    }
    if (!linked && !html && !bare) {
        if (def) snprintf(out, size, "%s", name);
        else snprintf(out, size, "%d", int(icon));
        return out;
    }
    char base[256] = {};
    if (absolute) s.MakeSiteBaseURL(base, sizeof base);
    std::string url, target = link ? link : "";
    if (iconMode || !link) {
        url = std::string(base) + "/Icons/" + name;
    } else {
        const std::string login = s.isUserLogin ? s.MakeLoginPathPrefix(true) : std::string();
        const size_t slash = target.rfind('/');
        const std::string path = absolute ? login + (slash == std::string::npos ? "" : target.substr(0, slash + 1)) : "";
        const std::string leaf = absolute && slash != std::string::npos ? target.substr(slash + 1) : target;
        url = (absolute ? std::string(base) : std::string()) + path + "?Action=LBlobFld" + std::to_string(imageField) +
              "_" + leaf;
        if (absolute) target = path + leaf;
    }
    const std::string img = "<img src=\"" + TagEncodeText(url, 2047) + "\" alt=\"\" border=\"0\"/>";
    if (bare) return Put(out, size, TagEncodeText(url, size - 1));
    if (html) return Put(out, size, img);
    return Put(out, size, "<a href=\"" + TagEncodeText(target, 2047) + "\">" + img + "</a>");
}
