// The user's body settings, the default style of a body without styled text and the signature at
// the end of a body.
#include "http/forms/body_style.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "body_parts.h"
#include "data/ml_item.h"
#include "doc/styleddoc.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace bodystyle {

void AppendConverted(const char* p, size_t n, uint16_t from, uint16_t to, LineEndMode mode, CICHTTP* s,
                     std::string* out) {
    if (from == to || !from || !to) {
        out->append(p, n);
        return;
    }
    size_t sinceYield = 0;
    while (n) {
        char buffer[2048];
        uint64_t produced = sizeof buffer;
        uint16_t source = from, target = to;
        uint64_t used = CharsetConvert(p, n, &source, buffer, &produced, &target, mode, kCSFlagComplete, kNormNone);
        if (used == 0) {
            // A byte that does not convert goes on unchanged.
            out->push_back(*p);
            used = 1;
        } else {
            out->append(buffer, size_t(produced));
        }
        p += used;
        n -= size_t(used);
        sinceYield += size_t(used);
        if (s && sinceYield >= 16384) {
            sinceYield = 0;
            s->CoreYield();
        }
    }
}

void DefaultRunFormat(const BodyStyleRecord& r, uint16_t fontCodePage, bool rtl, uint32_t style32At4,
                      uint16_t flags42, uint8_t font[10], tStyleSet* set) {
    uint8_t style[60];
    memcpy(style, r.style, sizeof style);
    DocRecSet32(style, 4, int32_t(uint32_t(DocRecGet32(style, 4)) | style32At4));
    DocRecSet16(style, 42, int16_t(uint16_t(DocRecGet16(style, 42)) | flags42));
    set->SetStyle(style);
    if (r.fontName[0]) {
        InitFontRecord(font);
        DocRecSet16(font, 0, int16_t(fontCodePage));
        if (rtl) DocRecSet16(font, 2, 1);
        set->SetFont(font);
        set->SetFontName(r.fontName);
    }
}

ZPErr StoreStyledText(FormCore& core, const tStyledDoc& doc, uint16_t codePage) {
    std::vector<uint8_t> bytes;
    if (!doc.GetData(&bytes, 13, codePage)) return 0;
    return StoreStyledBytes(core, bytes);
}

ZPErr StoreStyledBytes(FormCore& core, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return 0;
    ZPHandle h = ZPNewHandle(bytes.size());
    if (!h) return 1002;
    uint8_t state = 0;
    void* p = ZPLockHandle(h, &state);
    if (!p) {
        ZPDisposeHandle(h);
        return 1002;
    }
    memcpy(p, bytes.data(), bytes.size());
    ZPUnlockHandle(h, state);
    const ZPErr r = core.ReplaceDocEdit(&h);
    if (h) ZPDisposeHandle(h);
    return r;
}

}  // namespace bodystyle

using namespace bodystyle;

namespace {

// Where a numeric preference goes: a 16-bit or 32-bit value of the style or of the document
// properties, or a bit of the style's 16-bit flag word at 42 when the preference is not 0.
struct PrefPlace {
    int16_t field;
    bool properties;
    uint8_t width;  // 16 or 32; 1: the flag bit
    uint16_t offset;
    uint16_t bit;
};

constexpr PrefPlace kPrefPlaces[] = {
    {2001, false, 16, 48, 0},   {2002, false, 32, 22, 0},   {2003, false, 32, 26, 0},
    {2004, false, 1, 42, 0x1},  {2005, false, 1, 42, 0x2},  {2006, false, 1, 42, 0x4},
    {2007, false, 1, 42, 0x8},  {2008, false, 1, 42, 0x10}, {2009, false, 1, 42, 0x20},
    {2010, false, 1, 42, 0x40}, {2104, true, 16, 16, 0},    {2105, true, 16, 18, 0},
    {2106, true, 16, 20, 0},    {2107, true, 16, 22, 0},    {2120, false, 16, 16, 0},
    {2121, false, 16, 32, 0},   {2122, false, 16, 34, 0},   {2123, false, 16, 36, 0},
    {2125, false, 16, 56, 0},   {2126, false, 16, 30, 0},
};

void LoadNumericPrefs(FormCore& core, BodyStyleRecord* r) {
    for (const PrefPlace& p : kPrefPlaces) {
        int32_t v = 0;
        if (!core.PrefsNumber(p.field, &v)) continue;
        uint8_t* rec = p.properties ? r->docProperties : r->style;
        if (p.width == 32) DocRecSet32(rec, p.offset, v);
        else if (p.width == 16) DocRecSet16(rec, p.offset, int16_t(v));
        else if (v) DocRecSet16(rec, p.offset, int16_t(uint16_t(DocRecGet16(rec, p.offset)) | p.bit));
        if (p.field == 2003) DocRecSet32(rec, 4, int32_t(uint32_t(DocRecGet32(rec, 4)) | 0x200));
    }
    int32_t v = 0;
    if (core.PrefsNumber(1108, &v)) r->appendSignature = v != 0;
    v = 0;
    if (!core.PrefsNumber(1295, &v) || v == 0) v = core.SysProfileNumber(1295);
    r->quoteStyle = int16_t(v);
}

void LoadFontName(CICHTTP& s, FormCore& core, BodyStyleRecord* r, uint16_t formCP) {
    std::string face;
    if (core.PrefsText(2000, &face) && !face.empty() && face.size() <= 63) {
        const uint16_t prefsCP = s.CoreUserPrefsCharset();
        if (!prefsCP || prefsCP == formCP) snprintf(r->fontName, sizeof r->fontName, "%s", face.c_str());
        else CharsetConvertString(face.c_str(), prefsCP, r->fontName, sizeof r->fontName, formCP, kLineEndNone);
        return;
    }
    const char* font = GetDefaultFontForCP(formCP, nullptr);
    if (!font) return;
    if (IsMultiByteCP(formCP)) CharsetConvertString(font, 1252, r->fontName, sizeof r->fontName, formCP, kLineEndNone);
    else snprintf(r->fontName, sizeof r->fontName, "%s", font);
}

// A URL argument's value taken out of the list (false when it is not there).
bool TakeArgument(CURLArgList* args, const char* name, std::string* value) {
    const char* v = args ? args->GetValue(name) : nullptr;
    if (!args || !args->Has(name)) return false;
    *value = v ? v : "";
    args->Remove(name);
    return true;
}

}  // namespace

void LoadReplySettings(CICHTTP& s, BodyStyleRecord* r, uint16_t formCP) {
    FormCore& core = *FormStateOf(s).core;
    BodyStyleRelease(r);
    BodyStyleInit(r);
    DocRecSet32(r->style, 0, 208);
    DocRecSet16(r->style, 42, 0);
    DocRecSet32(r->style, 44, -1);
    DocRecSet16(r->style, 48, 10);
    DocRecSet16(r->style, 58, 1);
    LoadFontName(s, core, r, formCP);
    LoadNumericPrefs(core, r);
    CURLArgList* args = s.pURLArgs.get();
    std::string value;
    if (s.curOp == opReply) {
        if (TakeArgument(args, "Type", &value)) r->replyType = FormReplyType(value.c_str());
        // A quote text is what the reply quotes, in place of the source's body.
        if (TakeArgument(args, "QuoteText", &value) && !value.empty() && BodyStyleSetText(r, value.c_str()))
            r->quote = 1;
        if (!r->text) r->quote = TakeArgument(args, "Quote", &value) ? atoi(value.c_str()) != 0 : 1;
    }
    if (TakeArgument(args, "InitialText", &value) && !r->text && !r->quote) BodyStyleSetText(r, value.c_str());
    if (const char* form = args ? args->GetValue("FormID") : nullptr) r->formID = int16_t(atoi(form));
}

bool IsRightToLeft(CICHTTP& s) {
    char direction[64] = {};
    FormStateOf(s).core->ResIDString(7500, direction, sizeof direction, "ltr");
    return strcasecmp(direction, "rtl") == 0;
}

ZPErr ApplyDefaultBodyStyle(CICHTTP& s, const BodyStyleRecord& r) {
    FormCore& core = *FormStateOf(s).core;
    const uint64_t size = core.BodySize();
    if (size == 0 || core.DocEditSize() != 0) return 0;
    uint16_t objectCP = 0, incoming = 0;
    ChooseFormCodePages(core.ServerCodePage(), core.ObjectHeader(), &incoming, &objectCP);
    tStyledDoc doc;
    tStyleSet set;
    uint8_t font[10];
    DefaultRunFormat(r, objectCP, IsRightToLeft(s), 0, 0, font, &set);
    set.length = int64_t(size);
    if (!doc.AppendRun(set)) return 1002;
    return StoreStyledText(core, doc, objectCP);
}

ZPErr AppendSignature(CICHTTP& s, const BodyStyleRecord& r) {
    FormCore& core = *FormStateOf(s).core;
    if (!core.ObjectItem()) return 1015;
    std::string signature;
    if (!core.PrefsText(1109, &signature) || signature.empty()) return 0;
    uint16_t objectCP = 0, incoming = 0;
    ChooseFormCodePages(core.ServerCodePage(), core.ObjectHeader(), &incoming, &objectCP);
    const uint16_t prefsCP = s.CoreUserPrefsCharset();
    if (prefsCP && prefsCP != objectCP) {
        char converted[4096];
        CharsetConvertString(signature.c_str(), prefsCP, converted, sizeof converted, objectCP, kLineEndNone);
        signature = converted;
    }
    const uint64_t at = core.BodySize();
    const std::string added = "\r" + signature;
    if (ZPErr e = core.AddBodyText(added.data(), added.size(), at)) return e;
    // The styled text grows by a run of the default style over the line end and the signature.
    tStyledDoc doc;
    if (core.DocEditSize() != 0) {
        std::string held;
        if (core.ReadObjectData(42, &held) == 0 && !held.empty())
            (void)doc.SetData(reinterpret_cast<const uint8_t*>(held.data()), held.size(), 13, objectCP);
    }
    tStyleSet set;
    uint8_t font[10];
    DefaultRunFormat(r, objectCP, IsRightToLeft(s), 0, 0, font, &set);
    // A body that had no styled text gets its run first, so that the signature's run lies after it
    // and not over the body's first characters.
    if (doc.RunCount() == 0 && at > 0) {
        set.length = int64_t(at);
        if (!doc.AppendRun(set)) return 1002;
    }
    set.length = int64_t(added.size());
    if (!doc.AppendRun(set)) return 1002;
    return StoreStyledText(core, doc, objectCP);
}

size_t FormatCaretText(const char* format, std::initializer_list<const char*> values, char* out, size_t size) {
    if (!size) return 0;
    const size_t room = size - 1 < 2047 ? size - 1 : 2047;
    size_t n = 0;
    auto put = [&](const char* p, size_t len) {
        const size_t take = len < room - n ? len : room - n;
        memcpy(out + n, p, take);
        n += take;
    };
    const size_t formatLength = strnlen(format, 2047);
    for (size_t i = 0; i < formatLength && n < room; i++) {
        if (format[i] != '^' || i + 1 >= formatLength) {
            put(format + i, 1);
            continue;
        }
        const char c = format[++i];
        const size_t k = size_t(c - '0');
        if (c >= '0' && c <= '9') {
            if (k < values.size() && values.begin()[k]) put(values.begin()[k], strlen(values.begin()[k]));
        } else {
            put(&c, 1);
        }
    }
    out[n] = 0;
    return n;
}
