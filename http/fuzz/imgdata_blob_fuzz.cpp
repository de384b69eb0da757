// Arbitrary form-field values through the image information of "imgdata": the blob reader, the
// image library's identification, and the directive over a session whose current object holds
// the value.
//
// Input: one byte of mode, then the value. Mode bit 0 set: a picture field (type 101), else a
// blob field (122); with bit 1 the value's first bytes are made a blob header ("MGBlob Hdr"),
// so that the lengths behind it are what the input says. The picture the reader finds must lie
// inside the value; the kind any step gives is one of the image library's; the directive sets its
// six variables and answers 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/template/compiled_template.h"
#include "http/template/ssi_imgdata.h"
#include "image/imagelib.h"
#include "inetcli/field_value.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "imgdata_blob_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__)

// A session whose current object's form holds one field value.
class FieldSession : public CICHTTP {
  public:
    FieldSession() {
        InitFieldList(&fields, 0);
        sndDiverted = 1;
    }
    ~FieldSession() override { FreeFieldList(&fields); }
    FieldList* CoreFormFields() override { return &fields; }
    FieldList fields;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((mode & 2) && value.size() >= 10) memcpy(value.data(), "MGBlob Hdr", 10);
    const int16_t type = (mode & 1) ? 101 : 122;

    // The reader alone, over a copy of exactly the value's bytes (nothing past them exists).
    uint8_t* exact = static_cast<uint8_t*>(malloc(value.size() ? value.size() : 1));
    memcpy(exact, value.data(), value.size());
    SSIFieldPicture picture;
    const ZPErr r = SSIFindFieldPicture(exact, value.size(), type, &picture);
    Check(r == 0 || r == kImgDataNotImage || r == kImgDataDamaged);
    if (r == 0) {
        Check(picture.data >= exact && picture.length <= value.size());
        Check(size_t(picture.data - exact) <= value.size() - picture.length);
        Check(picture.kind >= 0 && picture.kind <= 10);
        ImageInfo info{};
        const int32_t kind = IdentifyImage(picture.data, picture.length, &info, picture.kind, 0);
        Check(kind >= 0 && kind <= 10);
    } else {
        Check(picture.data == nullptr && picture.length == 0);
    }
    free(exact);

    // The directive: the value as field 1001 of the current object.
    static FieldSession* s = new FieldSession;
    ClearFieldList(&s->fields);
    FieldValue v{};
    if (SetFieldValueData(&v, value.data(), value.size(), type, 1001, 0)) AddFieldValue(&s->fields, &v);
    ClearFieldValue(&v);
    s->templateVars.Clear();
    Check(s->SSIImgData(kSSIKindVar, "p") == 0);
    Check(s->SSIImgData(kSSIKindField, "1001") == 0);
    const char* error = s->templateVars.GetVar("p_ERROR");
    const char* format = s->templateVars.GetVar("p_FORMAT");
    Check(error && format);
    const long e = strtol(error, nullptr, 10);
    Check(e == 0 || e == kImgDataNotImage || e == kImgDataDamaged || e == kImgDataNotFound);
    Check((e == 0) == (strcmp(format, "UNKNOWN") != 0));
    return 0;
}
