// Arbitrary form-field values and image arguments through the picture of a field: the blob
// reader, the conversion by the arguments (size, scale, limits, turns, flips, mirrors, cuts, page)
// and the session's sending of the picture.
//
// Input: one byte of mode, the URL arguments up to the first line end, then the value. Mode bit 0
// set: a picture field (type 101), else a blob field (122); with bit 1 the value's first bytes are
// made a blob header ("MGBlob Hdr"), so that the lengths behind it are what the input says; bit 2:
// the client says it shows PNG; bits 3 and 4: the kind the conversion writes (PNG, GIF, JPEG, BMP);
// bits 5 and 6: the picture the sending is asked for (the first of the form, field 1001 of the
// form, of the listed entry, or a resource of the object's data fork, which the value then is).
// A conversion that succeeds gives a picture of that kind no larger than 2000 a side or the
// source's own size; one that fails gives no handle; the sending answers with one of its codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/pages/image_convert.h"
#include "http/template/ssi_imgdata.h"
#include "http/url_parser.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "data/ml_item.h"
#include "inetcli/field_value.h"
#include "zp/zp_mem.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "picture_convert_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__)

// A session whose open object's form holds one field value.
class PictureSession : public CICHTTP {
  public:
    PictureSession() {
        InitFieldList(&fields, 0);
        sndDiverted = 1;
    }
    ~PictureSession() override { FreeFieldList(&fields); }
    FieldList* CoreFormFields() override { return &fields; }
    ZPErr CoreWaitForObject() override { return 0; }
    MLItem* CoreListItemAt(int32_t row) override { return row == 0 ? &listed : nullptr; }
    ZPHandle CoreDataFork() override { return fork; }
    FieldList fields;
    MLItem listed;     // the open container's one entry, the value as its field 1001
    ZPHandle fork = 0;  // the open object's data fork: the value's bytes
};

// The names the sending is asked for by mode bits 5 and 6.
const char* const kActions[4] = {nullptr, "BlobFld1001", "LBlobFld1001_0", "RezImg_PNGf_128"};

const int32_t kDestKinds[4] = {kImagePNG, kImageGIF2, kImageJPEG, kImageBMP};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Pictures stay small enough for many runs a second; larger ones are refused by their header.
    SetImagePixelLimit(1u << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t restSize = size - 1;
    const void* eol = memchr(rest, '\n', restSize < 256 ? restSize : 256);
    const size_t queryLength = eol ? size_t(static_cast<const char*>(eol) - rest) : 0;
    const std::string query(rest, queryLength);
    std::string value(rest + (eol ? queryLength + 1 : 0), restSize - (eol ? queryLength + 1 : 0));
    if ((mode & 2) && value.size() >= 10) memcpy(value.data(), "MGBlob Hdr", 10);
    const int16_t type = (mode & 1) ? 101 : 122;
    CURLArgList args;
    args.Parse(query.c_str(), 65001);

    // The reader and the conversion over a copy of exactly the value's bytes.
    uint8_t* exact = static_cast<uint8_t*>(malloc(value.size() ? value.size() : 1));
    memcpy(exact, value.data(), value.size());
    SSIFieldPicture picture;
    if (SSIFindFieldPicture(exact, value.size(), type, &picture) == 0 && picture.length) {
        ImageInfo info{};
        int32_t kind = IdentifyImage(picture.data, picture.length, &info, picture.kind, 0);
        if (kind <= 0) kind = picture.kind;
        ZPHandle source = ZPNewHandle64(picture.length);
        Check(source);
        memcpy(ZPLockHandle(source), picture.data, picture.length);
        ZPUnlockHandle(source);
        const int32_t dest = kDestKinds[(mode >> 3) & 3];
        ZPHandle out = 0;
        const int32_t rc = ConvertImageByArguments(source, kind, dest, &args, &out);
        if (rc == 0) {
            Check(out != 0);
            const void* p = ZPLockHandle(out);
            ImageInfo got{};
            const int32_t gotKind = IdentifyImage(p, ZPGetHandleSize64(out), &got, 0, 0);
            ZPUnlockHandle(out);
            Check(gotKind == dest || (dest == kImageGIF2 && gotKind == kImageGIF));
            const int32_t side = std::max({kImageArgumentSideMax, info.iWidth, info.iHeight});
            Check(got.iWidth >= 1 && got.iHeight >= 1 && got.iWidth <= side && got.iHeight <= side);
            ZPDisposeHandle(out);
        } else {
            Check(out == 0);
        }
        ZPDisposeHandle(source);
    }
    free(exact);

    // The sending: the value as field 1001 of the open object, named by the first form or by
    // "BlobFld1001".
    static PictureSession* s = new PictureSession;
    ClearFieldList(&s->fields);
    FieldValue v{};
    if (SetFieldValueData(&v, value.data(), value.size(), type, 1001, -1)) AddFieldValue(&s->fields, &v);
    ClearFieldValue(&v);
    s->reqHeaders.Clear();
    if (mode & 4) s->reqHeaders.Set("accept", "image/png");
    s->pURLArgs = std::make_unique<CURLArgList>();
    s->pURLArgs->Parse(query.c_str(), 65001);
    if (const char* action = kActions[(mode >> 5) & 3]) s->pURLArgs->Add("Action", action);
    MLItem::Clear(&s->listed);
    MLItem::SetField(&s->listed, 1001, value.data(), value.size(), uint16_t(type));
    if (s->fork) ZPDisposeHandle(s->fork);
    s->fork = ZPNewHandle64(value.size());
    if (s->fork && value.size()) {
        memcpy(ZPLockHandle(s->fork), value.data(), value.size());
        ZPUnlockHandle(s->fork);
    }
    s->curOp = opSendPicture;
    const ZPErr r = s->DoSendPicture(21, 0, nullptr);
    Check(r == 0 || r == 1002 || r == 1007 || r == 1081 || r == -1);
    return 0;
}
