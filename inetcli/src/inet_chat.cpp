// Conference data of a CHAT object: forms data collected piece by piece until complete, then read
// as a field data block and turned into numbered lines; member events (typing, away, left, texts)
// change the member rows and add lines of their own.
#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "inetcli/field_data.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"

#include <ctime>

// The server clock of the object's connection (the local clock without one).
static uint32_t LineClock(CInetObject* o) {
    auto* conn = dynamic_cast<CICMGConnObject*>(o->fConn);
    return conn ? conn->GetServerClock() : ZPGetCachedDateTime();
}

// ---- forms data pieces -------------------------------------------------------------------------------

CChatFormsDataList::Entry* CChatFormsDataList::Find(int16_t key) {
    // The pointer leads into the vector and holds only until an entry is added or removed.
    for (auto& e : fEntries)
        if (e.key == key) return &e;
    return nullptr;
}

// The word at offset 8 holds the length of the piece in its low 15 bits and the mark of the last
// piece in its top bit; the data starts at offset 10. 0x0005 means five bytes with more to come,
// 0x8005 five bytes that complete the entry. The record must really hold 10 + n bytes, as nothing
// here can check that.
ZPErr CChatFormsDataList::AppendForms(int16_t key, const uint8_t* record, int32_t* complete) {
    if (!record || !complete) return 1007;
    uint16_t word = ZPLoad16(record + 8);
    uint32_t n = word & 0x7FFF;
    try {
        Entry* e = Find(key);
        if (!e) {
            fEntries.push_back({key, 0, {}});
            e = &fEntries.back();
        }
        e->data.insert(e->data.end(), record + 10, record + 10 + n);
        e->complete = (word & 0x8000) ? 1 : 0;
        *complete = e->complete;
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

// Hands the collected bytes over by swapping, without a copy, and removes the entry, so the next
// piece with this key starts a new collection. An entry still waiting for its last piece is left
// alone.
bool CChatFormsDataList::TakeForms(int16_t key, std::vector<uint8_t>* out) {
    for (size_t i = 0; i < fEntries.size(); i++) {
        if (fEntries[i].key != key || fEntries[i].complete != 1) continue;
        out->swap(fEntries[i].data);
        fEntries.erase(fEntries.begin() + static_cast<ptrdiff_t>(i));
        return true;
    }
    return false;
}

// Unlike TakeForms this leaves the entry in the list. The pointer stays good only until the list
// or that entry changes.
const std::vector<uint8_t>* CChatFormsDataList::PeekForms(int16_t key) const {
    for (auto& e : fEntries)
        if (e.key == key && e.complete == 1) return &e.data;
    return nullptr;
}

// Keys follow the member rows, so when a row goes the higher keys must move down with it: removing
// 3 from the keys 2, 3 and 5 leaves 2 and 4. The renumbering also happens when the key itself had
// no entry.
void CChatFormsDataList::RemoveForms(int16_t key, bool renumber) {
    for (size_t i = 0; i < fEntries.size(); i++)
        if (fEntries[i].key == key) {
            fEntries.erase(fEntries.begin() + static_cast<ptrdiff_t>(i));
            break;
        }
    if (renumber)
        for (auto& e : fEntries)
            if (e.key > key) e.key--;
}

// ---- lines -------------------------------------------------------------------------------------------

namespace {

// Separates the fields that make up a line from those of the conference. HandleChatFormsData uses
// it both to find the first line and to sort out values inside one.
bool IsLineField(int16_t id) { return (id >= 8046 && id <= 8049) || id == 8052 || id == 8053; }

// Holds its own copy of the bytes, so the values outlive the handle and block they were read from.
struct Value {
    int16_t id;
    int32_t index;
    int16_t type;
    std::vector<uint8_t> bytes;
};

// Types 7 and 14 are read as 2-byte and 4-byte integers in the machine's byte order, by memcpy
// because the bytes need not be aligned. Other types and values that are too short give 0, which
// callers cannot tell from a real 0.
int32_t NumberOf(const Value& v) {
    if (v.type == 7 && v.bytes.size() >= 2) {
        int16_t s;
        memcpy(&s, v.bytes.data(), 2);
        return s;
    }
    if (v.type == 14 && v.bytes.size() >= 4) {
        int32_t l;
        memcpy(&l, v.bytes.data(), 4);
        return l;
    }
    return 0;
}

// Returns the first match in row order, as a pointer into the store. The match functions are plain
// function pointers and cannot capture, so the value to compare travels as key; signed indexes are
// cast to uint32_t and back.
MLItem* FindMember(CRecordDataStore* store, bool (*match)(const MLItem*, uint32_t), uint32_t key) {
    if (!store) return nullptr;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        MLItem* m = store->GetItem(r);
        if (m && match(m, key)) return m;
    }
    return nullptr;
}

}  // namespace

// The member's name in the connection's code page (at most 255 bytes), as a plain string.
static std::string MemberName(CInetObject* o, const MLItem* member) {
    std::string name(reinterpret_cast<const char*>(member->name + 1), member->name[0]);
    auto* conn = dynamic_cast<CICMGConnObject*>(o->fConn);
    uint16_t from = o->fOwnItem.codePage, to = conn ? conn->GetLoginCharset() : from;
    if (from == to || name.empty()) return name;
    char buffer[256];
    // Goes in as the room in the buffer, 255 bytes, and is read afterwards as the length of the
    // result, bounded once more before the string is built.
    uint64_t length = sizeof buffer - 1;
    CharsetConvert(name.data(), name.size(), &from, buffer, &length, &to, kLineEndNone, 0, kNormNone);
    return std::string(buffer, size_t(std::min<uint64_t>(length, sizeof buffer - 1)));
}

// Late values go through HandleLateFieldData and the others through StoreFieldValue; both get the
// number as type 14, four bytes in the machine's order.
static void AddNumber(CInetObject* o, FieldList* target, bool late, int16_t id, int32_t index, int32_t value) {
    if (late) o->HandleLateFieldData(id, index, 14, reinterpret_cast<const uint8_t*>(&value), 4);
    else o->StoreFieldValue(id, index, 14, reinterpret_cast<const uint8_t*>(&value), 4, 0);
    (void)target;
}

static void AddText(CInetObject* o, bool late, int16_t id, int32_t index, const std::string& text) {
    // Texts go in as length-prefixed strings (cut at 255 bytes).
    uint8_t p[256];
    p[0] = uint8_t(std::min<size_t>(text.size(), 255));
    memcpy(p + 1, text.data(), p[0]);
    // The length byte is part of the stored value, hence the one added: "abc" is stored as four
    // bytes.
    if (late) o->HandleLateFieldData(id, index, 0, p, uint32_t(p[0]) + 1u);
    else o->StoreFieldValue(id, index, 0, p, uint32_t(p[0]) + 1u, 0);
}

// Collects one piece per call and does nothing more until the entry is complete. Then the block is
// decoded into values, the values are grouped into lines by their index, and each line is given a
// time, a sender and a name.
void CInetObject::HandleChatFormsData(const uint8_t* record) {
    ZPErr r = 0;
    if (!ChatForms) ChatForms.reset(new (std::nothrow) CChatFormsDataList);
    uint16_t kind = ZPLoad16(record + 2);
    bool late = kind == 41;
    FieldList* target = late ? &LateFields : &Fields;
    // Late data names its member's row at offset 4, and other data uses -1. The key is one higher,
    // so the conference itself has key 0 and the member in row 0 has key 1; HandleMemberEvent
    // relies on the same shift.
    int32_t base = late ? int16_t(ZPLoad16(record + 4)) : -1;
    int16_t key = static_cast<int16_t>(base + 1);
    std::vector<uint8_t> data;
    std::vector<Value> values;
    if (!ChatForms) {
        r = 1002;
    } else {
        int32_t complete = 0;
        r = ChatForms->AppendForms(key, record, &complete);
        // More pieces are to come: no field, member or state has been touched yet.
        if (r == 0 && !complete) return;
        if (r == 0 && !ChatForms->TakeForms(key, &data)) r = 1007;
    }
    if (r == 0) {
        ZPHandle h = 0;
        if (ZPPtrToHandle(data.data(), &h, data.size()) != 0) r = 1002;
        FieldDataBlock block;
        FieldDataBlockInit(&block);
        if (r == 0) {
            FieldDataBlockAttach(&block, &h);
            for (;;) {
                Value v{};
                uint32_t length = 0;
                const uint8_t* p = ReadFieldDataRecord(&block, &v.id, &v.index, &v.type, &length);
                if (!p) break;
                v.bytes.assign(p, p + length);
                values.push_back(std::move(v));
            }
            // The error does not stop the work. Values read before it still become lines, and r
            // reaches State only at the very end.
            if (block.readError) r = 1002;  // the rest of a malformed block is dropped
        }
        if (h) ZPDisposeHandle(h);
        FieldDataBlockDispose(&block);
    }

    size_t i = 0;
    // Leading values outside the line fields belong to the conference.
    for (; i < values.size() && !IsLineField(values[i].id); i++)
        StoreFieldValue(values[i].id, values[i].index, values[i].type, values[i].bytes.data(),
                        uint32_t(values[i].bytes.size()), 0);
    while (i < values.size()) {
        int32_t lineIndex = values[i].index;
        // The line's number is asked for by field 8052, and each line stores an 8052 value below
        // before the next one asks.
        int32_t n = NextFieldIndex(target, 8052);
        AddNumber(this, target, late, 8048, n, int32_t(LineClock(this)));
        uint32_t memberID = 0;
        MLItem* member = nullptr;
        int32_t lineKind = 0;
        for (; i < values.size() && values[i].index == lineIndex; i++) {
            Value& v = values[i];
            // Values of the conference may also stand between those of a line. They keep their own
            // index and go to the ordinary fields, even when the line itself is late.
            if (!IsLineField(v.id)) {
                StoreFieldValue(v.id, v.index, v.type, v.bytes.data(), uint32_t(v.bytes.size()), 0);
                continue;
            }
            int16_t id = v.id;
            // The order of the values matters: the id (8049) must come before the name (8053),
            // since a name is used to make a member only when an id is known and no row matched
            // it. An id of 0 counts as none.
            if (id == 8049 && !member) {
                memberID = uint32_t(NumberOf(v));
                if (memberID)
                    member = FindMember(fListData, [](const MLItem* m, uint32_t uid) {
                        return (m->ObjType == 23 || m->ObjType == 11) && m->UID == uid;
                    }, memberID);
            } else if (id == 8053 && v.type == 0 && memberID && !member && !v.bytes.empty()) {
                member = CreateChatMember(memberID, v.bytes.data(), v.bytes.size());
            } else if (id == 8052) {
                // An 8052 value that is not a number is stored as 8047 instead, and the line gets
                // the kind -1.
                if (v.type == 7 || v.type == 14) {
                    lineKind = NumberOf(v);
                } else {
                    id = 8047;
                    lineKind = -1;
                }
            }
            bool lastOfBlock = i + 1 == values.size();
            if (late) HandleLateFieldData(id, n, v.type, v.bytes.data(), uint32_t(v.bytes.size()));
            else StoreFieldValue(id, n, v.type, v.bytes.data(), uint32_t(v.bytes.size()), lastOfBlock ? 1 : 0);
        }
        // Stored for each line after its values, so a line that brought no 8052 value of its own
        // has kind 0.
        AddNumber(this, target, late, 8052, n, lineKind);
        // No sender was found by id, so the row named in the record is tried. A row that has a UID
        // supplies the line's 8049 value; a row without one takes over the id that came with the
        // line.
        if (!member && fListData) {
            MLItem* row = FindMember(fListData, [](const MLItem* m, uint32_t index) {
                return m->ObjType == 23 && m->Index == int32_t(index);
            }, uint32_t(base));
            if (row && row->UID) {
                AddNumber(this, target, late, 8049, n, int32_t(row->UID));
                member = row;
            } else if (row && memberID) {
                row->UID = memberID;
                member = row;
            }
        }
        if (member) {
            // A line from a member puts its icon and its 8052 status back to 0. Status bit 0x8
            // marks the session's own member, whose state is repeated on the conference's own
            // item.
            member->icon = 0;
            MLItem::SetFieldLong(member, 8052, 0);
            if (MLItem::GetStatus(member) & 0x8) {
                fOwnItem.icon = member->icon;
                MLItem::SetFieldLong(&fOwnItem, 8052, 0);
                if (late) AddNumber(this, target, late, 102, n, 1);
            }
            AddText(this, late, 100, n, MemberName(this, member));
        } else {
            AddText(this, late, 100, n, "<??\?>");
            AddNumber(this, target, late, 8049, n, 0);
        }
    }
    // Set last, so a malformed block ends in the error state with its readable lines already
    // stored. State.extra is kept.
    if (r) State = {kObjError, r, State.extra};
}

// A member made from forms data: type 11 with the given id and name; its row is that of an
// earlier type-11 member with the same id, else one past the last.
MLItem* CInetObject::CreateChatMember(uint32_t memberID, const uint8_t* pstring, size_t length) {
    CMessageListData* store = NeedListData(10);
    if (!store) return nullptr;
    // lastRow covers rows of all types, lastIndex only those of type 11. With type 23 in rows 0
    // and 1 and a type 11 member of Index 0 in row 2, a new member gets Index 1 and row 3.
    int32_t sameRow = -1, lastIndex = -1, lastRow = -1;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        MLItem* m = store->GetItem(r);
        if (!m) continue;
        lastRow = r;
        if (m->ObjType != 11) continue;
        lastIndex = std::max(lastIndex, m->Index);
        if (m->UID == memberID && sameRow < 0) sameRow = r;
    }
    MLItem item;
    auto* conn = dynamic_cast<CICMGConnObject*>(fConn);
    item.codePage = conn ? conn->GetLoginCharset() : fOwnItem.codePage;
    item.ObjID = ObjID;
    item.ObjType = 11;
    item.typeBlock[0] = 11;
    item.icon = 9201;
    item.UID = memberID;
    // The length byte is not taken at its word: if it says 20 and six bytes came, the name gets
    // five. The length must be at least 1, or the subtraction would wrap; the caller passes no
    // empty value.
    size_t n = std::min<size_t>({size_t(pstring[0]), length - 1, 255});
    item.name[0] = uint8_t(n);
    memcpy(item.name + 1, pstring + 1, n);
    int32_t row;
    if (sameRow >= 0) {
        // A member that is already there is overwritten in its row and keeps its Index.
        item.Index = store->GetItem(sameRow)->Index;
        row = sameRow;
    } else {
        item.Index = lastIndex + 1;
        row = lastRow + 1;
    }
    if (store->SetItem(row, &item) != 0) return nullptr;
    return store->GetItem(row);
}

// The event code is at offset 8, the member's row at 10 and a length-prefixed text at 12; codes 8
// and 9 have a 32-bit number at 12 instead. Some codes change only the member's state, while the
// rest also add a late line.
void CInetObject::HandleMemberEvent(const uint8_t* record) {
    uint16_t code = ZPLoad16(record + 8);
    int16_t row = int16_t(ZPLoad16(record + 10));
    const uint8_t* text = record + 12;
    // This event belongs to no member. Its text is stored as field 100, where other lines have a
    // member's name, the line's own text stays empty, and the object becomes ready.
    if (code == 13) {
        int32_t n = NextFieldIndex(&LateFields, 8052);
        AddNumber(this, &LateFields, true, 8052, n, 13);
        HandleLateFieldData(100, n, 0, text, uint32_t(text[0]) + 1u);
        AddNumber(this, &LateFields, true, 8048, n, int32_t(LineClock(this)));
        AddText(this, true, 8047, n, "");
        DataSeen = true;
        CompleteFields();
        TellListenersFill();
        State.state = kObjReady;
        return;
    }
    MLItem* member = nullptr;
    // Codes 8 and 9 name the member by the number in its SubType; the others name it by its Index.
    if (code == 8 || code == 9) {
        member = FindMember(fListData, [](const MLItem* m, uint32_t number) {
            return m->ObjType == 23 && m->SubType == number;
        }, ZPLoad32(record + 12));
    } else {
        member = FindMember(fListData, [](const MLItem* m, uint32_t index) {
            return m->ObjType == 23 && m->Index == int32_t(index);
        }, uint32_t(int32_t(row)));
    }
    if (!member) {
        Log(5, "CInetObject::HandleMemberEvent: event %u for an unknown member (row %d) dropped", code, row);
        return;
    }
    // Changes to the session's own member are mirrored on the conference's own item, so both
    // helpers below write twice.
    bool own = (MLItem::GetStatus(member) & 0x8) != 0;
    auto set = [&](uint16_t icon, int32_t status) {
        member->icon = icon;
        MLItem::SetFieldLong(member, 8052, status);
        if (own) {
            fOwnItem.icon = icon;
            MLItem::SetFieldLong(&fOwnItem, 8052, status);
        }
    };
    // Changes only status bit 0x2 and field 8052; the member's icon stays. A status of 0x9 becomes
    // 0xB when switched on and 0x9 again when switched off.
    auto typing = [&](bool on, int32_t status) {
        uint16_t s = MLItem::GetStatus(member);
        MLItem::SetStatus(member, uint16_t(on ? s | 0x2 : s & ~0x2));
        MLItem::SetFieldLong(member, 8052, status);
        if (own) {
            fOwnItem.icon = member->icon;
            uint16_t o = MLItem::GetStatus(&fOwnItem);
            MLItem::SetStatus(&fOwnItem, uint16_t(on ? o | 0x2 : o & ~0x2));
            MLItem::SetFieldLong(&fOwnItem, 8052, status);
        }
    };
    // Codes 4 to 9 end here without adding a line. All others fall through to the line below.
    switch (code) {
    case 4: set(9803, 4); return;
    case 5: set(0, 0); return;
    case 6: set(9804, 6); return;
    case 7: set(9800, 7); return;
    case 8: typing(false, 8); return;
    case 9: typing(true, 0); return;
    default: break;
    }
    set(0, 0);
    int32_t n = NextFieldIndex(&LateFields, 8052);
    AddNumber(this, &LateFields, true, 8052, n, code);
    AddText(this, true, 100, n, MemberName(this, member));
    AddNumber(this, &LateFields, true, 8049, n, int32_t(member->UID));
    if (own) AddNumber(this, &LateFields, true, 102, n, 1);
    AddNumber(this, &LateFields, true, 8048, n, int32_t(LineClock(this)));
    // The text goes in as it came, its length byte included, without the cut that AddText makes.
    HandleLateFieldData(8047, n, 0, text, uint32_t(text[0]) + 1u);
    // Must stay last: the line above still reads the member's name, UID and status from the row
    // that is removed here.
    if (code == 2) {
        // The member has left: its forms entry and its row go; the rows above move down.
        if (ChatForms) ChatForms->RemoveForms(static_cast<int16_t>(row + 1), true);
        for (int32_t r = 0; r < fListData->RowCount(); r++) {
            MLItem* m = fListData->GetItem(r);
            if (m && m->ObjType == 23 && m->Index == row) {
                // The loop ends right after the removal, as the row count and numbers it runs on
                // have changed. The row + 1 above is the forms key of this member.
                fListData->RemoveRow(r);
                fListData->Compact();
                break;
            }
        }
    }
}
