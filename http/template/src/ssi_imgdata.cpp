// The directive "imgdata": the image named by its second record found (resource set, document,
// attachment or field picture), identified by the image library on a worker thread, and its
// kind and size stored in the target's six variables.
#include "http/template/ssi_imgdata.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "http/template/compiled_template.h"
#include "image/imagelib.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_status.h"
#include "ssi_script.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_worker.h"

namespace {

constexpr uint32_t kIconTypes[] = {ZPMakeFourCC("PNGi"), ZPMakeFourCC("cicn")};
constexpr uint32_t kPictureTypes[] = {ZPMakeFourCC("PICT"), ZPMakeFourCC("JPEG"), ZPMakeFourCC("PNGf"),
                                      ZPMakeFourCC("PNG "), ZPMakeFourCC("PNG0"), ZPMakeFourCC("GIFf"),
                                      ZPMakeFourCC("BMP "), ZPMakeFourCC("BMP0"), ZPMakeFourCC("BMPf"),
                                      ZPMakeFourCC("BMPp"), ZPMakeFourCC("PCX "), ZPMakeFourCC("DCX ")};
constexpr uint16_t kFileType = 6;
constexpr int16_t kPictureField = 101;
constexpr size_t kKeyMax = 255;
constexpr size_t kPathMax = 1023;
// A PICT file's 512-byte header, then the picture's size, frame and version opcode.
constexpr size_t kPICTFileHeader = 512, kPICTVersionAt = 522;

// What was found of the image.
struct Facts {
    int32_t kind = 0;
    uint32_t info[4] = {0, 0, 0, 0};
    bool found = false;
    ZPErr error = 0;
};

void FromCacheItem(const HTTPObjCacheItem* item, Facts* f) {
    f->kind = item->graphicsFormat;
    memcpy(f->info, item->graphicsInfo, sizeof f->info);
    f->found = true;
}

void IntoCacheItem(HTTPObjCacheItem* item, const Facts& f) {
    if (!item || !f.found) return;
    item->graphicsFormat = f.kind;
    memcpy(item->graphicsInfo, f.info, sizeof f.info);
}

// The kind and size of image bytes; hint: the kind the name or type tells. Not an image (no
// kind, or no width or height: bytes that only the hint called a picture): 1014.
void Identify(CICHTTP& s, const void* data, uint64_t length, int32_t hint, Facts* f) {
    ImageInfo info{};
    const int32_t kind = s.GetGraphicsInfo(data, length, &info, hint, 0);
    if (kind <= 0 || info.iWidth <= 0 || info.iHeight <= 0) {
        f->error = kImgDataNotImage;
        return;
    }
    f->kind = kind;
    const int32_t* v = &info.iWidth;
    for (int i = 0; i < 4; i++) f->info[i] = v[i] > 0 ? uint32_t(v[i]) : 0;
    f->found = true;
}

// The kind a file's name and type code tell: the "MIME Types" list's, else the image library's
// own extensions (a list without ".jpg" still lets a JPEG be one).
int32_t NameKind(const char* name, uint32_t type) {
    const int32_t kind = ImageTypeFromFileName(name, type);
    return kind ? kind : ExtensionToFormat(name);
}

std::string Lower(std::string text) {
    for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// An icon or picture of the resource set by its key ("$" and a name, or a number): a cached
// one's facts, else the language scopes' and then the set's resource, identified.
void FromResources(CICHTTP& s, bool icon, const std::string& key, Facts* f) {
    HTTPResourceSet& set = s.resources;
    const bool own = icon ? set.HasIconRef(key.c_str()) : set.HasPicture(key.c_str());
    if (!own) {
        const char* folder = icon ? "/icons/" : "/pictures/";
        std::string name;
        if (set.InSiteScope(icon ? kSelectIcons : kSelectPictures))
            name = std::string(set.SiteName()) + "|" + set.SiteLanguage() + "|" + (icon ? set.IconSet() : set.PictureSet()) +
                   "|";
        name = Lower(name + folder + key);
        ZPErr err = 0;
        if (HTTPObjCacheItem* item = HTTPObjectCache::Find(name.c_str(), &err, nullptr, s.fTask.value))
            if (item->graphicsFormat >= 0) return FromCacheItem(item, f);
    }
    const uint32_t* types = icon ? kIconTypes : kPictureTypes;
    const int32_t count = icon ? 2 : int32_t(sizeof kPictureTypes / sizeof kPictureTypes[0]);
    HTTPFoundResource found;
    std::string data;
    int32_t scope = set.FindResource(kSelectLanguages, types, count, key.c_str(), icon, &found, false, &data);
    if (scope <= 0) scope = set.FindResource(icon ? kSelectIcons : kSelectPictures, types, count, key.c_str(), icon,
                                             &found, false, &data);
    if (scope <= 0) return;
    // An icon is PNG data ('PNGi') or a colour icon ('cicn'); a picture's type names its kind.
    const int32_t hint = icon ? (found.type == kIconTypes[1] ? kImageColorIcon : kImagePNG)
                              : ImageFormatOfType(nullptr, found.type);
    Identify(s, data.data(), data.size(), hint, f);
}

// The resource key of an evaluated argument: a number as it is, a text behind one "$".
bool ResourceKey(CICHTTP& s, const char* argument, std::string* key) {
    std::string text;
    int64_t number = 0;
    bool isNumber = false;
    if (!SSIEvaluate(s, argument, &text, &number, &isNumber)) return false;
    if (isNumber) *key = std::to_string(number);
    else *key = text[0] == '$' ? text : "$" + text;
    if (key->size() > kKeyMax) key->resize(kKeyMax);
    return true;
}

// Up to kImgDataReadMax bytes of the current object's data fork.
ZPErr ReadHead(CICHTTP& s, std::string* out) {
    out->assign(kImgDataReadMax, '\0');
    size_t have = 0;
    for (bool fresh = true; have < kImgDataReadMax; fresh = false) {
        uint64_t length = kImgDataReadMax - have;
        const int32_t r = s.CoreReadDataWaiting(12, fresh, reinterpret_cast<uint8_t*>(out->data()) + have, &length);
        if (r != 0 && r != 3) return r == 2 ? 0 : r;
        have += size_t(std::min<uint64_t>(length, kImgDataReadMax - have));
        if (r == 3 || length == 0) break;
    }
    out->resize(have);
    return 0;
}

// The open current object as a file picture: a file whose name tells an image kind, its first
// bytes identified.
void FromOpenFile(CICHTTP& s, Facts* f) {
    if (s.CoreObjectType() != kFileType) {
        f->error = kImgDataNotImage;
        return;
    }
    const std::string name = MLItemNameText(s.CoreObjectItem());
    const int32_t hint = NameKind(name.c_str(), 0);
    if (hint == 0) {
        f->error = kImgDataNotImage;
        return;
    }
    std::string head;
    if (ZPErr e = ReadHead(s, &head)) {
        f->error = e;
        return;
    }
    Identify(s, head.data(), head.size(), hint, f);
}

// A document of the core server by its server path: 0, or the open's error.
ZPErr OpenDocument(CICHTTP& s, const uint8_t* serverPath, Facts* f) {
    if (ZPErr e = s.CoreOpenPath(serverPath)) return InetNotFound(e) ? kImgDataNotFound : e;
    ZPErr e = s.CoreWaitForObject();
    if (e) f->error = e;
    else FromOpenFile(s, f);
    s.CoreCloseObject(-1);
    return 0;
}

// "/Images/" paths of a session package's override resources, kept in the object cache.
bool FromOverrideResource(CICHTTP& s, const std::string& rest, Facts* f) {
    const uint32_t version = s.resources.FindRegistryName(rest);
    if (!version) return false;
    char name[kPathMax + 64];
    snprintf(name, sizeof name, "|OverrideResources|%s#%08lX", rest.c_str(), static_cast<unsigned long>(version));
    ZPErr err = 0;
    HTTPObjCacheItem* item = HTTPObjectCache::Find(name, &err, nullptr, s.fTask.value);
    if (!item) return false;
    if (item->graphicsFormat >= 0) {
        FromCacheItem(item, f);
        return true;
    }
    uint64_t size = 0;
    const uint8_t* data = HTTPObjectCache::Lock(item, &size);
    if (!data) return false;
    Identify(s, data, std::min<uint64_t>(size, kImgDataReadMax), 0, f);
    IntoCacheItem(item, *f);
    HTTPObjectCache::UnLock(item);
    return true;
}

// A document by its path (the directive's text): an icon or picture under /Icons/ or /Pictures/,
// else the core server's document, from the object cache when it holds it.
void FromPath(CICHTTP& s, std::string text, Facts* f) {
    SSIUnquote(&text);
    for (const char* folder : {"/Icons/", "/Pictures/"}) {
        const size_t n = strlen(folder);
        if (strncasecmp(text.c_str(), folder, n) != 0) continue;
        std::string rest = text.substr(n);
        // /Icons/2004 names icon 2004; other names are names of the set.
        const bool number = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        return FromResources(s, folder[1] == 'I', number ? rest : (rest[0] == '$' ? rest : "$" + rest), f);
    }
    // "//path" is the user's web folder while a user is logged in; for anyone else the path of
    // the site (never the server's root folder).
    const int32_t savedLogin = s.isUserLogin;
    std::string path;
    if (text.compare(0, 2, "//") == 0) {
        path = s.isUserLogin ? "/__WWW" + text.substr(1) : text.substr(1);
        if (s.isUserLogin) s.isUserLogin = 2;
    } else if (text[0] == '/') {
        path = text;
    } else {
        path = s.curHTTPPath;
        if (path.empty() || path.back() != '/') path += '/';
        path += text;
    }
    if (path.size() > kPathMax) path.resize(kPathMax);
    const bool images = strncasecmp(path.c_str(), "/Images/", 8) == 0;
    if (!(images && FromOverrideResource(s, path.substr(8), f))) {
        uint8_t serverPath[sizeof s.serverPath];
        MakeURLFromPath(s, serverPath, sizeof serverPath, path.c_str());
        std::string key(HTTPObjectCache::kMaxName + 1, '\0');
        key.resize(PStrListToPath(serverPath, key.data(), key.size()));
        ZPErr err = 0;
        HTTPObjCacheItem* item = key.empty() ? nullptr : HTTPObjectCache::Find(key.c_str(), &err, nullptr, s.fTask.value);
        uint64_t size = 0;
        const uint8_t* cached = item && item->graphicsFormat < 0 ? HTTPObjectCache::Lock(item, &size) : nullptr;
        if (item && item->graphicsFormat >= 0) {
            FromCacheItem(item, f);
        } else if (cached) {
            // The file's bytes are here already: no need to ask the core server.
            Identify(s, cached, std::min<uint64_t>(size, kImgDataReadMax), NameKind(path.c_str(), 0), f);
            IntoCacheItem(item, *f);
            HTTPObjectCache::UnLock(item);
        } else if (err) {
            f->error = err;
        } else {
            ZPErr e = OpenDocument(s, serverPath, f);
            if (e == kImgDataNotFound && images) {
                char other[kPathMax + 32];
                snprintf(other, sizeof other, "/%%2F%d:%d/%s", 1, 14, path.c_str() + 8);
                MakeURLFromPath(s, serverPath, sizeof serverPath, other);
                e = OpenDocument(s, serverPath, f);
            }
            if (e) f->error = e;
        }
    }
    s.isUserLogin = savedLogin;
}

// An attachment of the current object by its name or its place: n from 0 among those shown,
// -(n + 1) among all.
void FromAttachment(CICHTTP& s, const char* argument, Facts* f) {
    std::string text;
    int64_t number = 0;
    bool isNumber = false;
    if (!SSIEvaluate(s, argument, &text, &number, &isNumber)) {
        f->error = kImgDataBadArgument;
        return;
    }
    std::vector<MLItem> rows;
    if (s.CoreListRows(false, &rows) != 0) rows.clear();
    const uint16_t type = s.CoreObjectType();
    const bool hides = IsMessageType(type) || IsDocumentType(type) || IsFileType(type);
    const MLItem* chosen = nullptr;
    int64_t place = isNumber && number < 0 ? -(number + 1) : number;
    for (const MLItem& a : rows) {
        if (!isNumber) {
            if (strcasecmp(MLItemNameText(&a).substr(0, 63).c_str(), text.substr(0, 63).c_str()) == 0) chosen = &a;
        } else if (number < 0 || !(hides && (a.flags & 0x8004))) {
            if (place-- == 0) chosen = &a;
        }
        if (chosen) break;
    }
    if (!chosen) {
        f->error = kImgDataNotFound;
        return;
    }
    if (chosen->ObjType != kFileType) {
        f->error = kImgDataNotImage;
        return;
    }
    const int32_t hint = NameKind(MLItemNameText(chosen).c_str(), 0);
    if (ZPErr e = s.CoreOpenAttachment(s.CoreCurrentObjID(), int16_t(chosen->Index))) {
        f->error = e;
        return;
    }
    std::string head;
    ZPErr e = s.CoreWaitForObject();
    if (!e) e = ReadHead(s, &head);
    s.CoreCloseObject(-1);
    if (e) f->error = e;
    else Identify(s, head.data(), head.size(), hint, f);
}

// The picture of a field of the current object: "F" or "F.I".
void FromField(CICHTTP& s, std::string text, Facts* f) {
    SSIUnquote(&text);
    char* end = nullptr;
    const long field = strtol(text.c_str(), &end, 10);
    long index = 0;
    if (end && *end == '.') index = strtol(end + 1, &end, 10);
    if (end == text.c_str() || (end && *end) || field < -32768 || field > 32767 || index < 0 || index > INT32_MAX) {
        f->error = kImgDataBadArgument;
        return;
    }
    FieldList* fields = s.CoreFormFields();
    FieldValue* value = fields ? FindFieldValue(fields, int16_t(field), int32_t(index)) : nullptr;
    uint64_t length = 0;
    const uint8_t* data = value ? GetFieldValueHandle(value, &length) : nullptr;
    if (!data || length == 0) {
        f->error = kImgDataNotFound;
        return;
    }
    SSIFieldPicture picture;
    if (ZPErr e = SSIFindFieldPicture(data, size_t(length), value->type, &picture)) {
        f->error = e;
        return;
    }
    Identify(s, picture.data, picture.length, picture.kind, f);
}

// The six variables of the target.
void StoreFacts(CICHTTP& s, const char* target, const Facts& f) {
    const char* format = f.found ? SSIImageKindName(f.kind) : "UNKNOWN";
    const uint32_t* n = f.found ? f.info : nullptr;
    char name[sizeof s.ssiVarName + 16];
    char value[32];
    static const char* const kSuffixes[] = {"_WIDTH", "_HEIGHT", "_COLORS", "_NPAGES"};
    snprintf(name, sizeof name, "%s_FORMAT", target);
    s.templateVars.SetVar(name, format);
    for (int i = 0; i < 4; i++) {
        snprintf(name, sizeof name, "%s%s", target, kSuffixes[i]);
        snprintf(value, sizeof value, "%ld", long(n ? n[i] : 0));
        s.templateVars.SetVar(name, value);
    }
    snprintf(name, sizeof name, "%s_ERROR", target);
    snprintf(value, sizeof value, "%d", int(f.error));
    s.templateVars.SetVar(name, value);
}

struct GraphicsItem : ZPWorkItem {
    const void* data;
    uint64_t length;
    ImageInfo* info;
    int32_t hint, page, kind;
};

int64_t GraphicsWork(ZPWorkItem* w) {
    GraphicsItem* g = static_cast<GraphicsItem*>(w);
    try {
        g->kind = IdentifyImage(g->data, g->length, g->info, g->hint, g->page);
    } catch (...) {
        return 7003;
    }
    return 0;
}

}  // namespace

const char* SSIImageKindName(int32_t kind) {
    static const char* const kNames[] = {"INVALID", "GIF", "GIF", "PNG", "BMP", "PICT", "PCX",
                                         "ICON", "CURSOR", "JPEG", "DCX"};
    return kind >= 0 && kind <= 10 ? kNames[kind] : "UNKNOWN";
}

ZPErr SSIFindFieldPicture(const uint8_t* value, size_t length, int16_t fieldType, SSIFieldPicture* out) {
    *out = SSIFieldPicture{};
    if (!value) return kImgDataNotFound;
    bool blobPICT = false;
    if (fieldType == kPictureField) {
        out->data = value;
        out->length = length;
        out->kind = kImagePICT;
    } else {
        static constexpr size_t kBlobMin = 75, kTypeAt = 16, kNameAt = 26;
        if (length < kBlobMin || memcmp(value, "MGBlob Hdr", 10) != 0) return kImgDataNotImage;
        const size_t header = ZPGetBE16(value + 10);
        if (header >= length) return kImgDataDamaged;
        const uint32_t type = ZPGetBE32(value + kTypeAt);
        // The name's length byte, then its characters: never past the header nor the value.
        size_t nameLength = value[kNameAt];
        const size_t room = header > kNameAt + 1 ? header - kNameAt - 1 : 0;
        nameLength = std::min({nameLength, room, length - kNameAt - 1});
        const std::string name(reinterpret_cast<const char*>(value + kNameAt + 1), nameLength);
        out->kind = type == ZPMakeFourCC("PICT") ? kImagePICT : NameKind(name.c_str(), type);
        out->data = value + header;
        out->length = length - header;
        blobPICT = out->kind == kImagePICT;
    }
    if (out->kind == kImagePICT) {
        if (blobPICT && out->length <= kPICTVersionAt) {
            *out = SSIFieldPicture{};
            return kImgDataDamaged;
        }
        if (out->length > kPICTVersionAt + 1 &&
            (out->data[kPICTVersionAt] == 17 || out->data[kPICTVersionAt + 1] == 17)) {
            out->data += kPICTFileHeader;
            out->length -= kPICTFileHeader;
        }
    }
    return 0;
}

int32_t CICHTTP::GetGraphicsInfo(const void* data, uint64_t length, ImageInfo* info, int32_t hint, int32_t page) {
    if (info) *info = ImageInfo{};
    if (!data || length == 0) return 0;
    GraphicsItem item;
    item.Init(1, 0);
    item.data = data;
    item.length = length;
    item.info = info;
    item.hint = hint;
    item.page = page;
    item.kind = 0;
    if (item.Run(GraphicsWork) == 7003) {
        ModuleLog(kLogHTTPScript, 0, "Exception caught in GetGraphicsInfo: '%s'", LogEscapeText(curHTTPPath).c_str());
        if (info) *info = ImageInfo{};
        return 0;
    }
    return item.kind > 0 ? item.kind : 0;
}

ZPErr CICHTTP::SSIImgData(uint32_t kind, const char* argument) {
    if (kind == kSSIKindVar) {
        std::string name;
        if (!SSISubstitute(*this, argument, &name, sizeof ssiVarName)) return -1;
        SSITrimRight(&name);
        snprintf(ssiVarName, sizeof ssiVarName, "%s", name.c_str());
        ssiVarPending = true;
        return 0;
    }
    // The target stays named: a following imgdata names its own.
    if (!ssiVarPending || !ssiVarName[0]) return 0;
    const std::string target = ssiVarName;
    Facts f;
    switch (kind) {
        case kSSIKindIcn:
        case kSSIKindPic: {
            std::string key;
            if (!ResourceKey(*this, argument, &key)) f.error = kImgDataBadArgument;
            else FromResources(*this, kind == kSSIKindIcn, key, &f);
            break;
        }
        case kSSIKindVirtual:
        case kSSIKindField: {
            // Paths and field names may name variables: their values are looked at.
            std::string text;
            if (!SSISubstitute(*this, argument, &text, kPathMax + 1) || text.empty()) f.error = kImgDataBadArgument;
            else if (kind == kSSIKindVirtual) FromPath(*this, text, &f);
            else FromField(*this, text, &f);
            break;
        }
        case kSSIKindNdx: FromAttachment(*this, argument, &f); break;
        default: f.error = kImgDataBadArgument;
    }
    if (!f.found && !f.error) f.error = kImgDataNotFound;
    if (logLevel >= 5)
        HTTPLog(5, "SSI imgdata \"%s\": %s %ux%u, error %d", LogEscapeText(target).c_str(),
                f.found ? SSIImageKindName(f.kind) : "UNKNOWN", f.info[0], f.info[1], int(f.error));
    StoreFacts(*this, target.c_str(), f);
    return 0;
}
