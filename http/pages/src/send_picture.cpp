// Pictures held in the fields of an object: a picture field, or a blob field that carries a
// picture file behind its header, found by the request's "Action", converted to a kind the
// browser shows (and by the image arguments), and sent.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/pages/image_convert.h"
#include "http/template/ssi_imgdata.h"
#include "http/url_parser.h"
#include "inetcli/field_value.h"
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
    } else if (strncasecmp(action, "LBlobFld", 8) == 0 || strncasecmp(action, "IBPicture", 9) == 0 ||
               strncasecmp(action, "RezImg", 6) == 0) {
        // Pictures of listed items, of styled text and of resource files are not served here.
        HTTPLog(2, "DoSendPicture: pictures named \"%s\" are not served", LogEscapeText(action).c_str());
        return 1081;
    } else {
        value = FirstPictureValue(fields);
    }
    uint64_t length = 0;
    const uint8_t* data = value ? GetFieldValueHandle(value, &length) : nullptr;
    if (!data || !length) return 1081;
    if (value->type != kPictureFieldKind && value->type != kBlobFieldKind) return 1007;
    SSIFieldPicture picture;
    if (ZPErr e = SSIFindFieldPicture(data, size_t(length), value->type, &picture)) return e == 1014 ? 1007 : e;
    *kind = picture.kind;
    if (!*kind || *kind == kImageNone) *kind = s.GetGraphicsInfo(picture.data, picture.length, nullptr, 0);
    *copy = ZPNewHandle64(picture.length);
    if (!*copy) return 1002;
    memcpy(ZPLockHandle(*copy), picture.data, picture.length);
    ZPUnlockHandle(*copy);
    return 0;
}

}  // namespace

ZPErr CICHTTP::DoSendPicture(int32_t /*event*/, int32_t result, MLItem* /*item*/) {
    const char* asked = pURLArgs ? pURLArgs->GetValue("Action") : nullptr;
    const std::string action = asked ? asked : "Picture";
    ZPErr status = result;
    ZPHandle copy = 0, sent = 0;
    int32_t kind = 0;
    char type[129] = {};
    if (!status) status = CoreWaitForObject();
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
    }
    if (data) ZPUnlockHandle(sent);
    if (status) {
        HTTPLog(2, "Unable to send image data; error %u", unsigned(status));
        HTTPSendResponse(404, kMsgNoImageData, nullptr, status, nullptr, true);
    }
    if (sent && sent != copy) ZPDisposeHandle(sent);
    if (copy) ZPDisposeHandle(copy);
    return status;
}
