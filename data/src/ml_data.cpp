// The listing of an opened container as cells: values by column, order, grouping hash, writing
// a text cell back, and the kinds of list data by container kind.
#include "data/ml_data.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "charset/crc.h"
#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "data/data_hooks.h"
#include "data/object_types.h"
#include "ml_item_records.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_numtext.h"
#include "zp/zp_resource.h"
#include "zp/zp_tz.h"
#include "data/item_fields.h"

namespace {

// ---- the item's fixed data as the cells read it ----
uint16_t FlagWord(const MLItem* item) { return MLItemFlagWord(item); }
uint32_t StateWord(const MLItem* item) { return item->flags; }
uint32_t ItemDate(const MLItem* item) { return ZPGetBE32(item->typeBlock + 2); }
int16_t DefaultIconID(const MLItem* item) { return static_cast<int16_t>(ZPLoad16(item->typeBlock + 12)); }
int16_t CountWord(const MLItem* item) { return static_cast<int16_t>(ZPLoad16(item->typeBlock + 14)); }
// The listing's sort order value of the item.
uint32_t OrderWord(const MLItem* item) { return item->sequence; }

// Takes 64 bits so that callers can subtract two widened 32-bit values without overflow.
int Sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

void CellLog(int32_t kind) {
    if (DataTraceHook) DataTraceHook(2, "GetCellData col kind <%ld> undefined\n", static_cast<long>(kind));
}

// A text field's bytes (kinds 0 and 130: a counted string), bounded by the record.
bool FieldText(const MLItem* item, uint16_t id, const uint8_t** text, uint32_t* n) {
    uint16_t kind = 0;
    uint32_t len = 0;
    const uint8_t* v = MLItem::FindField(item, id, &kind, &len);
    if (!v || (kind != 0 && kind != 130)) return false;
    // The length byte is not taken at its word: 200 in a record of 51 bytes gives 50. A record
    // without bytes is an empty text, while false means absent or not text.
    uint32_t count = len ? std::min<uint32_t>(v[0], len - 1) : 0;
    *text = len ? v + 1 : v;
    *n = count;
    return true;
}

// The field as a counted string of at most 255 bytes (empty when absent or not text).
void FieldPStr(const MLItem* item, uint16_t id, unsigned char* out) {
    const uint8_t* t = nullptr;
    uint32_t n = 0;
    // out must have room for 256 bytes; the count comes from one byte, so the copy cannot exceed
    // that.
    out[0] = 0;
    if (FieldText(item, id, &t, &n)) {
        out[0] = static_cast<unsigned char>(n);
        if (n) std::memcpy(out + 1, t, n);
    }
}

// The value of the record with its stored form: the length byte of a text is part of it.
bool FieldStored(const MLItem* item, uint16_t id, const uint8_t** v, uint32_t* n) {
    uint16_t kind = 0;
    *v = MLItem::FindField(item, id, &kind, n);
    return *v != nullptr;
}

// Every value of the id's records, in order, each preceded by "/", at most max bytes.
bool FolderPath(const MLItem* item, uint16_t id, std::string* out, size_t max) {
    int32_t pos = MLItem::FindFieldIndex(item, id);
    if (pos < 0) return false;
    const uint8_t* base = MLItem::GetFieldData(item);
    size_t size = MLItem::GetFieldDataLength(item);
    for (int32_t p = pos; p < MLItem::FieldCount(item); p++) {
        const uint8_t* rec = MLItem::GetFieldAt(item, p);
        FieldRecordView r;
        // Stops at the first record with another id, so only an unbroken run of the id's records
        // makes up the path.
        if (!rec || !ParseFieldRecord(base, size, size_t(rec - base), &r) || r.id != id) break;
        std::string_view value;
        // Counted strings skip their length byte, while kind 100 ends at a NUL or at the end of
        // the record. A record of another kind still adds its "/" with nothing after it.
        if ((r.kind == 0 || r.kind == 130) && r.valueLength)
            value = {reinterpret_cast<const char*>(r.value) + 1, std::min<uint32_t>(r.value[0], r.valueLength - 1)};
        else if (r.kind == 100)
            value = {reinterpret_cast<const char*>(r.value), strnlen(reinterpret_cast<const char*>(r.value), r.valueLength)};
        out->push_back('/');
        out->append(value);
    }
    if (out->size() > max) out->resize(max);
    return true;
}

// Gives "[12:345]" from two big-endian words, or an empty text when the field is shorter than 8
// bytes. Two numbers of at most 11 characters and the 3 signs fit the buffer, so k is the full
// length.
std::string IDPairText(const MLItem* item, uint16_t id) {
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    if (!FieldStored(item, id, &v, &n) || n < 8) return {};
    char buf[48];
    int k = std::snprintf(buf, sizeof buf, "[%ld:%ld]", static_cast<long>(ZPGetBE32(v)),
                          static_cast<long>(ZPGetBE32(v + 4)));
    return std::string(buf, size_t(k));
}

// ---- subject markers ----
struct PrefixTable {
    // Each row is a counted string, one length byte and up to 9 bytes. Rows 0 and 1 are the
    // markers that SubjectPrefixLength looks for and row 2 is the separator.
    unsigned char p[4][10];
};
PrefixTable gPrefixes;
std::once_flag gPrefixOnce;

void LoadPrefixes() {
    for (int i = 0; i < 4; i++) {
        unsigned char buf[256] = {0};
        // A string that cannot be loaded becomes empty, and StartsWith does not match an empty
        // prefix.
        if (!GetListString(buf, 142, i + 1, 9)) buf[0] = 0;
        std::memcpy(gPrefixes.p[i], buf, std::min<size_t>(size_t(buf[0]) + 1, 10));
        // Holds the stored length to the 9 bytes the row has room for, whatever length was
        // reported.
        gPrefixes.p[i][0] = std::min<unsigned char>(buf[0], 9);
    }
}
// The table is loaded on first use, and call_once makes other threads wait until it is complete.
void EnsurePrefixes() { std::call_once(gPrefixOnce, LoadPrefixes); }

// The text must be longer than the prefix, so a subject that consists of the marker alone does not
// match. Case counts.
bool StartsWith(const unsigned char* text, size_t n, const unsigned char* prefix) {
    return prefix[0] > 0 && n > prefix[0] && std::memcmp(text, prefix + 1, prefix[0]) == 0;
}

// Bytes of a leading reply or forward marker and its separator at the start of the text; 0 when
// there is none. Only a full separator pair after the marker strips.
size_t SubjectPrefixLength(const unsigned char* text, size_t n) {
    // With the marker "Re" and the separator ": ", "Re: Plan" returns 4 and "Re[2]: Plan" returns
    // 7, because the search runs on from the marker to the first separator character.
    EnsurePrefixes();
    const unsigned char* p1 = gPrefixes.p[0];
    const unsigned char* p2 = gPrefixes.p[1];
    const unsigned char* sep = gPrefixes.p[2];
    size_t start;
    if (StartsWith(text, n, p1)) start = p1[0];
    else if (StartsWith(text, n, p2)) start = p2[0];
    else return 0;
    if (sep[0] < 1) return 0;
    // The first separator character after the marker decides.
    for (size_t i = start; i < n; i++) {
        if (text[i] != sep[1]) continue;
        // At least one byte has to follow the first separator character: "Re:" alone returns 0 and
        // stays as it is.
        if (i + 1 < n && (sep[0] < 2 || text[i + 1] == sep[2])) return sep[0] < 2 ? i + 1 : i + 2;
        return 0;
    }
    return 0;
}

// The text field's bytes in place: empty, never null, when absent or not text.
std::string_view FieldTextView(const MLItem* item, uint16_t id) {
    const uint8_t* t = nullptr;
    uint32_t n = 0;
    if (!FieldText(item, id, &t, &n) || !t) return std::string_view("", 0);
    return {reinterpret_cast<const char*>(t), n};
}

// Both pointers are non-null: two null empty texts would ask the collator cache to be dropped.
int CompareTexts(std::string_view a, std::string_view b) {
    return ZPCompareUTF8Text(a.data() ? a.data() : "", a.size(), b.data() ? b.data() : "", b.size());
}

// *strippedA: the length of a's subject once its marker is stripped.
int CompareStrippedSubjects(const MLItem* a, const MLItem* b, size_t* strippedA) {
    // Both subjects are narrowed as views into their items, without copying, so the items must
    // stay unchanged during the comparison.
    std::string_view sa = FieldTextView(a, 9), sb = FieldTextView(b, 9);
    sa.remove_prefix(SubjectPrefixLength(reinterpret_cast<const unsigned char*>(sa.data()), sa.size()));
    sb.remove_prefix(SubjectPrefixLength(reinterpret_cast<const unsigned char*>(sb.data()), sb.size()));
    *strippedA = sa.size();
    return CompareTexts(sa, sb);
}

// Mode 1 compares whole days, in the display zone when the list is given, so that 86399 and 86399
// - 3600 tie while 86400 is a day later. Other modes compare the stored moments.
int CompareDates(const MLItem* a, const MLItem* b, int32_t mode, const CMessageListData* d) {
    if (mode == 1) {
        uint32_t da = ItemDate(a), db = ItemDate(b);
        if (d) {
            da = ZPConvertTime(da, d->storageZone, d->displayZone);
            db = ZPConvertTime(db, d->storageZone, d->displayZone);
        }
        return Sign(int64_t(da / 86400) - int64_t(db / 86400));
    }
    // The dates are read as signed here, so 0xFFFFFFFF counts as -1 and sorts before 0.
    return Sign(int64_t(static_cast<int32_t>(ItemDate(a))) - int64_t(static_cast<int32_t>(ItemDate(b))));
}

// The first table gives 0 to 7 and the second multiples of 16 up to 112. Their sum is therefore
// distinct for each pair of indexes and stays below the 256 that GetStatusRank adds next.
const int32_t kRankT1[8] = {4, 7, 6, 5, 3, 2, 1, 0};
const int32_t kRankT2[8] = {96, 112, 32, 16, 80, 64, 48, 0};

}  // namespace

// ---- tCellData ----
void tCellData::RefText(const uint8_t* text, size_t n) {
    // The kind a cell has on entry is the form the caller wants, so number and date cells parse
    // the text instead of holding it.
    if (kind == kCellInteger || kind == kCellDateTime) {
        SetText(text, n);
        return;
    }
    // The cell now points at the caller's bytes without owning them; it is usable only while that
    // memory, typically the list item, stays in place.
    kind = kCellText;
    own.clear();
    data = text;
    length = static_cast<uint32_t>(n);
}

void tCellData::SetText(const void* text, size_t n) {
    if (kind == kCellInteger || kind == kCellDateTime) {
        // A limit of 0 would read to a NUL the text need not have.
        const char* p = static_cast<const char*>(text);
        intValue = p && n ? static_cast<int32_t>(ZPStrToSignedNumN(p, n, nullptr, 10)) : 0;
        return;
    }
    kind = kCellText;
    own.assign(static_cast<const char*>(text), n);
    // Set after the assignment, which may move the buffer. Unlike RefText, this leaves the cell
    // independent of the caller's memory.
    data = reinterpret_cast<const uint8_t*>(own.data());
    length = static_cast<uint32_t>(own.size());
}

void tCellData::SetInt(int32_t v) {
    if (kind == kCellText) {
        char buf[16];
        int k = std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
        SetText(buf, size_t(k));
        return;
    }
    if (kind == kCellReal) {
        realValue = v;
        return;
    }
    // A date cell keeps its kind, so the number is then read as seconds. Text and real cells were
    // converted above; the rest become integers.
    if (kind != kCellDateTime) kind = kCellInteger;
    intValue = v;
}

void tCellData::SetDate(uint32_t seconds) {
    if (kind == kCellText) {
        unsigned char buf[256];
        // The date is written as a counted string, hence the text from the second byte and its
        // length from the first.
        ZPDateTimeString(seconds, 0, false, buf, 255);
        SetText(buf + 1, buf[0]);
        return;
    }
    if (kind != kCellInteger) kind = kCellDateTime;
    intValue = static_cast<int32_t>(seconds);
}

void tCellData::SetListRef(int16_t listID, int16_t index) {
    if (kind == kCellInteger || kind == kCellDateTime || kind == kCellReal) {
        // List and entry are packed into one number: list 250, entry 3 gives 250 * 65536 + 3 =
        // 16384003. A text cell gets the entry's string instead, empty if it cannot be loaded.
        SetInt(int32_t(listID) * 65536 + index);
        return;
    }
    unsigned char buf[256] = {0};
    if (!GetListString(buf, listID, index, 255)) buf[0] = 0;
    kind = kCellText;
    SetText(buf + 1, buf[0]);
}

// Ignores the kind asked for and keeps a reference, so the bytes must outlive the cell's use.
void tCellData::SetBytes(const uint8_t* bytes, size_t n) {
    kind = kCellBytes;
    own.clear();
    data = bytes;
    length = static_cast<uint32_t>(n);
}

// ---- schema columns ----
// The compare kind of a cell's column; a type code outside the schema's 16 bits is not sortable.
static int32_t CompareKindOfCell(const CellColumnInfo& col) {
    // Checked before the cast, which would otherwise turn 65538 into type 2 and sort by the wrong
    // rule.
    if (col.type < -32768 || col.type > 32767) return kCompareNone;
    return CompareKindOfType(static_cast<int16_t>(col.type));
}

bool FindCellColumn(const CSchema* schema, int32_t fieldID, CellColumnInfo* out) {
    // The range test protects the narrowing to 16 bits below, which could make an outside id name
    // another column.
    if (!schema || fieldID < -32768 || fieldID > 32767) return false;
    const SchemaFieldInfo* c = schema->ColumnAt(schema->FindColumn(static_cast<int16_t>(fieldID)));
    if (!c) return false;
    *out = CellColumnInfo{};
    out->type = c->type;
    out->formID = c->formID;
    out->defaultValue = c->defaultValue;
    if (!c->choices) return true;
    // The choice list is read in place: the schema keeps owning its handle.
    uint64_t size = ZPGetHandleSize64(c->choices);
    const char* text = static_cast<const char*>(ZPLockHandle(c->choices));
    // When the handle cannot be locked, the column still counts as found, with an empty choice
    // list. Only running out of memory while copying the list makes the result false.
    if (!text) return true;
    bool ok = true;
    try {
        out->choices.assign(text, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        // Caught here so that the unlock below runs on this path as well.
        ok = false;
    }
    ZPUnlockHandle(c->choices);
    return ok;
}

namespace {

// The name of value v in a choice list of "name=number;" entries.
bool FindChoice(const std::string& choices, int32_t v, std::string* out) {
    // Walks the entries and takes the first with the number: in "Low=1;High=2;" the value 2 gives
    // "High". A list without it leaves out untouched.
    const char* cur = choices.data();
    const char* end = cur + choices.size();
    unsigned char name[256];
    int32_t number = -1;
    while (cur < end && ZPNameListNext(&cur, end, name, &number)) {
        if (number == v) {
            out->assign(reinterpret_cast<const char*>(name + 1), name[0]);
            return true;
        }
    }
    return false;
}

// The cell of a column that is a field of the item (any column without its own rule).
int32_t FieldCell(const MLItem* item, int32_t column, tCellData* cell, const CMessageListData* d) {
    // Saved because the setters change cell->kind while the switch below still needs the form
    // asked for.
    const int32_t want = cell->kind;
    if (column < 0 || column > 0xFFFF) return kCellMissing;
    uint16_t fkind = 0;
    uint32_t len = 0;
    const uint8_t* v = MLItem::FindField(item, static_cast<uint16_t>(column), &fkind, &len);
    bool hasText = false, hasInt = false, hasBin = false;
    const uint8_t* text = nullptr;
    uint32_t textLen = 0;
    int32_t number = 0;
    if (v) {
        // Sorts the stored kinds into text, number and bytes; what follows works from these three
        // flags. An absent field sets none of them, which lets the schema default apply further
        // down.
        switch (fkind) {
        case 0: case 130:
            hasText = FieldText(item, static_cast<uint16_t>(column), &text, &textLen);
            break;
        case 6: case 7: case 14:
            hasInt = true;
            number = MLItem::GetFieldLong(item, static_cast<uint16_t>(column));
            break;
        case 101: case 103: case 109: case 122: case 129:
            hasBin = true;
            break;
        default:
            CellLog(want);
            return kCellMissing;
        }
    }
    switch (want) {
    case kCellNatural:
        // Text wins over number, and a binary field counts as missing because a natural cell does
        // not show bytes.
        if (hasText) cell->RefText(text, textLen);
        else if (hasInt) cell->SetInt(number);
        else return kCellMissing;
        return 0;
    case kCellText: {
        if (hasText) {
            cell->RefText(text, textLen);
            return 0;
        }
        int32_t result = 0;
        std::string out;
        bool found = false;
        CellColumnInfo col;
        // A column unknown to the schema still gets its number written as text, but the result
        // reports it missing, so a caller must look at the result and not just at the cell.
        if (!d->LookupColumn(column, &col)) {
            result = kCellMissing;
        } else if (col.type == 2 && hasInt) {
            unsigned char buf[256] = {0};
            // List entries count from 1, so value 0 is entry 1. The upper bound keeps number + 1
            // within 16 bits: 32766 becomes 32767.
            if (number >= 0 && number < 32767 && GetListString(buf, static_cast<int16_t>(col.formID), number + 1, 255)) {
                out.assign(reinterpret_cast<const char*>(buf + 1), buf[0]);
                found = true;
            }
        } else if (col.type == 64) {
            // An absent field shows the name of the column's default value.
            found = FindChoice(col.choices, hasInt ? number : static_cast<int32_t>(col.defaultValue), &out);
        }
        if (!found && hasInt) {
            char buf[16];
            out.assign(buf, size_t(std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(number))));
        }
        // Copied into the cell, since out is gone when this function returns.
        cell->SetText(out);
        return result;
    }
    case kCellInteger:
    case kCellDateTime: {
        int32_t value = 0;
        if (hasInt) {
            value = number;
        } else if (hasText) {
            value = textLen ? static_cast<int32_t>(ZPStrToSignedNumN(reinterpret_cast<const char*>(text), textLen,
                                                                     nullptr, 10))
                            : 0;
        } else {
            CellColumnInfo col;
            if (!d->LookupColumn(column, &col)) return kCellMissing;
            // With neither number nor text in the item, the column's default is the value; without
            // a column there is nothing to show.
            value = static_cast<int32_t>(col.defaultValue);
        }
        if (want == kCellInteger) cell->SetInt(value);
        else cell->SetDate(static_cast<uint32_t>(value));
        return 0;
    }
    case kCellBytes:
        if (!hasBin) return kCellMissing;
        cell->SetBytes(v, len);
        return 0;
    default:
        CellLog(want);
        return kCellMissing;
    }
}

// The tests run in order of precedence and 0 means no icon. 0x10 overrides the rest; 0x88 gives
// 7026, 0xA8 gives 7016, and 0x08 alone gives 7017.
int32_t FlagIcon(const MLItem* item) {
    uint16_t f = FlagWord(item);
    bool unread = f & 0x80;
    if (f & 0x10) return 7015;
    if (f & 0x08) {
        if (f & 0x20) return unread ? 7016 : 0;
        return unread ? 7026 : 7017;
    }
    if (!unread) return 0;
    return item->ObjType == kObjTypeChat ? 7019 : 7016;
}

// The size column: the item's size as text, "-" for a conference or folder.
void SizeCell(const MLItem* item, tCellData* cell) {
    if (item->ObjType == kObjTypeConference || item->ObjType == kObjTypeFolder ||
        item->ObjType == kObjTypeExternalFolder) {
        cell->SetText("-", 1);
        return;
    }
    unsigned char s[256] = {0};
    ZPFormatSize(item->size, false, s);
    cell->SetText(s + 1, s[0]);
}

// "name / subject" (the sender or the item's name, and the subject when the two fit in 255).
std::string NameAndSubject(const MLItem* item) {
    unsigned char name[256], subject[256];
    FieldPStr(item, 8010, name);
    if (!MLItem::FindField(item, kFieldName, nullptr, nullptr)) std::memcpy(name, item->name, size_t(item->name[0]) + 1);
    FieldPStr(item, 9, subject);
    std::string title(reinterpret_cast<const char*>(name + 1), name[0]);
    // The subject is added whole or not at all. The 3 is for the separator: lengths 200 and 51
    // make 254 and fit, 200 and 52 make 255 and do not.
    if (subject[0] && name[0] + subject[0] + 3 < 255) {
        title += " / ";
        title.append(reinterpret_cast<const char*>(subject + 1), subject[0]);
    }
    return title;
}

// The options word of field 37 (little-endian in the record), 0 when absent.
int16_t OptionsWord(const MLItem* item) {
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    // Becomes signed here, so column 17 extends the sign before it swaps the bytes.
    if (FieldStored(item, 37, &v, &n) && n >= 2) return static_cast<int16_t>(v[0] | v[1] << 8);
    return 0;
}

// The display name column: field 8301 as the schema formats it, else the sender or item name as
// text.
void DisplayNameCell(const MLItem* item, tCellData* cell, const CMessageListData* d) {
    const int32_t want = cell->kind;
    // The field is used only if it yields something; a failed lookup or an empty text goes on to
    // the names below.
    if (MLItem::FindField(item, kFieldMusicTitle, nullptr, nullptr) &&
        FieldCell(item, kFieldMusicTitle, cell, d) == 0 && !(cell->kind == kCellText && cell->length == 0))
        return;
    // The attempt above may have changed the kind, so the form asked for is restored. A natural
    // cell becomes text because the fallback is a name.
    cell->kind = want == kCellNatural ? kCellText : want;
    const uint8_t* t = nullptr;
    uint32_t n = 0;
    if (FieldText(item, 8010, &t, &n)) cell->RefText(t, n);
    else cell->RefText(item->name + 1, item->name[0]);
}

// The transfer time column: how long the item takes at the rate of field 8307 (empty without one).
void TransferTimeCell(const MLItem* item, tCellData* cell) {
    int32_t rate = MLItem::GetFieldLong(item, 8307);
    if (rate == 0) {
        cell->SetText("", 0);
        return;
    }
    char buf[64];
    // Kilobytes of 1000 bytes; an item without a size uses its count word as kilobytes.
    double kb = item->size ? double(item->size) / 1000.0 : double(CountWord(item));
    // The rate is taken as kilobits per second: 1000000 bytes at 56 give 1000 * 8 / 56 = 142
    // seconds, fraction dropped. The zero rate was handled above, so the division is defined.
    int64_t seconds = static_cast<int64_t>(kb * 8 / rate);
    size_t n = ZPFormatDuration(seconds, buf, 50, 3, kZPDurMinutes | kZPDurSeconds);
    cell->SetText(buf, n);
}

}  // namespace

// ---- subject markers, ranks ----
void StripSubjectPrefix(const unsigned char* subject, unsigned char* out) {
    // The length is read first and the move allows overlap, so subject and out may be the same
    // buffer. A subject without a marker is copied as it is.
    const size_t n = subject[0];
    const size_t skip = SubjectPrefixLength(subject + 1, n);
    std::memmove(out + 1, subject + 1 + skip, n - skip);
    out[0] = static_cast<unsigned char>(n - skip);
}

void ReloadSubjectPrefixes() {
    // Uses up the once flag first, so a later EnsurePrefixes cannot load the table again. On a
    // first call the table is therefore read twice.
    EnsurePrefixes();
    LoadPrefixes();
}

bool IsFolderSortType(uint16_t type) {
    return type <= 2 || type == 7 || type == 10 || type == 18 || type == 19 || (type >= 24 && type <= 28);
}

// Builds a number in which each higher flag outweighs everything below it: the tables reach 119,
// then come 256, 512, 1024, 2048 and 4096. No options and flag word 0x20 give 4 + 96 = 100; flag
// word 0x80 gives 100 + 1024 + 2048 = 3172.
int32_t GetStatusRank(const MLItem* item) {
    uint16_t kind = 0;
    uint32_t len = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldOptions, &kind, &len);
    uint8_t b = v && len ? v[0] : 0;
    int32_t rank = kRankT1[(b >> 2) & 7] + kRankT2[(b >> 5) & 7] + 256 * (b & 1);
    uint16_t f = FlagWord(item);
    if (f & 0x08) rank += 512;
    if (!(f & 0x20)) rank += 1024;
    if (f & 0x80) rank += 2048;
    if (f & 0x10) rank += 4096;
    return rank;
}

// A higher rank is listed first, since column 27 subtracts a's rank from b's. The object types
// tested first win whatever their subtype.
int32_t GetTypeRank(const MLItem* item) {
    if (item->ObjType == kObjTypeDesktop) return 100;
    if (item->ObjType == kObjTypeMailbox) return 90;
    if (item->SubType != 0) {
        if (IsFolderSortType(item->ObjType)) return 80;
        return (FlagWord(item) & 0x1000) ? -1 : 70;
    }
    return -1;
}

int32_t CompareListItems(const MLItem* a, const MLItem* b, int32_t rowA, int32_t rowB, int32_t column, int32_t mode,
                         uint32_t flags, const CMessageListData* d, bool* decided) {
    // Every result below is final except the one at the very end, which clears the flag and leaves
    // the comparison to the caller.
    if (decided) *decided = true;
    // A row without an item sorts ahead of one that has an item.
    if (!a) return -1;
    if (!b) return 1;
    uint16_t fa = FlagWord(a), fb = FlagWord(b);
    // The exclusive or tests whether the two differ in that bit; if they agree, the next criterion
    // decides. These groupings come before the column, so they hold for every sort column.
    if ((flags & kOrderDeletedFirst) && ((fa ^ fb) & 0x10)) return (fa & 0x10) ? -1 : 1;
    if ((flags & kOrderUnreadFirst) && ((fa ^ fb) & 0x80)) return (fa & 0x80) ? -1 : 1;
    if (flags & kOrderFoldersFirst) {
        bool xa = IsFolderSortType(a->ObjType), xb = IsFolderSortType(b->ObjType);
        if (xa != xb) return xa ? -1 : 1;
    }
    switch (column) {
    case 2:
        return CompareDates(a, b, mode, d);
    case 6:
        // Compares instead of subtracting, since the difference of two unsigned sizes could wrap.
        return Sign(int64_t(a->size > b->size) - int64_t(a->size < b->size));
    case 8: {
        size_t strippedA = 0;
        // These modes keep conversations together: the thread IDs decide, and equal nonzero ones
        // are a tie. Subjects count only when both items have no thread.
        if (mode == 1 || mode == 2) {
            uint32_t ha = MLItem::GetThreadIDHigh(a), hb = MLItem::GetThreadIDHigh(b);
            uint32_t la = MLItem::GetThreadID(a), lb = MLItem::GetThreadID(b);
            if (ha != hb) return ha < hb ? -1 : 1;
            if (la != lb) return la < lb ? -1 : 1;
            if (ha || la) return 0;
            int c = CompareStrippedSubjects(a, b, &strippedA);
            // Two empty subjects say nothing about belonging together, so the row order separates
            // them instead of a tie that would put them in one group.
            if (c == 0 && strippedA == 0) return Sign(int64_t(rowA) - rowB);
            return c;
        }
        return CompareStrippedSubjects(a, b, &strippedA);
    }
    case 9:
        return GetStatusRank(a) - GetStatusRank(b);
    case 13: {
        uint32_t x = MLItem::GetItemID(a), y = MLItem::GetItemID(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    case 27: {
        // b minus a puts the higher rank first; equal ranks go by name, and equal names by
        // descending row.
        int32_t c = GetTypeRank(b) - GetTypeRank(a);
        if (c) return c;
        c = CompareTexts(FieldTextView(a, 8010), FieldTextView(b, 8010));
        if (c) return c;
        return Sign(int64_t(rowB) - rowA);
    }
    case 31: {
        // Three-way: a difference of two 32-bit order words does not fit 32 bits.
        uint32_t x = OrderWord(a), y = OrderWord(b);
        if (x != y) return x < y ? -1 : 1;
        return CompareDates(a, b, mode, d);
    }
    default:
        break;
    }
    CellColumnInfo col;
    // From 1000 on a column number is a field id, and the schema says how to compare it. Without a
    // list or a known column the cells decide.
    if (column >= 1000 && column <= 0xFFFF && d && d->LookupColumn(column, &col)) {
        int32_t ck = CompareKindOfCell(col);
        uint16_t id = static_cast<uint16_t>(column);
        if (ck == kCompareText) {
            return CompareTexts(FieldTextView(a, id), FieldTextView(b, id));
        }
        if (ck == kCompareNumber || ck == kCompareDate) {
            int32_t x = MLItem::GetFieldLong(a, id), y = MLItem::GetFieldLong(b, id);
            if (ck == kCompareDate && mode == 1)
                return Sign(int64_t(uint32_t(x) / 86400) - int64_t(uint32_t(y) / 86400));
            return Sign(int64_t(x) - y);
        }
    }
    if (decided) *decided = false;  // the caller compares the cells
    return 0;
}

// ---- CMessageListData ----
CMessageListData::CMessageListData(int32_t extraBytes, CSchema* schema, uint32_t storageZone, uint32_t displayZone)
    : CRecordDataStore(extraBytes),
      rowRoom(extraBytes),
      schema(schema),
      storageZone(storageZone),
      displayZone(displayZone) {
    // Loads the markers up front, before the first comparison or strip needs them.
    EnsurePrefixes();
}

CMessageListData::~CMessageListData() { Clear(); }

bool CMessageListData::LookupColumn(int32_t fieldID, CellColumnInfo* out) const {
    return FindCellColumn(schema, fieldID, out);
}

// The second argument is an eighth of the count but at least 16: 128 gives 16 and 800 gives 100.
void CMessageListData::Reserve(int32_t count) { CRecordDataStore::Reserve(count, count > 128 ? count / 8 : 16); }

bool CMessageListData::GetColumnTitle(int32_t column, unsigned char* out, int32_t max) const {
    // Emptied first so that a column out of range leaves an empty title.
    out[0] = 0;
    if (column < -1 || column > 32000) return false;
    // Column -1 has entry 1 and column 0 entry 2. The limit of 32000 keeps the index within 16
    // bits, and the clamp fits the one length byte.
    return GetListString(out, 210, column + 2, std::clamp(max, 0, 255));
}

// The kind set in the cell on entry selects the form of the value, and the result is 0 or
// kCellMissing. Name and subject texts refer to the item's own bytes, so use or copy them before
// the row changes.
int32_t CMessageListData::GetCellData(int32_t row, int32_t column, tCellData* cell) {
    const MLItem* item = GetItem(row);
    if (!item || !cell) return kCellMissing;
    const uint16_t f = FlagWord(item);
    switch (column) {
    case 0:
        cell->SetListRef(250, static_cast<int16_t>(item->ObjType + 1));
        return 0;
    case 1:
        cell->SetInt(static_cast<int8_t>(item->SubType));
        return 0;
    case 2:
        cell->SetDate(ItemDate(item));
        return 0;
    case 3:
        // The sign is extended before the swap: 0x0080 gives 0x80000000, and 0x8001 becomes
        // 0xFFFF8001 and then 0x0180FFFF.
        cell->SetInt(static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(int32_t(int16_t(f))))));
        return 0;
    case 4: {
        char buf[64];
        // The word at offset 10 is printed before the one at offset 8, each padded to 5 places.
        int k = std::snprintf(buf, sizeof buf, "(%5d,%5d)", int(int16_t(ZPGetBE16(item->typeBlock + 10))),
                              int(int16_t(ZPGetBE16(item->typeBlock + 8))));
        cell->SetText(buf, size_t(k));
        return 0;
    }
    case 5:
        // The item's own icon wins; 0 means it has none and the one in the type block is used.
        cell->SetInt(item->icon ? int16_t(item->icon) : DefaultIconID(item));
        return 0;
    case 6:
        SizeCell(item, cell);
        return 0;
    case 7:
    case 8: {
        const uint8_t* t = nullptr;
        uint32_t n = 0;
        // Only the name column has a fallback, the name kept in the item itself; a missing subject
        // is shown as empty text.
        if (FieldText(item, column == 7 ? 8010 : 9, &t, &n)) cell->RefText(t, n);
        else if (column == 7) cell->RefText(item->name + 1, item->name[0]);
        else cell->SetText("", 0);
        return 0;
    }
    case 9:
        cell->SetInt(FlagIcon(item));
        return 0;
    case 10:
        // 0x2000 decides whether there is an icon at all, and 0x100 merely selects which one.
        cell->SetInt((f & 0x2000) ? ((f & 0x100) ? 1054 : 7021) : 0);
        return 0;
    case 11:
    case 12:
        cell->SetText(IDPairText(item, column == 11 ? 38 : 39));
        return 0;
    case 13:
        cell->SetInt(static_cast<int32_t>(MLItem::GetItemID(item)));
        return 0;
    case 14:
        cell->SetText(NameAndSubject(item));
        return 0;
    case 15: {
        std::string path;
        // A missing field returns before anything is appended, so the second attempt starts with
        // an empty path.
        if (!FolderPath(item, 8018, &path, 255)) FolderPath(item, 1003, &path, 255);
        cell->SetText(path);
        return 0;
    }
    case 16:
        cell->SetDate(static_cast<uint32_t>(MLItem::GetFieldLong(item, 46)));
        return 0;
    case 17:
        cell->SetInt(static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(int32_t(OptionsWord(item))))));
        return 0;
    case 19:
        cell->SetInt(item->codePage);
        return 0;
    case 20:
        cell->SetInt(static_cast<int32_t>(item->UID));
        return 0;
    case 21:
        cell->SetInt(static_cast<int32_t>(__builtin_bswap32(uint32_t(item->userClass))));
        return 0;
    case 22:
        cell->SetInt(static_cast<int32_t>(__builtin_bswap32(item->status)));
        return 0;
    case 23:
        cell->SetListRef(130, static_cast<int16_t>(int16_t(item->icon) + 1));
        return 0;
    case 24:
        cell->SetInt((StateWord(item) & 0x100) ? 5 : 0);
        return 0;
    case 25:
        cell->SetInt(item->FormID);
        return 0;
    case 26:
        cell->SetListRef(132, static_cast<int16_t>(int8_t(item->SubType) + 1));
        return 0;
    case 28: {
        const uint8_t* t = nullptr;
        uint32_t n = 0;
        if (FieldText(item, 26, &t, &n)) cell->RefText(t, n);
        else cell->SetText("", 0);
        return 0;
    }
    case 30:
        cell->SetInt((f & 0x02) ? 2037 : 2039);
        return 0;
    // Has its own case so that the fallback to a name applies. DisplayNameCell calls FieldCell
    // directly, because coming back through here would recurse.
    case kFieldMusicTitle:
        DisplayNameCell(item, cell, this);
        return 0;
    case 8308:
        TransferTimeCell(item, cell);
        return 0;
    default:
        return FieldCell(item, column, cell, this);
    }
}

// Accepts text for the name, the subject and the field columns 1000 to 30000. The results differ
// by cause: kCellMissing for a negative column or no such row, -1 for a refused column, cell or
// field write, 1002 when storing fails.
int32_t CMessageListData::SetCellData(int32_t row, int32_t column, const tCellData* cell) {
    if (column < 0) return kCellMissing;
    if (!cell || cell->kind != kCellText) return -1;
    uint16_t field;
    if (column == 7) field = 8010;
    else if (column == 8) field = 9;
    else if (column >= 1000 && column <= 30000) field = static_cast<uint16_t>(column);
    else return -1;
    MLItem temp;
    // The change is made on a copy, so a failure before SetItem leaves the row as it was.
    if (CopyItem(row, &temp) != 0) return kCellMissing;
    uint8_t text[256];
    // Longer text is cut at 255 bytes, the most one length byte can state. The stored value is
    // that byte plus the text, hence n + 1 below.
    size_t n = std::min<size_t>(cell->length, 255);
    text[0] = static_cast<uint8_t>(n);
    if (n) std::memcpy(text + 1, cell->data, n);
    if (!MLItem::SetFieldData(&temp, field, 0, text, n + 1)) return -1;
    // The name also lives in the item itself, where the cells fall back to it, so both are kept in
    // step.
    if (field == 8010) std::memcpy(temp.name, text, n + 1);
    return SetItem(row, &temp) == 0 ? 0 : 1002;
}

int32_t CMessageListData::BaseCompareCells(int32_t rowA, int32_t rowB, int32_t column) {
    tCellData a, b;
    int32_t ra = GetCellData(rowA, column, &a);
    int32_t rb = GetCellData(rowB, column, &b);
    // A missing cell sorts before a present one: ra set and rb clear gives 0 - 1 = -1, and two
    // missing cells give 0.
    if (ra || rb) return (ra ? 0 : 1) - (rb ? 0 : 1);
    if (a.kind == kCellText && b.kind == kCellText)
        return ZPCompareUTF8Text(reinterpret_cast<const char*>(a.data), a.length, reinterpret_cast<const char*>(b.data),
                                 b.length);
    if ((a.kind == kCellInteger || a.kind == kCellDateTime) && a.kind == b.kind) {
        // Dates are compared through Date() and not as the signed intValue.
        if (a.kind == kCellDateTime) return a.Date() < b.Date() ? -1 : a.Date() > b.Date() ? 1 : 0;
        return Sign(int64_t(a.intValue) - b.intValue);
    }
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
    // The shared length is compared first and the shorter value wins a tie, so a value sorts
    // before any longer one that begins with it.
    int c = std::memcmp(a.data, b.data, std::min(a.length, b.length));
    if (c) return c < 0 ? -1 : 1;
    return Sign(int64_t(a.length) - b.length);
}

int32_t CMessageListData::CompareCells(int32_t rowA, int32_t rowB, int32_t column, int32_t mode) {
    // The top bit is not part of the column number: 0x80000008 is column 8. HashCell masks it in
    // the same way.
    column &= 0x7FFFFFFF;
    uint32_t flags = (deletedFirst ? kOrderDeletedFirst : 0u) | (foldersFirst ? kOrderFoldersFirst : 0u) |
                     (unreadFirst ? kOrderUnreadFirst : 0u);
    bool decided = true;
    int32_t c = CompareListItems(GetItem(rowA), GetItem(rowB), rowA, rowB, column, mode, flags, this, &decided);
    return decided ? c : BaseCompareCells(rowA, rowB, column);
}

// A cell that cannot be read hashes to 0, the same as the number 0. Text and bytes are reduced to
// a CRC, so equal hashes do not prove equal cells.
int64_t CMessageListData::BaseHashCell(int32_t row, int32_t column) {
    tCellData cell;
    if (GetCellData(row, column, &cell) != 0) return 0;
    if (cell.kind == kCellInteger || cell.kind == kCellDateTime) return cell.intValue;
    if (cell.kind == kCellText || cell.kind == kCellBytes) return CalcCRC32(cell.data, cell.length);
    return 0;
}

// Yields the value by which rows are grouped, from the same data that CompareListItems sorts by
// where the column has its own rule. -1 stands for a row without an item.
int64_t CMessageListData::HashCell(int32_t row, int32_t column) {
    const MLItem* item = GetItem(row);
    if (!item) return -1;
    column &= 0x7FFFFFFF;
    switch (column) {
    case 2:
        // The day number in the display zone, the same division by 86400 that CompareDates uses in
        // mode 1, so rows that tie there share a hash.
        return ZPConvertTime(ItemDate(item), storageZone, displayZone) / 86400;
    case 6:
        return static_cast<int64_t>(item->size);
    case 8:
        // Both halves of the thread ID fill the 64 bits; items without a thread all give 0.
        return static_cast<int64_t>(uint64_t(MLItem::GetThreadIDHigh(item)) << 32 | MLItem::GetThreadID(item));
    case 9:
        return GetStatusRank(item);
    case 27: {
        const uint8_t* v = nullptr;
        uint32_t n = 0;
        uint32_t crc = FieldStored(item, 8010, &v, &n) ? CalcCRC32(v, n) : CalcCRC32("", 0);
        // The rank occupies the upper 32 bits and the CRC of the name the lower, so rows of
        // different rank do not share a group even with the same name.
        return static_cast<int64_t>(uint64_t(int64_t(GetTypeRank(item))) << 32 | crc);
    }
    default:
        break;
    }
    CellColumnInfo col;
    if (column >= 1000 && column <= 0xFFFF && LookupColumn(column, &col)) {
        int32_t ck = CompareKindOfCell(col);
        if (ck == kCompareText) {
            const uint8_t* v = nullptr;
            uint32_t n = 0;
            // The CRC covers the stored form including the length byte; an absent field hashes as
            // no bytes at all.
            return FieldStored(item, uint16_t(column), &v, &n) ? CalcCRC32(v, n) : CalcCRC32("", 0);
        }
        if (ck == kCompareNumber || ck == kCompareDate) return MLItem::GetFieldLong(item, uint16_t(column));
    }
    return BaseHashCell(row, column);
}

// ---- calendar and contact listings ----
CCalendarMLData::CCalendarMLData(int32_t extraBytes, CSchema* schema, uint32_t storageZone, uint32_t displayZone,
                                 int32_t subtype)
    : CMessageListData(extraBytes, schema, storageZone, displayZone), subtype(subtype) {}

// Replaces the computed end and the formatted duration; other columns go to the general listing.
int32_t CCalendarMLData::GetCellData(int32_t row, int32_t column, tCellData* cell) {
    const MLItem* item = GetItem(row);
    if (!item || !cell) return kCellMissing;
    if (column == 18) {
        uint32_t start = static_cast<uint32_t>(MLItem::GetFieldLong(item, 1001));
        uint32_t duration = static_cast<uint32_t>(MLItem::GetFieldLong(item, 1002));
        uint32_t zone = static_cast<uint32_t>(MLItem::GetFieldLong(item, 8030));
        // An entry without its own zone is reckoned in the storage zone, and adding the duration
        // in that zone takes its clock changes into account.
        if (zone == 0) zone = storageZone;
        uint32_t end = ZPAdjustTime(start, duration, zone, true);
        // An end that is not after the start, or is all ones, is shown as 0. So is the end of an
        // entry without a start: start 0 and duration 3600 would otherwise give a date of 3600.
        if (start >= end || end == 0xFFFFFFFFu || (start == 0 && end < 315360000u)) end = 0;
        cell->SetDate(end);
        return 0;
    }
    if (column == 1002) {
        char buf[64];
        size_t n = ZPFormatDuration(MLItem::GetFieldLong(item, 1002), buf, 50, 0, kZPDurHours | kZPDurMinutes);
        cell->SetText(buf, n);
        return 0;
    }
    return CMessageListData::GetCellData(row, column, cell);
}

// Sets bit 0x40 on the rows that have an occurrence at the given time and clears it on the others.
// The result is 1 if some row changed and 0 if not, not a count.
int32_t CCalendarMLData::UpdateOccurrenceFlags(uint32_t time) {
    int32_t changed = 0;
    for (int32_t r = 0; r < RowCount(); r++) {
        MLItem* item = GetItem(r);
        if (!item) continue;
        CalendarEntryInfo info;
        MLItem::GetCalendarInfo(item, &info);
        uint32_t occurrence = 0;
        // The end is excluded, so time + 1 asks about this one second.
        bool occurs = EntryOccursIn(info, time, time + 1, storageZone, static_cast<uint8_t>(subtype), &occurrence);
        uint16_t before = item->flags;
        item->flags = static_cast<uint16_t>(occurs ? (before | 0x40) : (before & ~0x40));
        if (item->flags != before) changed = 1;
    }
    return changed;
}

CContactMLData::CContactMLData(int32_t extraBytes, CSchema* schema, uint32_t storageZone, uint32_t displayZone)
    : CMessageListData(extraBytes, schema, storageZone, displayZone) {}

CContactMLData::~CContactMLData() = default;

// The first byte of the type block gives the type and the second the subtype; only types 1 and 2
// lead to a special listing. The caller owns the result, which is null when the allocation fails.
CMessageListData* CreateMessageListData(const uint8_t* typeBlock, int32_t extraBytes, CSchema* schema,
                                        uint32_t storageZone, uint32_t displayZone) {
    // Without a type block both values are 0, which selects the general listing.
    uint8_t type = typeBlock ? typeBlock[0] : 0;
    uint8_t sub = typeBlock ? typeBlock[1] : 0;
    if (type == 1 || type == 2) {
        if (sub == 21 || sub == 22 || sub == 23 || sub == 28 || sub == 20)
            return new (std::nothrow) CCalendarMLData(extraBytes, schema, storageZone, displayZone, sub);
        if (sub == 7) return new (std::nothrow) CContactMLData(extraBytes, schema, storageZone, displayZone);
    }
    return new (std::nothrow) CMessageListData(extraBytes, schema, storageZone, displayZone);
}

int32_t CountUnreadItems(CMessageListData* listData) { return CountUnreadRows(listData); }

bool RowEqualsItem(CMessageListData* listData, int32_t row, const MLItem* item) {
    // A null argument or a row without an item makes the result false, before Compare is reached.
    const MLItem* own = listData && item ? listData->GetItem(row) : nullptr;
    return own && MLItem::Compare(own, item) == 0;
}
