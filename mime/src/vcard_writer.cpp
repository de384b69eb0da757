// Contacts and contact groups as vCard text (3.0 for contacts, 4.0 for groups) for the web
// interface and CardDAV, and the lines of the vCard part of outgoing mail.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "doc/mimetype.h"
#include "mime/vcal.h"
#include "mime/calform.h"
#include "zp/zp_codepage.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool Append(ZPHandle h, const std::string& s) { return s.empty() || ZPAppendToHandle(s.data(), h, s.size()) == 0; }

// A contact field: from the form fields when given, else from the list item's own fields.
std::string Field(const MLItem* fields, const MLItem* item, uint16_t id) { return MLItemFieldText(fields ? fields : item, id); }

uint32_t FieldNumber(const MLItem* fields, const MLItem* item, uint16_t id) {
    const MLItem* m = fields ? fields : item;
    return m ? uint32_t(MLItem::GetFieldLong(m, id)) : 0;
}

std::string DateText(ZPSeconds t, bool basic, bool withTime) {
    ZPDateTimeRec r{};
    ZPSecondsToDate(t, &r);
    char buf[40];
    if (withTime)
        snprintf(buf, sizeof buf, basic ? "%04d%02d%02dT%02d%02d%02dZ" : "%04d-%02d-%02dT%02d:%02d:%02dZ", int(r.year),
                 int(r.month), int(r.day), int(r.hour), int(r.minute), int(r.second));
    else
        snprintf(buf, sizeof buf, basic ? "%04d%02d%02d" : "%04d-%02d-%02d", int(r.year), int(r.month), int(r.day));
    return buf;
}

// Prefix, first, middle and last name joined by single spaces (absent parts leave no space).
std::string ComposeFN(const std::string& prefix, const std::string& first, const std::string& middle,
                      const std::string& last) {
    std::string fn;
    for (const std::string* p : {&prefix, &first, &middle, &last}) {
        if (p->empty()) continue;
        if (!fn.empty()) fn += ' ';
        fn += *p;
    }
    return fn;
}

constexpr uint16_t kContactPhotoField = 1001;  // a contact form's picture, with its picture header

// The picture of field 1001: its MIME subtype and image bytes; false when there is none.
bool Picture(const MLItem* fields, std::string* type, const uint8_t** image, size_t* imageLen) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = fields ? MLItem::FindField(fields, kContactPhotoField, &kind, &n) : nullptr;
    if (!v || n <= 73) return false;
    const uint32_t header = ZPGetBE16(v + 10);
    if (header < 27 || header >= n) return false;
    char name[256] = {0};
    const uint8_t nameLen = v[26];
    if (27u + nameLen <= header) memcpy(name, v + 27, nameLen);
    char mime[130] = {0};
    *type = "PNG";
    if (name[0] && GetMIMETypeForFile(name, 0, 0, mime, sizeof mime - 1) == 0) {
        const char* slash = strchr(mime, '/');
        if (slash && slash[1]) *type = slash + 1;
    }
    *image = v + header;
    *imageLen = n - header;
    return true;
}

std::string Base64(const uint8_t* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 4, '\0');
    out.resize(Base64Encode(p, n, out.data(), out.size()));
    return out;
}

// Base64 of the first 27 image bytes behind the prefix, then continuation lines of `step` bytes.
std::vector<std::string> PhotoLines(const std::string& prefix, const uint8_t* image, size_t n, size_t step) {
    std::vector<std::string> lines;
    size_t first = n < 27 ? n : 27;
    lines.push_back(prefix + Base64(image, first));
    for (size_t at = first; at < n; at += step) lines.push_back(" " + Base64(image + at, std::min(step, n - at)));
    return lines;
}

}  // namespace

bool AddVCardFormattedProperty(ZPHandle h, CListBase* filter, const char* name, const char* params,
                               const char* format, ...) {
    if (!format || !name) return false;
    if (!FilterHasName(filter, name)) return true;
    char value[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(value, sizeof value, format, ap);
    va_end(ap);
    std::string line = name;
    if (params) line += std::string(";") + params;
    line += ":";
    line += value;
    line += "\r\n";
    return Append(h, line);
}

bool AddVCardStructuredProperty(ZPHandle h, const char* name, int32_t count, const VCardValue* values) {
    if (!name || !*name) return false;
    std::string line = name;
    line += ':';
    for (int32_t i = 0; i < count; i++) {
        const char* t = values[i].text;
        const uint32_t n = t ? values[i].length : 0;
        for (uint32_t k = 0; k < n; k++) {
            const uint8_t c = uint8_t(t[k]);
            if (c == '\r' || c == '\n') {
                if (c == '\r' && k + 1 < n && t[k + 1] == '\n') k++;
                line += "\\n";
            } else if (c == ';' || c == ',' || c == '\\') {
                line += '\\';
                line += char(c);
            } else if (c < 32) {
                line += "\\x";
                line += kHexDigits[c >> 4];
                line += kHexDigits[c & 15];
            } else {
                line += char(c);
            }
        }
        line += ';';
    }
    line += "\r\n";
    return Append(h, line);
}

namespace {

bool Prop(ZPHandle h, const char* name, const std::string& v, const char* params) {
    return AddVCalProperty(h, name, v.data(), params, uint32_t(v.size())) || v.empty();
}

// The work and home addresses (ADR), each with its five parts escaped.
bool WriteAddresses(ZPHandle h, const MLItem* fields, const MLItem* item) {
    const uint16_t work[5] = {1016, 1017, 1018, 1024, 1025}, home[5] = {1045, 1046, 1047, 1055, 1056};
    for (const auto& [ids, params] : {std::pair{work, "TYPE=WORK"}, std::pair{home, "TYPE=HOME"}}) {
        std::string v[5];
        bool any = false;
        for (int i = 0; i < 5; i++) any |= !(v[i] = Field(fields, item, ids[i])).empty();
        if (!any) continue;
        std::string value = ";;";
        for (int i = 0; i < 5; i++) {
            for (char c : v[i]) {
                if (c == ';' || c == ',' || c == '\\') value += '\\';
                if (c == '\r' || c == '\n') {
                    value += "\\n";
                    continue;
                }
                value += c;
            }
            if (i < 4) value += ';';
        }
        std::string line = std::string("ADR;") + params + ":" + value + "\r\n";
        if (!Append(h, line)) return false;
    }
    return true;
}

// The manager and the assistant as related names, each with its label and telephone.
bool WriteRelatedNames(ZPHandle h, CListBase* filter, const MLItem* fields, const MLItem* item) {
    auto F = [&](uint16_t id) { return Field(fields, item, id); };
    if (const std::string mgr = F(1029); !mgr.empty()) {
        if (!AddVCardFormattedProperty(h, filter, "item1.X-ABRELATEDNAMES", nullptr, "%.*s", int(mgr.size()), mgr.data()) ||
            !AddVCardFormattedProperty(h, filter, "item1.X-ABLabel", nullptr, "%s", "_$!<Manager>!$_"))
            return false;
        if (const std::string tel = F(1030); !tel.empty() &&
            !AddVCardFormattedProperty(h, filter, "item1.TEL", "TYPE=VOICE,WORK", "%.*s", int(tel.size()), tel.data()))
            return false;
    }
    if (const std::string asst = F(1041); !asst.empty()) {
        if (!AddVCardFormattedProperty(h, filter, "item2.X-ABRELATEDNAMES", "TYPE=PREF", "%.*s", int(asst.size()),
                                       asst.data()) ||
            !AddVCardFormattedProperty(h, filter, "item2.X-ABLabel", nullptr, "%s", "_$!<Assistant>!$_"))
            return false;
        if (const std::string tel = F(1052); !tel.empty() &&
            !AddVCardFormattedProperty(h, filter, "item2.TEL", "TYPE=VOICE", "%.*s", int(tel.size()), tel.data()))
            return false;
    }
    return true;
}

// The group's members (vCard 4.0) or the contact's mail addresses: the resolved addresses of
// the list, up to the first comma and 127 characters each.
bool WriteMailAddresses(ZPHandle h, CRecipientList* addresses, bool v4) {
    for (void* p = ListFirstItem(addresses); p; p = ListNextItem(addresses)) {
        const auto* r = static_cast<const tResolvedName*>(p);
        if (r->nameType != 1 && r->nameType != 2) continue;
        std::string a(r->fullAddress, strnlen(r->fullAddress, sizeof r->fullAddress));
        if (const size_t c = a.find(','); c != std::string::npos) a.resize(c);
        if (a.size() > 127) a.resize(127);
        if (a.empty()) continue;
        const bool ok = v4 ? Prop(h, "MEMBER", "mailto:" + a, nullptr)
                           : Prop(h, "EMAIL", a, r->nameType == 1 ? "TYPE=INTERNET;TYPE=WORK" : "TYPE=INTERNET;TYPE=HOME");
        if (!ok) return false;
    }
    return true;
}

// The UID a client stored with the card (kept as stored calendar text), else the item's own.
bool WriteUID(ZPHandle h, const MLItem* fields, const MLItem* item, const VCardContext& context) {
    std::string stored;
    uint32_t n = 0;
    const uint8_t* v = fields ? MLItem::FindField(fields, kCalFormDataField, nullptr, &n) : nullptr;
    if (!v && item && fields != item) v = MLItem::FindField(item, kCalFormDataField, nullptr, &n);
    if (v && ReadCalFormDataText(v, n, &stored) && stored.compare(0, 4, "UID:") == 0) {
        stored = stored.substr(4, stored.find_first_of("\x01\r\n", 4) - 4);
    } else {
        stored.clear();
    }
    char uid[200];
    BuildVCalUID(uid, sizeof uid, MLItem::GetMessageIDHigh(item), MLItem::GetMessageID(item),
                 MLItem::GetThreadIDHigh(item), MLItem::GetThreadID(item), 0, MLItem::GetItemID(item),
                 context.domain);
    return Prop(h, "UID", stored.empty() ? std::string(uid) : stored, nullptr);
}

}  // namespace

bool ContactObjToVCard(ZPHandle h, const MLItem* fields, const MLItem* item, CRecipientList* addresses,
                       CListBase* filter, int32_t kind, const VCardContext& context) {
    if (!item) return false;
    const int form = item->FormID;
    const bool group = form == 106 || form == 118;
    const bool v4 = group && kind != 3;
    const bool forms4 = v4 || kind == 4;
    auto allowed = [&](const char* n) { return FilterHasName(filter, n); };
    auto prop = [&](const char* n, const std::string& v, const char* params) { return Prop(h, n, v, params); };
    auto F = [&](uint16_t id) { return Field(fields, item, id); };
    uint32_t zone = context.serverZone ? context.serverZone : 0x00F002EC;

    if (!AddVCalRawLine(h, "BEGIN:VCARD")) return false;
    if (!AddVCardFormattedProperty(h, filter, "VERSION", nullptr, "%s", v4 ? "4.0" : "3.0")) return false;
    if (!AddVCardFormattedProperty(h, filter, "PRODID", nullptr, "%s", kVCalProdId))
        return false;
    // A date that is not known (0) is left out rather than written as 1904-01-01.
    if (context.itemDate && allowed("REV")) {
        const ZPSeconds utc = ZPConvertTime(ZPSeconds(context.itemDate), zone, kZPTZUTC);
        if (!prop("REV", DateText(utc, forms4, true), nullptr)) return false;
    }
    if (forms4) {
        if (!AddVCardFormattedProperty(h, filter, "X-MG-FORMID", nullptr, "%d", form)) return false;
        if (!AddVCardFormattedProperty(h, filter, "KIND", nullptr, "%s", group ? "group" : "individual")) return false;
    }
    const std::string prefix = F(1015), first = F(1006), middle = F(1008), last = F(1014);
    const bool named = !last.empty() || !first.empty() || !middle.empty();
    std::string fn;
    if (named) {
        fn = ComposeFN(prefix, first, middle, last);
    } else {
        fn.assign(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
        if (fn.empty()) fn = Field(nullptr, item, 8010);
        const size_t inet = fn.find(",Internet");
        if (inet != std::string::npos) fn.resize(inet);
    }
    if (allowed("FN") && !fn.empty() && !prop("FN", fn, nullptr)) return false;
    if (allowed("N") && (named || !fn.empty())) {
        const std::string& head = named ? last : fn;
        const VCardValue n[4] = {{uint32_t(head.size()), head.c_str()},
                                 {uint32_t(first.size()), first.c_str()},
                                 {uint32_t(middle.size()), middle.c_str()},
                                 {uint32_t(prefix.size()), prefix.c_str()}};
        if (!AddVCardStructuredProperty(h, "N", 4, n)) return false;
    }
    if (allowed("ADR") && !WriteAddresses(h, fields, item)) return false;
    if (!WriteRelatedNames(h, filter, fields, item)) return false;
    if (allowed("ORG")) {
        const std::string o1 = F(1027), o2 = F(1028), o3 = F(1038);
        if (!o1.empty() || !o2.empty() || !o3.empty()) {
            const VCardValue org[3] = {{uint32_t(o1.size()), o1.c_str()},
                                       {uint32_t(o2.size()), o2.c_str()},
                                       {uint32_t(o3.size()), o3.c_str()}};
            if (!AddVCardStructuredProperty(h, "ORG", 3, org)) return false;
        }
    }
    if (allowed("URL")) {
        const std::string w = F(1031), hm = F(1058);
        if (!w.empty() && !hm.empty()) {
            if (!prop("URL", w, "TYPE=WORK") || !prop("URL", hm, "TYPE=HOME")) return false;
        } else if (!w.empty() || !hm.empty()) {
            if (!prop("URL", w.empty() ? hm : w, nullptr)) return false;
        }
    }
    if (const std::string note = F(1005); allowed("NOTE") && !note.empty() && !prop("NOTE", note, nullptr)) return false;
    // A birthday is a calendar date: it keeps its day in every zone.
    if (const uint32_t bday = FieldNumber(fields, item, 1034); bday &&
        !prop("BDAY", DateText(ZPSeconds(bday), forms4, false), nullptr))
        return false;
    if (allowed("TEL")) {
        static const std::pair<uint16_t, const char*> kTel[] = {
            {1007, "TYPE=VOICE,WORK,PREF"}, {1035, "TYPE=FAX,HOME"},        {1048, "TYPE=VOICE,WORK"},
            {1051, "TYPE=FAX,WORK"},        {1065, "TYPE=VOICE,HOME,PREF"}, {1066, "TYPE=VOICE,HOME"},
            {1067, "TYPE=CELL"},            {1068, "TYPE=PAGER,WORK"}};
        for (const auto& [id, params] : kTel)
            if (const std::string t = F(id); !t.empty() && !prop("TEL", t, params)) return false;
    }
    if (const std::string title = F(1026); allowed("TITLE") && !title.empty() && !prop("TITLE", title, nullptr))
        return false;
    if (allowed("CATEGORIES")) {
        std::string c = F(8021);
        if (c.empty()) c = F(1000);
        if (!c.empty() && !prop("CATEGORIES", c, nullptr)) return false;
    }
    std::string ptype;
    const uint8_t* image = nullptr;
    size_t imageLen = 0;
    if (allowed("PHOTO") && fields && Picture(fields, &ptype, &image, &imageLen)) {
        for (const std::string& l : PhotoLines("PHOTO;ENCODING=b;TYPE=" + ptype + ":", image, imageLen, 57))
            if (!Append(h, l + "\r\n")) return false;
    }
    if (addresses && (allowed("EMAIL") || allowed("MEMBER")) && !WriteMailAddresses(h, addresses, v4)) return false;
    if (allowed("UID") && !WriteUID(h, fields, item, context)) return false;
    return AddVCalRawLine(h, "END:VCARD");
}

// ---- the vCard part of outgoing mail ---------------------------------------------------------

int32_t WriteMailVCard(const VCalLineSink& sink, const MLItem* fields, const char* fileName, int32_t formID,
                       uint32_t itemDate, uint32_t serverZone) {
    const bool group = formID == 106 || formID == 118;
    uint32_t zone = fields ? uint32_t(MLItem::GetFieldLong(fields, 8030)) : 0;
    if (!ZPIsValidTZ(zone) || zone == 0) zone = serverZone;
    char line[1200];
    (void)sink("BEGIN:VCARD");
    snprintf(line, sizeof line, "PRODID:%s", kVCalProdId);
    (void)sink(line);
    (void)sink(group ? "VERSION:4.0" : "VERSION:3.0");
    if (itemDate) {
        const ZPSeconds rev = ZPConvertTime(ZPSeconds(itemDate), zone, kZPTZUTC);
        (void)sink(("REV:" + DateText(rev, group, true)).c_str());
    }
    if (group) {
        snprintf(line, sizeof line, "X-MG-FORMID:%d", int(formID));
        (void)sink(line);
        (void)sink("KIND:group");
    }
    auto F = [&](uint16_t id) { return Field(fields, nullptr, id); };
    auto text = [&](const char* name, const std::string& v) {
        (void)WriteVCalTextProperty(sink, kCPUTF8, name, v.data(), uint32_t(v.size()));
    };
    if (fields) {
        for (uint16_t id : {uint16_t(1000), uint16_t(8021)})
            if (const std::string c = F(id); !c.empty()) text("CATEGORIES", c);
        if (const std::string n = F(1005); !n.empty()) text("NOTE", n);
        static const std::pair<uint16_t, const char*> kTel[] = {
            {1007, "TEL;TYPE=3DVOICE,WORK,PREF"}, {1035, "TEL;TYPE=3DFAX,HOME"},  {1048, "TEL;TYPE=3DVOICE,WORK"},
            {1051, "TEL;TYPE=3DFAX,WORK"},        {1065, "TEL;TYPE=3DVOICE,HOME,PREF"},
            {1066, "TEL;TYPE=3DVOICE,HOME"},      {1067, "TEL;TYPE=3DCELL,HOME"}, {1068, "TEL;TYPE=3DPAGER,WORK"}};
        for (const auto& [id, name] : kTel)
            if (const std::string t = F(id); !t.empty()) text(name, t);
        if (const std::string t = F(1026); !t.empty()) text("TITLE", t);
        if (const uint32_t b = uint32_t(MLItem::GetFieldLong(fields, 1034))) {
            (void)sink(("BDAY:" + DateText(ZPSeconds(b), false, false)).c_str());
        }
        std::string ptype;
        const uint8_t* image = nullptr;
        size_t imageLen = 0;
        // The part is quoted-printable: the "=" of the parameters and of the base64 padding are
        // written as "=3D" so that a decoder gives back the vCard text.
        if (Picture(fields, &ptype, &image, &imageLen)) {
            for (std::string l : PhotoLines("PHOTO;ENCODING=b;TYPE=" + ptype + ":", image, imageLen, 48)) {
                std::string q;
                for (char c : l) {
                    if (c == '=') q += "=3D";
                    else q += c;
                }
                (void)sink(q.c_str());
            }
        }
    }
    const std::string prefix = F(1015), first = F(1006), middle = F(1008), last = F(1014);
    std::string fn;
    if (!last.empty() || !first.empty() || !middle.empty()) {
        fn = ComposeFN(prefix, first, middle, last);
        const VCardValue n[4] = {{uint32_t(last.size()), last.c_str()},
                                 {uint32_t(first.size()), first.c_str()},
                                 {uint32_t(middle.size()), middle.c_str()},
                                 {uint32_t(prefix.size()), prefix.c_str()}};
        text("FN", fn);
        (void)WriteVCardProperty(sink, kCPUTF8, "N", 4, n);
    } else if (fileName && *fileName) {
        std::string base(fileName);
        if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
        if (base.size() > 255) base.resize(255);
        text("FN", base);
        text("N", base);
    }
    if (!fields) return 0;
    const uint16_t work[5] = {1016, 1017, 1018, 1024, 1025}, home[5] = {1045, 1046, 1047, 1055, 1056};
    for (const auto& [ids, name] : {std::pair{work, "ADR;TYPE=3DWORK"}, std::pair{home, "ADR;TYPE=3DHOME"}}) {
        std::string v[5];
        bool any = false;
        for (int i = 0; i < 5; i++) any |= !(v[i] = F(ids[i])).empty();
        if (!any) continue;
        VCardValue parts[7] = {{0, ""}, {0, ""}};
        for (int i = 0; i < 5; i++) parts[i + 2] = {uint32_t(v[i].size()), v[i].c_str()};
        (void)WriteVCardProperty(sink, kCPUTF8, name, 7, parts);
    }
    if (const std::string m = F(1029); !m.empty()) {
        text("item1.X-ABRELATEDNAMES", m);
        text("item1.X-ABLabel", "_$!<Manager>!$_");
        if (const std::string t = F(1030); !t.empty()) text("item1.TEL;TYPE=3DVOICE,WORK", t);
    }
    if (const std::string a = F(1041); !a.empty()) {
        text("item2.X-ABRELATEDNAMES;TYPE=3DPREF", a);
        text("item2.X-ABLabel", "_$!<Assistant>!$_");
        if (const std::string t = F(1052); !t.empty()) text("item2.TEL;TYPE=3DVOICE", t);
    }
    const std::string o1 = F(1027), o2 = F(1028), o3 = F(1038);
    if (!o1.empty() || !o2.empty() || !o3.empty()) {
        const VCardValue org[3] = {{uint32_t(o1.size()), o1.c_str()},
                                   {uint32_t(o2.size()), o2.c_str()},
                                   {uint32_t(o3.size()), o3.c_str()}};
        (void)WriteVCardProperty(sink, kCPUTF8, "ORG", 3, org);
    }
    const std::string w = F(1031), hm = F(1058);
    if (!w.empty() && !hm.empty()) {
        text("URL;TYPE=3DWORK", w);
        text("URL;TYPE=3DHOME", hm);
    } else if (!w.empty() || !hm.empty()) {
        text("URL", w.empty() ? hm : w);
    }
    return 0;
}

int32_t WriteMailVCardEmail(const VCalLineSink& sink, const char* type, const char* address, int32_t formID) {
    char line[600];
    if (formID == 106 || formID == 118)
        snprintf(line, sizeof line, "MEMBER:mailto:%s", address ? address : "");
    else
        snprintf(line, sizeof line, "EMAIL;TYPE=3DINTERNET;TYPE=3D%s:%s", type ? type : "", address ? address : "");
    (void)sink(line);
    return 0;
}
