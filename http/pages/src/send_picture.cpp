// Pictures held in the fields of an object: a picture field, or a blob field that carries a
// picture file behind its header, found by the request's "Action", converted to a kind the
// browser shows (and by the image arguments), and sent.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/pages/image_convert.h"
#include "http/template/ssi_imgdata.h"
#include "http/url_parser.h"
#include "data/ml_item.h"
#include "doc/styleddoc.h"
#include "inetcli/field_value.h"
#include "zp/zp_rez.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr int16_t kPictureFieldKind = 101, kBlobFieldKind = 122;

// "BlobFld", one optional non-digit, the field number, then optionally a separator and the entry
// index. False when the text is not of that form.
bool ReadBlobFieldAction(const char* action, int16_t* field, int32_t* index) {
    if (strncasecmp(action, "BlobFld", 7) != 0) return false;
    const char* p = action + 7;
    if (*p && !isdigit(static_cast<unsigned char>(*p)) && *p != '-') p++;
    char* end = nullptr;
    const long f = strtol(p, &end, 10);
    if (end == p || f < -32768 || f > 32767) return false;
    long i = -1;
    if (*end) {
        const char* q = end + 1;
        i = strtol(q, &end, 10);
        if (end == q || *end || i < 0 || i > INT32_MAX) return false;
    }
    *field = int16_t(f);
    *index = int32_t(i);
    return true;
}

// The first value of the form that holds a picture: a picture field, or a blob with its header.
const FieldValue* FirstPictureValue(const FieldList* fields) {
    for (int32_t i = 0; fields && i < fields->count; i++) {
        const FieldValue* v = &fields->items[i];
        if (v->type == kPictureFieldKind) return v;
        uint64_t length = 0;
        const uint8_t* data = v->type == kBlobFieldKind ? GetFieldValueHandle(v, &length) : nullptr;
        if (data && length >= 10 && memcmp(data, "MGBlob Hdr", 10) == 0) return v;
    }
    return nullptr;
}

// Bytes into a new handle; 0 when memory runs out.
ZPHandle CopyOf(const void* data, uint64_t length) {
    ZPHandle h = ZPNewHandle64(length);
    if (!h) return 0;
    memcpy(ZPLockHandle(h), data, size_t(length));
    ZPUnlockHandle(h);
    return h;
}

// The picture of a field value (a picture field, or a blob with its header) into a new handle.
ZPErr PictureOfValue(CICHTTP& s, const uint8_t* data, uint64_t length, uint16_t type, ZPHandle* copy, int32_t* kind) {
    if (!data || !length) return 1081;
    if (type != kPictureFieldKind && type != kBlobFieldKind) return 1007;
    SSIFieldPicture picture;
    if (ZPErr e = SSIFindFieldPicture(data, size_t(length), type, &picture)) return e == 1014 ? 1007 : e;
    *kind = picture.kind;
    if (!*kind || *kind == kImageNone) *kind = s.GetGraphicsInfo(picture.data, picture.length, nullptr, 0);
    *copy = CopyOf(picture.data, picture.length);
    return *copy ? 0 : 1002;
}

// "LBlobFld", the field number, a separator, then the row of the open container's listing or the
// name of one of its entries (its part after the last '/'): that entry's field.
ZPErr FindListedPicture(CICHTTP& s, const char* action, ZPHandle* copy, int32_t* kind) {
    const char* p = action + 8;
    char* end = nullptr;
    const long field = strtol(p, &end, 10);
    if (end == p || field < -32768 || field > 32767 || !*end || !end[1]) return 1081;
    const char* rest = end + 1;
    int32_t row = -1;
    char* last = nullptr;
    const long n = strtol(rest, &last, 10);
    if (last != rest && !*last && n >= 0 && n <= INT32_MAX) {
        row = int32_t(n);
    } else {
        const char* slash = strrchr(rest, '/');
        const char* name = slash ? slash + 1 : rest;
        int16_t objID = -1, attIdx = -1;
        int32_t index = -1;
        if (!*name || !s.ResolvePathObject(name, &objID, &index, &attIdx, nullptr, 0, true) || index < 0 ||
            objID != s.CoreCurrentObjID())
            return 1081;
        row = index;
    }
    const MLItem* item = s.CoreListItemAt(row);
    if (!item) return 1081;
    uint16_t type = 0;
    uint32_t length = 0;
    const uint8_t* value = MLItem::GetFieldValue(item, uint16_t(field), &type, &length);
    return PictureOfValue(s, value, length, type, copy, kind);
}

// "RezImg", an optional '_', a resource type (padded with blanks to four characters), '_', then
// a decimal id or a name (without its last '.' part): that picture of the resource file the open
// object's data fork holds.
ZPErr FindResourcePicture(CICHTTP& s, const char* action, ZPHandle* copy, int32_t* kind) {
    const char* p = action + 6;
    if (*p == '_') p++;
    const char* sep = strchr(p, '_');
    if (!sep || sep == p || sep - p > 4 || !sep[1]) return 1081;
    char code[5] = "    ";
    memcpy(code, p, size_t(sep - p));
    const ZPFourCC type = ZPMakeFourCC(code);
    const std::string rest = sep + 1;
    ZPHandle fork = s.CoreDataFork();
    const void* image = fork ? ZPLockHandle(fork) : nullptr;
    if (!image) return 1081;
    CRezFmt rez;
    ZPHandle found = 0;
    if (rez.ReadMapFromImage(image, size_t(ZPGetHandleSize64(fork))) == 0) {
        char* end = nullptr;
        const long id = strtol(rest.c_str(), &end, 10);
        if (end != rest.c_str() && !*end && id >= -32768 && id <= 32767) {
            found = rez.GetResourceCopy(type, int16_t(id));
        } else {
            std::string name = rest.substr(0, rest.rfind('.'));
            if (name.size() > 255) name.resize(255);
            unsigned char pname[256];
            pname[0] = uint8_t(name.size());
            memcpy(pname + 1, name.data(), name.size());
            found = rez.GetNamedResourceCopy(type, pname);
        }
    }
    ZPUnlockHandle(fork);
    if (!found) return 1081;
    const void* bytes = ZPLockHandle(found);
    if (!bytes) {
        ZPDisposeHandle(found);
        return 1002;
    }
    *kind = ImageTypeFromFileName(nullptr, type);
    if (!*kind) *kind = s.GetGraphicsInfo(bytes, ZPGetHandleSize64(found), nullptr, 0);
    ZPUnlockHandle(found);
    *copy = found;
    return 0;
}

// "IBPicture" directly followed by a number: the picture of the open object's styled text whose
// data record has that number, as the picture links written into its HTML name it.
ZPErr FindEmbeddedPicture(CICHTTP& s, const char* action, ZPHandle* copy, int32_t* kind) {
    const char* p = action + 9;
    char* end = nullptr;
    const long number = strtol(p, &end, 10);
    if (end == p || *end || number < 0 || number > INT32_MAX) return 1081;
    ZPHandle stored = s.CoreDocEditData();
    const uint64_t size = stored ? ZPGetHandleSize64(stored) : 0;
    const auto* bytes = size ? static_cast<const uint8_t*>(ZPLockHandle(stored)) : nullptr;
    if (!bytes) return 1081;
    // The document is loaded from a copy: the object keeps its own stored text.
    tStyledDoc doc;
    const int32_t loaded = doc.SetData(bytes, size, 13, 20000);
    ZPUnlockHandle(stored);
    std::vector<uint8_t> picture;
    if (loaded != 0 || !doc.GetPicture(int32_t(number), &picture, 20000)) return 1081;
    *kind = s.GetGraphicsInfo(picture.data(), picture.size(), nullptr, 0);
    *copy = CopyOf(picture.data(), picture.size());
    return *copy ? 0 : 1002;
}

// The picture's bytes copied into a new handle and their kind; 0, else the failure's code.
ZPErr FindPicture(CICHTTP& s, const char* action, ZPHandle* copy, int32_t* kind) {
    FieldList* fields = s.CoreFormFields();
    const FieldValue* value = nullptr;
    int16_t field = 0;
    int32_t index = -1;
    if (ReadBlobFieldAction(action, &field, &index)) {
        // Without an index: the field's single value (stored at -1), else its first entry.
        if (fields) value = FindFieldValue(fields, field, index < 0 ? -1 : index);
        if (fields && !value && index < 0) value = FindFieldValue(fields, field, 0);
    } else if (strncasecmp(action, "LBlobFld", 8) == 0) {
        return FindListedPicture(s, action, copy, kind);
    } else if (strncasecmp(action, "RezImg", 6) == 0) {
        return FindResourcePicture(s, action, copy, kind);
    } else if (strncasecmp(action, "IBPicture", 9) == 0) {
        return FindEmbeddedPicture(s, action, copy, kind);
    } else {
        value = FirstPictureValue(fields);
    }
    uint64_t length = 0;
    const uint8_t* data = value ? GetFieldValueHandle(value, &length) : nullptr;
    return PictureOfValue(s, data, length, value ? value->type : 0, copy, kind);
}

// The item a public request's picture is kept in for later requests: the connection's item for
// the request's URL goes (the picture is not that URL's page), and one named for the picture is
// made when none is kept yet and the request may share what it is sent. Null when there is none
// to fill.
HTTPObjCacheItem* PictureCacheItem(CICHTTP& s, const std::string& action) {
    if (HTTPObjCacheItem* own = s.pCacheItem) {
        HTTPLog(5, "Removing %04x from cache", unsigned(HTTPObjectCache::HashName(own->name.c_str()) & 0xFFFF));
        if (own->IsFilling()) own->EndFilling(s.fTask.value);
        HTTPObjectCache::FlushItem(s.pCacheItem);
    }
    if (!s.InBandImageCacheable()) return nullptr;
    const std::string name = s.InBandImageCacheName(action.c_str());
    if (name.empty() || HTTPObjectCache::Find(name.c_str(), nullptr, nullptr, s.fTask.value)) return nullptr;
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(name.c_str(), nullptr, s.fTask.value);
    // One another request fills or has filled is not this request's.
    const uint64_t task = s.fTask.value ? s.fTask.value : 1;
    return item && item->IsFilling() && item->fillingTask == task ? item : nullptr;
}

// Abandons a fill that did not complete.
void DropFill(CICHTTP& s, HTTPObjCacheItem*& item) {
    if (!item) return;
    item->EndFilling(s.fTask.value);
    HTTPObjectCache::FlushItem(item);
}

}  // namespace

ZPErr CICHTTP::DoSendPicture(int32_t /*event*/, int32_t result, MLItem* /*item*/) {
    const char* asked = pURLArgs ? pURLArgs->GetValue("Action") : nullptr;
    const std::string action = asked ? asked : "Picture";
    HTTPObjCacheItem* fill = PictureCacheItem(*this, action);
    ZPErr status = result;
    ZPHandle copy = 0, sent = 0;
    int32_t kind = 0;
    char type[129] = {};
    if (!status) status = CoreWaitForObject();
    // The core server's change notice for the object names its unique id: without one the kept
    // picture could outlive a change, and none is kept.
    const MLItem* own = status || !fill ? nullptr : CoreObjectItem();
    const uint32_t uid = own ? uint32_t(MLItem::GetFieldLong(own, 49)) : 0;
    if (fill && (!uid || !fill->SetUID(uid, fTask.value))) DropFill(*this, fill);
    if (!status) status = FindPicture(*this, action.c_str(), &copy, &kind);
    if (!status) {
        const int32_t dest = kind ? GetBrowserImageFormat(this, kind) : 0;
        if (dest) ImageKindContentType(dest, type, sizeof type);
        else snprintf(type, sizeof type, "application/octet-stream");
        sent = DoImageConvert(dest ? kind : 0, dest, copy, type, sizeof type);
        if (!sent) status = -1;
    }
    const void* data = sent ? ZPLockHandle(sent) : nullptr;
    if (!status && !data) {
        HTTPLog(1, "DoSendPicture: can't lock image");
        status = 1002;
    }
    if (!status) {
        const uint64_t length = ZPGetHandleSize64(sent);
        statusCode = 200;
        HTTPSendHeaders(HTTPHead(200).Type(type).Length(int64_t(length)).Expires(-1));
        if (!isHeadRequest) SndBinaryData(data, int64_t(length));
        FlushOutput();
        if (fill) {
            fill->type = type;
            if (HTTPObjectCache::AddData(fill, data, size_t(length), fTask.value)) fill = nullptr;
        }
    }
    if (data) ZPUnlockHandle(sent);
    DropFill(*this, fill);
    if (status) {
        HTTPLog(2, "Unable to send image data; error %u", unsigned(status));
        HTTPSendResponse(404, kMsgNoImageData, nullptr, status, nullptr, true);
    }
    if (sent && sent != copy) ZPDisposeHandle(sent);
    if (copy) ZPDisposeHandle(copy);
    return status;
}
