// The FIELD and FIELD-COUNT tags: reading the name of a value, finding it (form fields of the open
// object, fields of the list item, preferences, the system profile, late fields, localised
// resources), the options EXISTS, CLASS and DEFAULT, and the choice of the print form.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/template/template_run.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

namespace {

using tagwords::Begins;

bool BeginsExactly(const char* a, const char* b) { return strncmp(a, b, strlen(b)) == 0; }

// A decimal number at text (optional sign); false when there is none. *end after it.
bool ReadNumber(const char* text, long* out, const char** end) {
    errno = 0;
    char* e = nullptr;
    long n = strtol(text, &e, 10);
    if (e == text || errno == ERANGE) {
        if (end) *end = text;
        return false;
    }
    *out = n;
    if (end) *end = e;
    return true;
}

// "id[.index]": false when not even the id is there. Ids are 16-bit.
bool ReadIdIndex(const char* text, int16_t* id, int32_t* index) {
    long a = 0, b = 0;
    const char* end = nullptr;
    if (!ReadNumber(text, &a, &end)) return false;
    *id = int16_t(a);
    *index = 0;
    if (*end == '.' && ReadNumber(end + 1, &b, nullptr)) *index = int32_t(b);
    return true;
}

FieldValue* Find(const FieldList* list, int16_t id, int32_t index) {
    return list ? FindFieldValue(list, id, index) : nullptr;
}

// What the lookup found: the value (in place in its list, or the local one), its code page, and
// the field id, index and form id that stay with the tag.
struct Lookup {
    Lookup() { ClearFieldValue(&local); }
    ~Lookup() { ClearFieldValue(&local); }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    const FieldValue* value = nullptr;
    FieldValue local{};
    uint16_t codePage = kCPUTF8;
    int16_t fieldID = 0;
    int32_t index = 0;
    uint16_t formID = 0;
    bool stop = false;  // the tag ends with no text
    void Take(const FieldValue* v) {
        value = v;
        if (v) fieldID = v->fieldID, index = v->index;
    }
};

// The calendar form of the page: the days, entries and dates that a calendar page fills in before
// its template runs (empty on any other page).
const FieldList* CalendarFields(CICHTTP& s) { return &s.calendarFields; }

// A value of a list by its position ("NDX.n").
void ByPosition(const FieldList* list, const char* text, Lookup* lk) {
    long n = 0;
    if (!list || !ReadNumber(text, &n, nullptr) || n < 0 || n >= GetFieldCount(list)) return;
    lk->Take(GetFieldAt(list, int32_t(n)));
}

void ById(const FieldList* list, const char* text, Lookup* lk) {
    if (!ReadIdIndex(text, &lk->fieldID, &lk->index) || !list) return;
    lk->value = Find(list, lk->fieldID, lk->index);
}

// The resource kinds of the prefixes "MGuf.", "MGft." and "MGfs."; *form set when one was there.
int32_t StripResourcePrefixes(const char** text, bool* form) {
    int32_t kind = 0;
    for (bool again = true; again;) {
        again = false;
        if (BeginsExactly(*text, "MGuf.")) *text += 5, kind |= 8, *form = again = true;
        if (BeginsExactly(*text, "MGft.")) *text += 5, kind |= 4, *form = again = true;
        if (BeginsExactly(*text, "MGfs.")) *text += 5, kind |= 16, *form = again = true;
        if (BeginsExactly(*text, "MGtb.")) *text += 5, kind = 32, *form = true;
        if (Begins(*text, "FORM.")) *text += 5, *form = true;
        if (Begins(*text, "LANG.")) *text += 5;
    }
    return kind;
}

void ResourceValue(CICHTTP& s, const char* name, MLItem* item, Lookup* lk) {
    uint16_t page = TagPageCodePage(s);
    lk->codePage = page;
    lk->value = &lk->local;  // a resource is always a value, empty when missing
    SetFieldValueString(&lk->local, "", 0, 0, 0);
    const char* rest = strlen(name) > 5 ? name + 5 : name + strlen(name);
    if (Begins(rest, "CMD.")) {
        // Command names are not among this server's resources: the name reads as empty.
        long cmd = 0;
        if (!ReadNumber(rest + 4, &cmd, nullptr)) {
            ModuleLog(kLogHTTPScript, 1, "Error: X-MG-FIELD: LANG.CMD: invalid CMDID/INDEX");
            lk->stop = true;
        }
        return;
    }
    if (Begins(rest, "ERR.")) {
        long code = 0;
        if (ReadNumber(rest + 4, &code, nullptr) && code) s.GetResErrorField(int32_t(code), &lk->local, page);
        return;
    }
    bool form = false;
    const char* p = name;
    int32_t kind = StripResourcePrefixes(&p, &form);
    int numbers[3] = {0, 0, 0};
    int count = 0;
    for (const char* q = p; count < 3;) {
        long n = 0;
        const char* end = nullptr;
        if (!ReadNumber(q, &n, &end)) break;
        numbers[count++] = int(n);
        if (*end != '.') break;
        q = end + 1;
    }
    uint16_t itemForm = item ? item->FormID : 0;
    if (count == 3) {
        s.GetResFieldValue(uint32_t(numbers[0]), numbers[1], numbers[2], &lk->local, page, kind);
        lk->formID = uint16_t(numbers[0]), lk->fieldID = int16_t(numbers[1]), lk->index = numbers[2];
    } else if (count == 2 && form) {
        s.GetResFieldValue(itemForm, numbers[0], numbers[1], &lk->local, page, kind);
        lk->formID = itemForm, lk->fieldID = int16_t(numbers[0]), lk->index = numbers[1];
    } else if (count == 2) {
        s.GetResStringField(numbers[0], numbers[1], &lk->local, page, "");
        lk->fieldID = int16_t(numbers[0]), lk->index = numbers[1];
    } else if (count == 1 && form) {
        s.GetResFieldValue(itemForm, 0, numbers[0], &lk->local, page, kind);
        lk->formID = itemForm, lk->index = numbers[0];
    } else if (count == 1) {
        s.GetResStringByIndex(numbers[0], &lk->local, page, "");
        lk->fieldID = int16_t(numbers[0]);
    } else {
        ModuleLog(kLogHTTPScript, 1, "Error: X-MG-FIELD: LANG: invalid FORMID/REZID/INDEX");
        lk->stop = true;
    }
}

// A value of a record of the list item (its kind decides the type; the index is not used).
void ItemRecordValue(const MLItem* item, int16_t id, Lookup* lk) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, uint16_t(id), &kind, &length);
    if (!v) return;
    // The item's texts are held in UTF-8 once the listing indexed them.
    lk->codePage = kCPUTF8;
    if (kind == 0) {
        const uint8_t* text = v;
        uint32_t n = length;
        if (n > 0 && v[0] == n - 1) text = v + 1, n--;  // a counted text
        SetFieldValueString(&lk->local, text, n, id, 0);
    } else if ((kind == 6 || kind == 7) && length >= 2) {
        SetFieldValueShort(&lk->local, int16_t(MLItem::GetFieldLong(item, uint16_t(id))), id, 0);
        lk->local.type = 7;
    } else if (kind == 14 && length >= 4) {
        SetFieldValueLong(&lk->local, MLItem::GetFieldLong(item, uint16_t(id)), id, 0);
    } else {
        SetFieldValueTyped(&lk->local, v, std::min<uint32_t>(length, 4096), int16_t(kind), id, 0);
    }
    lk->value = &lk->local;
}

// Whether two items describe one object: the same place in the same listing, the same ids.
bool DescribesSameObject(const MLItem* a, const MLItem* b) {
    return a && b && a->ObjID == b->ObjID && a->Index == b->Index && a->ObjType == b->ObjType &&
           a->OpenObjID == b->OpenObjID && MLItem::GetMessageID(a) == MLItem::GetMessageID(b) &&
           MLItem::GetMessageIDHigh(a) == MLItem::GetMessageIDHigh(b);
}

// A plain or "BASE." id: a form field of the open object on its own page, else a field of the
// list item.
void FormOrItemValue(CICHTTP& s, const char* text, bool base, MLItem* item, Lookup* lk) {
    long id = 0;
    const char* end = nullptr;
    if (!ReadNumber(text, &id, &end)) return;
    lk->fieldID = int16_t(id);
    lk->index = 0;
    if (*end == '.') {
        long n = 0;
        if (end[1] == 'i' && end[2] == 0) {
            const char* v = s.templateVars.GetVar("i");
            lk->index = v ? int32_t(strtol(v, nullptr, 10)) : 0;
        } else if (ReadNumber(end + 1, &n, nullptr)) {
            lk->index = int32_t(n);
        }
    }
    MLItem* objectItem = s.CoreObjectItem();
    // The shared empty item (what a form run given no item describes) is no item of its own either;
    // a form page runs on a copy of the object's own item, which describes the object all the same.
    bool objectPage = !item || item == objectItem || item == TemplateDefaultItem(s) || item == TemplateEmptyItem(s) ||
                      DescribesSameObject(item, objectItem);
    if (!objectPage) {
        ItemRecordValue(item, lk->fieldID, lk);
        return;
    }
    uint16_t form = objectItem ? objectItem->FormID : (item ? item->FormID : 0);
    if (lk->fieldID == 1006 && (form == 163 || form == 161 || form == 71)) lk->fieldID = 8032;
    lk->codePage = objectItem ? objectItem->codePage : s.CoreServerCodePage();
    if (lk->fieldID != 8032) lk->value = Find(s.CoreFormFields(), lk->fieldID, lk->index);
    if (!lk->value) lk->value = s.GetFormFieldValue(-1, lk->fieldID, lk->index, &lk->local);
    if (!lk->value && !base) lk->value = Find(CalendarFields(s), lk->fieldID, lk->index);
}

void FindValue(CICHTTP& s, const char* name, MLItem* item, Lookup* lk) {
    lk->formID = item ? item->FormID : 0;
    if (Begins(name, "LANG.") || Begins(name, "FORM.") || BeginsExactly(name, "MGtb") ||
        BeginsExactly(name, "MGuf.") || BeginsExactly(name, "MGft.") || BeginsExactly(name, "MGfs.")) {
        ResourceValue(s, name, item, lk);
    } else if (Begins(name, "SESS.")) {
        lk->codePage = s.CoreServerCodePage();
        if (ReadIdIndex(name + 5, &lk->fieldID, &lk->index)) lk->value = s.GetSysProfileField(lk->fieldID, lk->index);
    } else if (Begins(name, "PREFS.")) {
        if (ReadIdIndex(name + 6, &lk->fieldID, &lk->index))
            lk->value = s.GetPrefsField(lk->fieldID, lk->index, &lk->codePage);
    } else if (Begins(name, "USERPREF.")) {
        const char* rest = name + 9;
        if (Begins(rest, "NDX.")) return ByPosition(s.CoreUserPrefs(), rest + 4, lk);
        lk->codePage = s.CoreUserPrefsCharset();
        ById(s.CoreUserPrefs(), rest, lk);
    } else if (Begins(name, "SITEPREF.")) {
        const char* rest = name + 9;
        uint16_t cp = lk->codePage;
        const FieldList* site = s.FindSitePrefs(&cp);
        if (Begins(rest, "NDX.")) return ByPosition(site, rest + 4, lk);
        lk->codePage = cp;
        ById(site, rest, lk);
    } else if (Begins(name, "LATE.")) {
        const char* rest = name + 5;
        if (Begins(rest, "NDX.")) return ByPosition(s.GetObjectLateFields(-1), rest + 4, lk);
        if (ReadIdIndex(rest, &lk->fieldID, &lk->index)) lk->value = s.FindLateField(-1, lk->fieldID, lk->index);
    } else if (Begins(name, "CAL.")) {
        const char* rest = name + 4;
        if (Begins(rest, "NDX.")) return ByPosition(CalendarFields(s), rest + 4, lk);
        ById(CalendarFields(s), rest, lk);
    } else if (Begins(name, "NDX.")) {
        ByPosition(s.CoreFormFields(), name + 4, lk);
    } else if (Begins(name, "BASE.")) {
        FormOrItemValue(s, name + 5, true, item, lk);
    } else {
        FormOrItemValue(s, name, false, item, lk);
    }
}

// The class table: the property holding a field's default value and the print keyword that suits
// the field, by the field's class number.
struct FieldClass {
    int16_t property;
    const char* keyword;
};
FieldClass ClassOf(int32_t c) {
    switch (c) {
    case 17: case 38: case 61: case 69: return {9, "STRING"};
    case 20: case 21: return {11, "NUMFIELD"};
    case 22: return {11, "NUMBER"};
    case 27: case 67: return {85, "NUMBER"};
    case 28: return {11, "LIST"};
    case 29: case 59: return {11, "DATE"};
    case 30: return {11, "DURATION"};
    case 31: case 32: case 33: case 34: return {12, "NUMBER"};
    case 58: return {11, "RGB"};
    default: return {0, "RAW"};
    }
}

// CLASS[.MGuf][.MGft][.MGfs][form[.field]]: the print keyword of the field's class, and the class's
// default value when no value was found.
std::string ApplyClass(CICHTTP& s, const char* option, Lookup* lk) {
    const char* p = option + 5;
    int32_t kind = 0;
    while (*p == '.') {
        p++;
        if (BeginsExactly(p, "MGuf")) p += 4, kind |= 8;
        if (BeginsExactly(p, "MGft")) p += 4, kind |= 4;
        if (BeginsExactly(p, "MGfs")) p += 4, kind |= 16;
        if (*p != '.') break;
    }
    int32_t form = lk->formID, field = lk->fieldID;
    long a = 0, b = 0;
    const char* end = nullptr;
    if (ReadNumber(p, &a, &end)) {
        form = int32_t(a);
        if (*end == '.' && ReadNumber(end + 1, &b, nullptr)) field = int32_t(b);
    }
    uint16_t page = TagPageCodePage(s);
    FieldValue v{};
    ClearFieldValue(&v);
    FieldClass c{0, "RAW"};
    if (s.GetResFieldValue(uint32_t(form), field, 250, &v, page, kind) > 0) c = ClassOf(GetFieldValueNumber(&v, true));
    ClearFieldValue(&v);
    if (!lk->value && c.property) {
        if (s.GetResFieldValue(uint32_t(form), field, c.property, &lk->local, page, kind) > 0) {
            lk->value = &lk->local;
            lk->codePage = page;
        }
    }
    return c.keyword;
}

// DEFAULT[=text|=reference]: *defaulted set when the value is to be read as defaulted; false when
// the tag ends with no text.
bool ApplyDefault(CICHTTP& s, const std::string& argument, const char* option, Lookup* lk, bool* defaulted) {
    const FieldValue* v = lk->value;
    if (v) {
        int16_t t = v->type;
        bool special = t == 114 || t == 132 || t == 133;
        if (!special) return true;
        if ((Begins(option, "ATTR") && t == 114) || (Begins(option, "VALIDATORRESULT") && t == 132) ||
            (Begins(option, "VALIDATOROBJID") && t == 133))
            return true;
    }
    *defaulted = true;
    size_t eq = argument.find('=');
    if (eq == std::string::npos) return true;
    const char* d = argument.c_str() + eq + 1;
    while (*d == ' ' || *d == '\t') d++;
    uint16_t page = TagPageCodePage(s);
    if (Begins(d, "LANG.") || Begins(d, "FORM.") || Begins(d, "PROP.") || BeginsExactly(d, "MGuf.") ||
        BeginsExactly(d, "MGft.") || BeginsExactly(d, "MGfs.")) {
        int32_t kind = 0;
        const char* p = d;
        for (bool again = true; again;) {
            again = false;
            if (BeginsExactly(p, "MGuf.")) p += 5, kind |= 8, again = true;
            if (BeginsExactly(p, "MGft.")) p += 5, kind |= 4, again = true;
            if (BeginsExactly(p, "MGfs.")) p += 5, kind |= 16, again = true;
            if (Begins(p, "LANG.")) p += 5, again = true;
        }
        int a = lk->formID, b = lk->fieldID, c = 9, n = 0;
        if (Begins(p, "FORM.")) {
            n = sscanf(p + 5, "%d.%d", &b, &c) == 2 ? 3 : 0;
        } else if (Begins(p, "PROP.")) {
            n = sscanf(p + 5, "%d", &c) == 1 ? 3 : 0;
        } else {
            n = sscanf(p, "%d.%d.%d", &a, &b, &c);
            if (n < 0) n = 0;
        }
        ClearFieldValue(&lk->local);
        if (n == 3) {
            if (s.GetResFieldValue(uint32_t(a), b, c, &lk->local, page, kind) > 0) lk->value = &lk->local;
        } else if (n == 2) {
            s.GetResStringField(a, b, &lk->local, page, "");
            lk->value = &lk->local;
        } else if (n == 1) {
            s.GetResStringByIndex(a, &lk->local, page, "");
            lk->value = &lk->local;
        } else {
            ModuleLog(kLogHTTPScript, 2, "X-MG-FIELD DEFAULT=LANG: invalid FORMID/REZID/INDEX");
            return false;
        }
        lk->codePage = page;
        return true;
    }
    // A literal: one leading double quote skipped, up to the last double quote.
    std::string text = d;
    if (!text.empty() && text[0] == '"') text.erase(0, 1);
    size_t last = text.rfind('"');
    if (last != std::string::npos) text.erase(last);
    SetFieldValueString(&lk->local, text.data(), text.size(), lk->fieldID, lk->index);
    lk->value = &lk->local;
    lk->codePage = page;
    return true;
}

// The keyword that an empty, RAW or RAWTYPE print keyword stands for; empty: the tag ends with no
// text; *final: the keyword is the tag's text itself.
std::string ChooseByType(const Lookup& lk, const std::string& keyword, bool* final) {
    *final = false;
    if (!lk.value) return "";
    int16_t t = lk.value->type;
    bool raw = strcasecmp(keyword.c_str(), "RAW") == 0;
    bool rawType = strcasecmp(keyword.c_str(), "RAWTYPE") == 0;
    std::string chosen;
    if (t == 0 || t == 100 || t == 107) chosen = raw ? "LITERALSTRING" : "STRING";
    else if (t == 6 || t == 7 || t == 14 || t == 80) chosen = "NUMBER";
    else chosen = rawType ? "BINARY" : "BASE64";
    *final = rawType;
    return chosen;
}

}  // namespace

const char* RunFieldTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t runFlags, MLItem* item) {
    char* result = TagResult(s);
    result[0] = 0;
    const char* word = GetTagWord(s, r, cursor);
    if (!word || !*word) return nullptr;
    std::string name(word, strnlen(word, 255));
    ModuleLog(kLogHTTPScript, 3, "X-MG-FIELD: %s", name.c_str());
    Lookup lk;
    FindValue(s, name.c_str(), item, &lk);
    if (lk.stop) return nullptr;
    if (lk.value && !FieldValueIsSound(lk.value)) lk.value = nullptr;
    const char* arg = GetTagArg(s, r, cursor, nullptr);
    std::string option = arg ? arg : "";
    if (Begins(option.c_str(), "EXISTS")) {
        snprintf(result, kTagResultSize, "%d", lk.value ? 1 : 0);
        return result;
    }
    if (Begins(option.c_str(), "CLASS")) option = ApplyClass(s, option.c_str(), &lk);
    bool defaulted = false;
    if (Begins(option.c_str(), "DEFAULT")) {
        std::string argument = option;
        const char* next = GetTagArg(s, r, cursor, nullptr);
        option = next ? next : "";
        if (!ApplyDefault(s, argument, option.c_str(), &lk, &defaulted)) return nullptr;
    }
    std::string keyword = option.substr(0, 255);
    if (keyword.empty() || strcasecmp(keyword.c_str(), "RAW") == 0 || strcasecmp(keyword.c_str(), "RAWTYPE") == 0) {
        bool final = false;
        keyword = ChooseByType(lk, keyword, &final);
        if (keyword.empty()) return nullptr;
        if (final) {
            snprintf(result, kTagResultSize, "%s", keyword.c_str());
            return result;
        }
    }
    FieldPrintInput in;
    in.value = lk.value;
    in.codePage = lk.codePage;
    in.fieldID = lk.fieldID;
    in.index = lk.index;
    in.formID = lk.formID;
    in.defaulted = defaulted;
    in.item = item;
    in.runFlags = runFlags;
    in.record = &r;
    in.cursor = cursor;
    return PrintFieldValue(s, in, keyword.c_str());
}

const char* RunFieldCountTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    (void)item;
    char* result = TagResult(s);
    const char* w = GetTagWord(s, r, cursor);
    std::string word = w ? std::string(w, strnlen(w, 255)) : "";
    ModuleLog(kLogHTTPScript, 3, "X-MG-FIELD-COUNT: %s", word.c_str());
    const char* rest = word.c_str();
    const FieldList* list = nullptr;
    bool withCalendar = false;
    if (Begins(rest, "BASE")) list = s.CoreFormFields(), rest += 4;
    else if (Begins(rest, "LATE")) list = s.GetObjectLateFields(-1), rest += 4;
    else if (Begins(rest, "SESS")) list = s.GetSysProfileFields(), rest += std::min<size_t>(5, strlen(rest));
    else if (Begins(rest, "PREFS.")) {
        long id = 0;
        ReadNumber(rest + 6, &id, nullptr);
        snprintf(result, kTagResultSize, "%u", unsigned(s.CountPrefsField(int16_t(id))));
        return result;
    } else if (Begins(rest, "USERPREF")) list = s.CoreUserPrefs(), rest += 8;
    else if (Begins(rest, "SITEPREF")) list = s.FindSitePrefs(nullptr), rest += 8;
    else if (Begins(rest, "CAL")) list = CalendarFields(s), rest += 3;
    else list = s.CoreFormFields(), withCalendar = true;
    if (*rest == '.') rest++;
    bool byId = *rest >= '0' && *rest <= '9';
    int16_t id = byId ? int16_t(strtol(rest, nullptr, 10)) : 0;
    auto count = [&](const FieldList* l) -> uint32_t {
        if (!l) return 0;
        return uint32_t(byId ? CountFieldIndexes(l, id) : GetFieldCount(l));
    };
    uint32_t n = count(list);
    if (withCalendar) n += count(CalendarFields(s));
    snprintf(result, kTagResultSize, "%u", n);
    return result;
}
