// The index operations that change one list item, one row each: the flag tests they make on the
// item's status word and the core-server call that carries them out.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "index_ops.h"

namespace {

uint16_t Status(const IndexCall& c) { return MLItem::GetStatus(c.item); }

// A number argument: -1 asks for 0; 0 toggles, to the value the item's state asks for.
int32_t ToggleValue(int32_t n, bool toggledOn) {
    if (n == -1) return 0;
    if (n == 0) return toggledOn ? 1 : 0;
    return n;
}

ZPErr SendRow(IndexCall& c) {
    uint16_t st = Status(c);
    if ((st & 0x0008) && (st & 0x4000) && !(st & 0x0020)) return c.store.SendItem(c.s, c.objID, c.index);
    return 0;
}

ZPErr WatchRow(IndexCall& c) { return c.store.Watch(c.s, c.objID, c.index, c.first); }

ZPErr UndeleteRow(IndexCall& c) { return c.store.Undelete(c.s, c.index); }

ZPErr DeleteRow(IndexCall& c) { return c.store.Delete(c.s, c.index); }

ZPErr UnreadRow(IndexCall& c) {
    uint16_t st = Status(c);
    int32_t n = ToggleValue(c.first, !(st & 0x0080));
    if (st & 0x0008) return 0;  // an outgoing item has no read mark
    return c.store.Unread(c.s, c.objID, c.index, n);
}

ZPErr UnsendRow(IndexCall& c) {
    c.showItem = true;
    uint16_t st = Status(c);
    if (!(st & 0x0008) || !(st & 0x0020)) return 0;
    return c.store.Unsend(c.s, c.objID, c.index, MLItem::GetMessageID(c.item), MLItem::GetMessageIDHigh(c.item));
}

ZPErr ApproveRow(IndexCall& c) {
    int32_t n = ToggleValue(c.first, (Status(c) & 0x0002) != 0);
    return c.store.Approve(c.s, c.objID, c.index, n);
}

ZPErr SetNumberField(IndexCall& c, int16_t fieldID, int32_t value) {
    return c.store.SetListField(c.s, c.s.CoreCurrentObjID(), c.index, fieldID, 14, &value, sizeof value);
}

// A calendar entry with a completion mark (field 1011) has it set or cleared (field 1012).
ZPErr CompleteRow(IndexCall& c) {
    if (!c.store.CalendarOpen(c.s) || MLItem::GetFieldLong(c.item, 1011) == 0) return kStatusNotSupported;
    return SetNumberField(c, 1012, MLItem::GetFieldLong(c.item, 1012) == 1 ? 0 : 1);
}

// A name with a '/' could not be reached by its path again: it is refused.
ZPErr NewNameRow(IndexCall& c) {
    if (!c.value) return 0;
    if (strchr(c.value, '/')) return kStatusForbidden;
    return c.store.SetName(c.s, c.value, c.index);
}

ZPErr NewSubjectRow(IndexCall& c) { return c.value ? c.store.SetSubject(c.s, c.value, c.index) : 0; }

ZPErr NewIconRow(IndexCall& c) { return c.first ? SetNumberField(c, 5, c.first) : 0; }

// "x,y": two decimal numbers with one character between them, the second ending the value. The
// position is stored as y and then x, each a 16-bit number in little-endian order.
ZPErr NewLocationRow(IndexCall& c) {
    const char* p = c.value;
    if (!p || !(*p == '-' || *p == '+' || (*p >= '0' && *p <= '9'))) return 0;
    char* end = nullptr;
    long x = strtol(p, &end, 10);
    if (end == p || !*end) return 0;
    const char* q = end + 1;
    if (!(*q == '-' || *q == '+' || (*q >= '0' && *q <= '9'))) return 0;
    long y = strtol(q, &end, 10);
    if (end == q || *end) return 0;
    uint8_t bytes[4] = {uint8_t(y), uint8_t(uint16_t(y) >> 8), uint8_t(x), uint8_t(uint16_t(x) >> 8)};
    return c.store.SetListField(c.s, c.s.CoreCurrentObjID(), c.index, 4, 122, bytes, sizeof bytes);
}

ZPErr NotSupportedRow(IndexCall&) { return kStatusNotSupported; }

const IndexOperationRow kRows[] = {
    {0x00057A24, "SEND", SendRow, kPageOperationFailed, false},
    {0x005B6878, "WATCH", WatchRow, kPageOperationFailed, false},
    {0x028A0F25, "UNDELETE", UndeleteRow, kPageUndeleteFailed, true},
    {0x048A0A85, "DELETE", DeleteRow, kPageDeleteFailed, false},
    {0x05A36954, "UNREAD", UnreadRow, kPageOperationFailed, false},
    {0x05A37A24, "UNSEND", UnsendRow, kPageUnsendFailed, false},
    {0x065574E5, "APPROVE", ApproveRow, kPageOperationFailed, false},
    {0x04250E05, "COMPLETE", CompleteRow, kPageOperationFailed, false},
    {0x02AC2645, "NEWNAME", NewNameRow, kPageOperationFailed, false},
    {0x0893C344, "NEWSUBJECT", NewSubjectRow, kPageOperationFailed, false},
    {0x02ABD86E, "NEWICON", NewIconRow, kPageOperationFailed, false},
    {0x0324222E, "NEWLOCATION", NewLocationRow, kPageOperationFailed, false},
    {0x02AB86D5, "NEWDATE", NotSupportedRow, kPageOperationFailed, false},
    {0x02AC8E45, "NEWTIME", NotSupportedRow, kPageOperationFailed, false},
    {0x0A37A5D3, "RUNRULES", RunRulesOnItem, kPageOperationFailed, false},
    {0x06D48032, nullptr, ReorderIndexItem, kPageOperationFailed, false},
};

}  // namespace

const IndexOperationRow* FindIndexOperation(uint32_t code) {
    for (const IndexOperationRow& r : kRows)
        if (r.code == code) return &r;
    return nullptr;
}

void ReadIndexNumbers(const char* value, int32_t* first, int32_t* second) {
    *first = *second = 0;
    if (!value) return;
    char* end = nullptr;
    long a = strtol(value, &end, 10);
    if (end == value) return;
    *first = int32_t(a);
    if (!*end) return;
    const char* p = end + 1;
    long b = strtol(p, &end, 10);
    if (end != p) *second = int32_t(b);
}

bool IsTrailingOpSegment(const char* segment, int32_t urlSpaceVersion) {
    static const char* const kNames[] = {"FormSave", "FormPost", "Attach", "FileOp",    "FormEdit",
                                         "Send",     "FormNew",  "Reply",  "Forward",   "Directory",
                                         "Lookup",   "WhosOnline", "History"};
    if (!segment) return false;
    bool prefixed = segment[0] == '_' && segment[1] == '_';
    if (!prefixed && urlSpaceVersion != 1) return false;
    const char* name = prefixed ? segment + 2 : segment;
    for (const char* n : kNames)
        if (strcasecmp(name, n) == 0) return true;
    return !prefixed && strcasecmp(name, "Who'sOnline") == 0;
}
