// CInetObject: object-data records (data streams, file information, the end of a fill, single
// field values) and field data (values, late values, layouts, schema columns, completion).
#include <cstring>

#include "data/view_columns.h"
#include "data/object_types.h"
#include "inet_internal.h"
#include "inetcli/inet_client.h"

using namespace inetcli;

namespace {

// Largest payload behind the 10-byte head of an object-data record.
constexpr uint32_t kMaxPayload = kMGPMaxBody - 10;

// Holds at the maximum instead of wrapping, so that two huge fork sizes cannot add up to a small
// total that slips under the streaming threshold.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A layout value: count and entries, with the count lowered to what the bytes hold. False when
// the value is not well formed (shorter than 2 bytes, or not 2 more than a multiple of 4).
bool LayoutEntries(const uint8_t* v, uint64_t length, uint32_t* count) {
    if (!v || length < 2 || (length - 2) % 4 != 0) return false;
    uint32_t n = ZPGetBE16(v);
    // A count of 5 in a value of 10 bytes is lowered to 2, because (10 - 2) / 4 entries are
    // present. Callers can then walk count entries without running past the value.
    uint64_t fits = (length - 2) / 4;
    *count = n > fits ? uint32_t(fits) : n;
    return true;
}

// Keeps the last occurrence of each field id, at its place.
void DedupeLayout(std::vector<uint8_t>* block) {
    // The block has to hold 2 + 4 * count bytes, since the count is used as it stands. Field ids
    // 5, 7, 5 come out as 7, 5, which lets entries appended by MergeLayout win over older ones.
    uint32_t count = ZPGetBE16(block->data());
    std::vector<uint8_t> out(2, 0);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = block->data() + 2 + 4 * i;
        bool later = false;
        for (uint32_t j = i + 1; j < count && !later; j++) later = ZPGetBE16(block->data() + 2 + 4 * j) == ZPGetBE16(e);
        if (!later) out.insert(out.end(), e, e + 4);
    }
    ZPPutBE16(out.data(), uint16_t((out.size() - 2) / 4));
    block->swap(out);
}

// The kind's default view column list as a byte block; false when the kind has none.
bool DefaultViewList(uint16_t objType, uint8_t subType, std::vector<uint8_t>* out) {
    const uint8_t kind[2] = {static_cast<uint8_t>(objType), subType};
    int32_t size = 0;
    uint8_t* block = GetDefaultViewColumns(kind, &size);
    if (!block) return false;
    bool ok = size >= 2;
    if (ok) out->assign(block, block + size);
    // The block is ours to dispose of, whether or not it was long enough to hold a count.
    ZPDisposePtr(block);
    return ok;
}

// The memory is zeroed before ClearFieldValue sees it, so that call finds a null data pointer
// rather than whatever was on the stack.
FieldValue Cleared() {
    FieldValue v;
    memset(&v, 0, sizeof v);
    ClearFieldValue(&v);
    return v;
}

// Makes v a text with a number: the n text bytes (copied into a block of their own) and the
// number. False, v unchanged, when the block cannot be had.
bool MakeTextWithNumber(FieldValue* v, const uint8_t* text, uint64_t n, int32_t number) {
    // The new block is filled before the old one goes, because text may point into v's own data:
    // FileTextOrNumber passes the existing value's text when a number joins it. An empty text
    // leaves data null.
    uint8_t* block = nullptr;
    if (n) {
        block = static_cast<uint8_t*>(ZPNewPtr(n));
        if (!block) return false;
        memcpy(block, text, n);
    }
    if (v->data) ZPDisposePtr(v->data);
    v->data = block;
    v->dataLength = n;
    v->type = 80;
    memset(v->inlineArea, 0, sizeof v->inlineArea);
    // The number sits in the first four bytes of the inline area; FileTextOrNumber later
    // overwrites it there without touching the text.
    memcpy(v->inlineArea, &number, 4);
    return true;
}

// Files a text or number value into list by the text-with-number rules. true when handled here;
// false for other types. A failed allocation drops the value.
bool FileTextOrNumber(FieldList* list, int16_t id, int32_t index, int16_t type, const uint8_t* value, uint32_t length,
                      FieldValue* scratch, bool* filled) {
    // The result and *filled answer different questions. True with *filled set means scratch holds
    // a value the caller must add; true without it means that the existing value was updated in
    // place or the new one was dropped.
    FieldValue* existing = FindFieldValue(list, id, index);
    *filled = false;
    switch (type) {
    case 0:
    case 80:
    case 100: {
        const uint8_t* text = value;
        uint64_t n = length;
        // An existing number does not give way to a text: the two are joined into one value of
        // type 80.
        bool numberTarget = existing && (existing->type == 7 || existing->type == 14);
        if (type == 0 && length > 0 && (numberTarget || (existing && existing->type == 80) || length < 42)) {
            // A length-prefixed string: the characters behind the length byte, never past the value.
            n = std::min<uint64_t>(value[0], length - 1);
            text = value + 1;
        }
        if (numberTarget || (existing && existing->type == 80)) {
            // The old number is read while the arguments are prepared, before MakeTextWithNumber
            // overwrites the inline area.
            MakeTextWithNumber(existing, text, n, GetFieldValueNumber(existing, false));
            return true;
        }
        if (type == 0 && length >= 42) {
            // The whole length-prefixed string, length byte included, in a block of its own.
            if (!SetFieldValueData(scratch, value, length, 0, id, index)) return true;
        } else if (type == 80 || n >= 42) {
            // Type 80 goes this way whatever its length, so that it keeps its type; other texts do
            // so from 42 bytes on, filed as type 100.
            if (!SetFieldValueData(scratch, text, n, type == 80 ? 80 : 100, id, index)) return true;
        } else {
            SetFieldValueString(scratch, text, n, id, index);
        }
        *filled = true;
        return true;
    }
    case 6:
    case 7:
    case 14: {
        int32_t number = 0;
        // Type 14 needs four bytes. With just two or three, or for types 6 and 7, the first two
        // bytes are taken as a signed 16-bit number; anything shorter counts as 0.
        if (type == 14 && length >= 4) memcpy(&number, value, 4);
        else if (length >= 2) {
            int16_t s;
            memcpy(&s, value, 2);
            number = s;
        }
        if (existing && existing->type == 80) {
            memcpy(existing->inlineArea, &number, 4);
            return true;
        }
        // The mirror of the text case: a number arriving for a plain text turns it into a text
        // with a number, and the characters are kept.
        if (existing && (existing->type == 0 || existing->type == 100)) {
            uint64_t n = 0;
            const uint8_t* text = GetFieldValueData(existing, &n);
            MakeTextWithNumber(existing, text, n, number);
            return true;
        }
        if (type == 14) SetFieldValueLong(scratch, number, id, index);
        else SetFieldValueShort(scratch, int16_t(number), id, index);
        *filled = true;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// ---- object data -----------------------------------------------------------------------------------

void CInetObject::HandleObjData(uint8_t* record) {
    // Handlers below can close the object or call listeners, so it is held until the end. The
    // cases leave by break, not return, because the hold and TransientHolds are taken back after
    // the switch.
    AddRef();
    TransientHolds++;
    // The record head carries the object ID at 0, the kind at 2, the index at 4 and the payload
    // length at 8, with the payload of a data record from 10.
    uint16_t kind = static_cast<uint16_t>(int16_t(ZPLoad16(record + 2)));
    int16_t index = int16_t(ZPLoad16(record + 4));
    Log(6, "CInetObject::HandleObjData: ObjID=%d; ObjDataType=%d; Index: %d", int16_t(ZPLoad16(record)), kind, index);
    // The top bit is not part of the length, so a length field of 0x8010 means 16 bytes.
    uint32_t n = static_cast<uint16_t>(int16_t(ZPLoad16(record + 8))) & 0x7FFF;
    // Cleared for a record that is dropped, or that HandleOwnListInfo answers with 0, so that the
    // change stamp and count do not move for it.
    bool stamp = true;
    switch (kind) {
    case 3:
        CMGServObject::HandleObjData(record);
        // Applied after the base handler, so that the object's own code page has the last word on
        // the item's charset.
        if (fObjCodePage != 0) MLItem::SetCharset(&fOwnItem, fObjCodePage, true);
        break;
    case 4: case 5: case 14: case 19: case 23: case 29: case 30: case 34:
        DataSeen = true;
        CMGServObject::HandleObjData(record);
        break;
    case kDataBody: case kDataDataFork: case kDataStyle: case kDataDocEdit: case kDataAltBody:
        // HandleDataKind copies n bytes from the record as they stand, so the length has to be
        // checked before the call.
        if (n > kMaxPayload) {
            Log(1, "CInetObject::HandleObjData: data record of %u bytes runs past the message; dropped", n);
            stamp = false;
            break;
        }
        HandleDataKind(record, kind, n);
        break;
    case 9: {
        FieldValue v = Cleared();
        SetFieldValuePString(&v, record + 8, 7, 0);
        AddFieldValue(&Fields, &v);
        ClearFieldValue(&v);
        // The name is a length byte and its characters; the extra 1 copies the length byte too.
        memcpy(fOwnItem.name, record + 8, size_t(record[8]) + 1);
        DataSeen = true;
        break;
    }
    case 11: case 33: case 55: case 56:
        if (fObjType == kObjTypeUserList) State.state = kObjFilling;
        [[fallthrough]];
    case 10:
        // The columns and view lists should be settled before rows arrive. A directory list that
        // has no list data yet is the exception and waits.
        if (!(fObjType == kObjTypeDirList && !fListData)) CompleteFields();
        if (fObjType == kObjTypeDirList && ReqData.cls == 59 && (kind == 10 || kind == 55) && index == 0 &&
            State.state == kObjReady) {
            // A new answer to the query: the old rows go before the new ones arrive.
            ResetListSections();
            // Back to Filling, so that another record with index 0 in the same answer does not
            // throw away the rows just received.
            State.state = kObjFilling;
        }
        DataSeen = true;
        CMGServObject::HandleObjData(record);
        break;
    case 20: case 41:
        if (fObjType != kObjTypeChat) CMGServObject::HandleObjData(record);
        else HandleChatFormsData(record);
        break;
    case 22:
        if (fObjType == kObjTypeChat)
            HandleMemberEvent(record);
        else CMGServObject::HandleObjData(record);
        break;
    case 21:
        // A history record: the entry at its row of the listing (no notification).
        CompleteFields();
        // CopyItem returns 0 when the row exists, and the record is then laid over the stored
        // item; otherwise a new item is started. A record that cannot be decoded leaves the
        // listing alone.
        if (CRecordDataStore* store = ListingStore(); store && index >= 0) {
            MLItem item;
            bool present = store->CopyItem(index, &item) == 0;
            if (MLItem::InitFromHistoryRecord(&item, record, kMGPRecvRecord, fObjCodePage, !present, fNameConversion))
                store->SetItem(index, &item);
        }
        break;
    case 24:
        CMGServObject::HandleObjData(record);
        EndOfFill();
        break;
    case 25: {
        FieldValue v = Cleared();
        SetFieldValuePString(&v, record + 8, 100, 0);
        AddFieldValue(&Fields, &v);
        SetFieldValuePString(&v, record + 32, 8047, 0);
        AddFieldValue(&Fields, &v);
        ClearFieldValue(&v);
        DataSeen = true;
        // This one record is the whole content, so the object is completed here without waiting
        // for an end-of-fill record. Both fields are filed first, so that completion and the
        // listeners find them.
        CompleteFields();
        TellListenersComplete();
        State.state = kObjReady;
        break;
    }
    case 43:
        HandleFileInfo(record);
        break;
    case 1900: case 8000: case 8085: {
        if (GetFieldCount(&Fields) > 0) RemoveFieldValue(&Fields, static_cast<int16_t>(kind), 0, false);
        FieldValue v = Cleared();
        SetFieldValuePString(&v, record + 12, static_cast<int16_t>(kind), 0);
        AddFieldValue(&Fields, &v);
        ClearFieldValue(&v);
        break;
    }
    case 8054:
        HandleEntryMarkField(record);
        break;
    case 8084: {
        // One field record in the long form from offset 10.
        uint8_t* p = record + 10;
        // From p the field id is at 2, the index at 4, the length at 8 and the value at 12, all
        // big-endian. The length has to cover the 2-byte type, and the 22 in the upper limit is
        // the 10-byte record head plus these 12 bytes.
        uint32_t recLen = ZPGetBE32(p + 8);
        if (recLen < 2 || recLen > kMGPMaxBody - 22) {
            Log(1, "CInetObject::HandleObjData: field record of %u bytes runs past the message; dropped", recLen);
            stamp = false;
            break;
        }
        DecodeFieldRecord(p + 12, static_cast<int16_t>(ZPGetBE16(p + 2)), static_cast<int32_t>(ZPGetBE32(p + 4)), recLen, 0);
        break;
    }
    case 44:
        // Index -1 means the information is about this object's own list. Records addressed to ID
        // -3, or with a row index, take the default path.
        if (index == -1 && int16_t(ZPLoad16(record)) != -3) {
            stamp = HandleOwnListInfo(record) != 0;
            break;
        }
        [[fallthrough]];
    default:
        // ID -3 addresses the connection's object, so the record is passed there; without a valid
        // connection it is dropped.
        if (int16_t(ZPLoad16(record)) == -3) {
            if (ConnValid()) fConn->HandleObjData(record);
        } else {
            CMGServObject::HandleObjData(record);
        }
    }
    if (stamp) {
        fOwnItem.changeStamp = ServerClock(ConnValid() ? fConn : nullptr);
        ChangeCount++;
    }
    // The counter goes down before Release, since Release may end the object's life and no member
    // may be touched after it.
    TransientHolds--;
    Release();
}

// The type is at offset 10 and the value at 12, both big-endian. Types that are not numbers go to
// the base handler.
void CInetObject::HandleEntryMarkField(uint8_t* record) {
    uint16_t type = ZPGetBE16(record + 10);
    int32_t value;
    if (type == 6 || type == 7) value = static_cast<int16_t>(ZPGetBE16(record + 12));
    else if (type == 14) value = static_cast<int32_t>(ZPGetBE32(record + 12));
    else {
        CMGServObject::HandleObjData(record);
        return;
    }
    FieldValue* f = FindFieldValue(&Fields, 8054, 0);
    // A repeated value stores nothing and skips the walk over the rows; a missing field counts as
    // changed even when the value is 0.
    bool changed = !f || GetFieldValueNumber(f, false) != value;
    if (changed) {
        FieldValue v = Cleared();
        SetFieldValueLong(&v, value, 8054, 0);
        AddFieldValue(&Fields, &v);
        ClearFieldValue(&v);
    }
    if (changed && fListData) {
        for (int32_t r = 0; r < fListData->RowCount(); r++) {
            MLItem* m = fListData->GetItem(r);
            // The value is spread over the rows of object type 23 as status bit 0x2, the bit that
            // Excluded tests when looking for neighbours. Other status bits stay as they are.
            if (!m || m->ObjType != 23) continue;
            uint16_t status = MLItem::GetStatus(m);
            MLItem::SetStatus(m, static_cast<uint16_t>(value ? status | 0x2 : status & ~0x2));
        }
    }
}

// Fills a stream in one of two ways. With an announced size the handle is made ahead and written
// at a counter, so its size can exceed the data received; without one, each record is appended and
// the handle's size is the data's size.
void CInetObject::HandleDataKind(uint8_t* record, uint16_t kind, uint32_t n) {
    CompleteFields();
    DataSeen = true;
    ZPHandle* h = nullptr;
    uint64_t expected = 0;
    uint64_t* counter = nullptr;
    switch (kind) {
    // The body and the data fork share FillPos, while the alternative body has FillPos2, so that
    // it can arrive interleaved with either without disturbing their position.
    case kDataBody: h = &BodyHandle; expected = ItemInfo.bodySize; counter = &FillPos; break;
    case kDataDataFork: h = &DataForkHandle; expected = DataForkSize(); counter = &FillPos; break;
    case kDataAltBody: h = &AltBodyHandle; expected = ItemInfo.bodySize; counter = &FillPos2; break;
    case kDataStyle: h = &StyleHandle; break;
    case kDataDocEdit: h = &DocEditHandle; break;
    default: return;
    }
    const uint8_t* data = record + 10;
    if (expected > 0 && counter) {
        if (!*h) {
            // The announced size is only a promise: the first block is never larger than what
            // a streamed download would hold, and grows as the data really comes.
            uint64_t need = *counter + n;
            // For an announced 50 MB, a threshold of 10 MB and a first record of 30 KB the block
            // starts at 10 MB. If the first record alone is larger than that, its size wins.
            uint64_t size = std::max(std::min(expected, StreamThreshold), need);
            *h = ZPNewHandle64(size);
            if (!*h) {
                Log(0, "CInetObject::HandleObjData: body (%u): Unable to allocate handle (%lu)", kind,
                    static_cast<unsigned long>(size));
                // Closing here is possible because HandleObjData still holds the object; nothing
                // is touched after the call.
                DoObjClose(0, 1);
                return;
            }
            *counter = 0;
        }
        uint64_t size = ZPGetHandleSize64(*h);
        uint64_t need = *counter + n;
        if (need > size) {
            // Take a full block of 1000 bytes and 50 more to come. With 5000 announced it grows to
            // 2000; with 1000 announced the need of 1050 exceeds the promise and it grows by a
            // tenth, to 1100.
            uint64_t grown = size * 11 / 10;
            // Within the announced size the block doubles, so a long body costs few resizes.
            if (need <= expected) grown = std::max(grown, std::min(expected, size * 2));
            // A tenth of a small block rounds down to nothing, so the result is raised to what
            // this record needs.
            grown = std::max(grown, need);
            if (ZPSetHandleSize64(*h, grown) != 0) {
                Log(0, "CInetObject::HandleObjData: body (%u): Unable to grow handle (%lu -> %lu)", kind,
                    static_cast<unsigned long>(size), static_cast<unsigned long>(grown));
                DoObjClose(0, 1);
                return;
            }
        }
        uint8_t state = 0;
        // The pointer holds just until the unlock. If the lock fails, the counter stays where it
        // was.
        auto* p = static_cast<uint8_t*>(ZPLockHandle(*h, &state));
        if (!p) return;
        if (n) memcpy(p + *counter, data, n);
        ZPUnlockHandle(*h, state);
        *counter += n;
        return;
    }
    // An empty record creates no handle, so a stream without data keeps a null one.
    if (n == 0) return;
    if (!*h) {
        // The first record creates the handle and later ones are appended to it. A failed creation
        // resets the handle to null before the object is closed.
        if (ZPPtrToHandle(data, h, n) != 0 || !*h) {
            *h = 0;
            Log(0, "CInetObject::HandleObjData: body (%u): Unable to allocate handle (%lu)!", kind,
                static_cast<unsigned long>(n));
            DoObjClose(0, 1);
        }
    } else if (ZPAppendToHandle(data, *h, n) != 0) {
        Log(0, "CInetObject::HandleObjData: body (%u): Unable to grow handle (%lu + %lu)", kind,
            static_cast<unsigned long>(ZPGetHandleSize64(*h)), static_cast<unsigned long>(n));
        DoObjClose(0, 1);
    }
}

void CInetObject::HandleFileInfo(uint8_t* record) {
    memcpy(FileInfo, record + 8, kFileInfoSize);
    // Names stay inside their slots of the record: the short name before the sizes at 120, the
    // long name before the record's end.
    constexpr uint8_t kShortMax = kFileInfoDataFork - 97, kLongMax = kFileInfoSize - 209;
    if (FileInfo[96] > kShortMax) FileInfo[96] = kShortMax;
    if (FileInfo[208] > kLongMax) FileInfo[208] = kLongMax;
    // The long name is preferred and the short one serves when it is empty. This comes after the
    // two limits above, because the copy below relies on the length byte.
    const uint8_t* name = FileInfo[208] ? FileInfo + 208 : FileInfo + 96;
    memcpy(fOwnItem.name, name, size_t(name[0]) + 1);
    uint64_t data = DataForkSize(), resource = ResourceForkSize();
    // The 32-bit item fields saturate; the exact sizes stay in the file information.
    auto sat = [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX))); };
    // A fork of 5,000,000,000 bytes is stored as 0xFFFFFFFF, which reads as -1 in the signed
    // field; code that needs the real size has to ask DataForkSize or ResourceForkSize.
    MLItem::SetFieldLong(&fOwnItem, 12, sat(data));
    MLItem::SetFieldLong(&fOwnItem, 13, sat(resource));
    // A file above the threshold is handed to a stream download, unless the object is an upload
    // target or was opened for its item alone. When no factory is set, the file is treated like a
    // small one.
    if (SaturatingAdd(data, resource) > StreamThreshold && !UploadTarget && !ItemOnly) {
        if (StreamDownloadFactory make = CurrentStreamFactory()) {
            CInetObject* taker = make(this);
            if (taker) {
                Log(5, "New CStreamDownload %p", static_cast<void*>(taker));
                State.error = 0;
                // The taker carries on from here, and this object returns without being marked
                // cacheable or as having seen data.
                StreamTaker = taker;
            } else {
                Log(1, "CInetObject: Out of memory allocating stream download");
                State.error = kInetErrNoMemory;
                State.state = kObjError;
            }
            return;
        }
        Log(5, "CInetObject: no streamed download; the file of ObjID %d stays in the object", ObjID);
    }
    Cacheable = true;
    DataSeen = true;
}

// The order matters: the fields are completed before the columns are built, because
// BuildListColumns extends the layouts that CompleteFields settles, and the state turns Ready
// after that.
void CInetObject::EndOfFill() {
    DataSeen = true;
    CompleteFields();
    TellListenersComplete();
    // The -1 asks for the whole listing to be looked through for hide-if-empty columns that have a
    // value by now.
    BuildListColumns(-1);
    // Counted from the rows now stored, replacing whatever count the item arrived with.
    if (IsContainerType(fObjType) && ListingStore()) fOwnItem.unreadCount = CountUnreadRows(ListingStore());
    State.state = kObjReady;
    // Rows stored while filling reached no row map.
    RebuildRowMaps();
    // The listing has all its rows: the room its blocks kept for more goes.
    if (ListingStore()) ListingStore()->ShrinkToFit();
}

// ---- field data --------------------------------------------------------------------------------------

void CInetObject::HandleFieldData(int32_t fieldID, int32_t index, uint8_t* typed, int32_t length, int last) {
    // typed is a 2-byte type followed by the value, and length covers the value alone, so length +
    // 2 bytes must be readable.
    if (!typed || length < 0) return;
    int16_t type;
    memcpy(&type, typed, 2);
    const uint8_t* value = typed + 2;
    uint32_t n = static_cast<uint32_t>(length);
    int16_t id = static_cast<int16_t>(fieldID);
    // A type that is not a number, or a value too short for its type, reads as 0.
    auto number = [&]() -> int32_t {
        if ((type == 6 || type == 7) && n >= 2) return int16_t(ZPLoad16(value));
        if (type == 14 && n >= 4) return static_cast<int32_t>(ZPLoad32(value));
        return 0;
    };
    if (fieldID == 13299) {
        Log(6, "CInetObject::HandleFieldData: ObjID %d, Received Default Schema Merge Field (13299); Value:%d; Len:%ld; "
               "LastRecord: %d", ObjID, number(), static_cast<long>(n), last);
    } else if (fieldID >= 13200 && fieldID <= 13298) {
        Log(6, "CInetObject::HandleFieldData: ObjID %d, Received Schema Field ID:%d; Index:%d; Len:%ld; LastRecord: %d",
            ObjID, fieldID, index, static_cast<long>(n), last);
        // Outside a fill the schema takes the change at once. During a fill the value is just
        // stored, and CompleteFields applies the stored schema fields together.
        if (State.state != kObjFilling && fSchema) {
            fSchema->ApplySchemaField(fieldID - 13200, index, typed, n);
        }
    } else if (fieldID == 13000 || fieldID == 13100) {
        Log(6, "CInetObject::HandleFieldData: ObjID %d, Received Layout Field ID:%d; Index:%d; Len:%ld; LastRecord: %d",
            ObjID, fieldID, index, static_cast<long>(n), last);
        StoreFieldValue(id, index, type, value, n, last);
        // The repair reads the list from Fields, so it has to follow the store. While the object
        // is filling it does nothing, and CompleteFields checks the list later.
        RepairViewListField(id, index);
        return;
    } else if (fieldID == 8012 && ItemInfo.formID != 69) {
        // Parts of a server message box belong to the connection's box; no box is kept here.
        Log(6, "CInetObject::HandleFieldData: ObjID %d, Received Message Box (8012) Index:%d; Len:%ld; LastRecord: %d",
            ObjID, index, static_cast<long>(n), last);
        if (auto* conn = ConnValid() ? dynamic_cast<CICMGConnObject*>(fConn) : nullptr)
            conn->AddServerDialogPart(typed, n, index);
        return;
    } else if (fieldID == 8010 && index == 0 && State.state == kObjReady && (type == 0 || type == 100)) {
        Log(6, "CInetObject::HandleFieldData: ObjID %d, Received ObjName Field", ObjID);
        const uint8_t* text = value;
        uint32_t tn = n;
        // Type 0 carries its own length byte, held to the bytes present; an empty value gives an
        // empty name.
        if (type == 0) {
            tn = n ? std::min<uint32_t>(value[0], n - 1) : 0;
            text = value + 1;
        }
        // The name starts with a one-byte length, so 255 characters is the most it can describe.
        tn = std::min<uint32_t>(tn, 255);
        fOwnItem.name[0] = static_cast<uint8_t>(tn);
        memcpy(fOwnItem.name + 1, text, tn);
        // Filed as a plain text.
        StoreFieldValue(id, index, 100, text, tn, last);
        return;
    } else if (fieldID == 49 && index == 0) {
        int32_t crc = type == 7 ? number() : type == 14 ? number() : 0;
        Log(6, "CInetObject::HandleFieldData: ObjID %d, Received dFileCRC (49) Len:%d; Value:%08x; LastRecord: %d", ObjID,
            length, static_cast<uint32_t>(crc), last);
        // A zero, or a type other than 7 and 14, leaves the item's value alone. The field goes
        // into the item and is not filed in Fields.
        if (crc) MLItem::SetFieldLong(&fOwnItem, 49, crc);
        return;
    }
    StoreFieldValue(id, index, type, value, n, last);
}

// Stored entries come first and the new ones behind them, and DedupeLayout keeps the last of each
// id. Stored 1, 2, 3 with a new 2 gives 1, 3, 2: the new entry wins and moves to the end.
void CInetObject::MergeLayout(int16_t id, int32_t index, const uint8_t* value, uint32_t length) {
    FieldValue* existing = FindFieldValue(&Fields, id, index);
    uint32_t newCount = 0, oldCount = 0;
    bool newOK = LayoutEntries(value, length, &newCount);
    bool oldOK = existing && LayoutEntries(existing->data, existing->data ? existing->dataLength : 0, &oldCount);
    std::vector<uint8_t> block;
    int16_t type = existing ? existing->type : 122;
    // Merging needs both sides well formed. When either is not, the new value replaces the stored
    // one.
    if (newOK && (!existing || oldOK)) {
        block.assign(2, 0);
        if (existing) block.insert(block.end(), existing->data + 2, existing->data + 2 + 4 * oldCount);
        block.insert(block.end(), value + 2, value + 2 + 4 * newCount);
        ZPPutBE16(block.data(), static_cast<uint16_t>(std::min<uint32_t>(oldCount + newCount, 0xFFFF)));
        DedupeLayout(&block);
    } else {
        block.assign(value, value + length);  // not well formed: replaced as it came
    }
    FieldValue v = Cleared();
    if (SetFieldValueData(&v, block.data(), block.size(), existing ? type : 122, id, index)) {
        // The value was built afresh, so the attributes that types 114, 132 and 133 set on the old
        // one have to be carried over by hand.
        if (existing) {
            v.attr114 = existing->attr114;
            v.attr132 = existing->attr132;
            v.attr133 = existing->attr133;
        }
        AddFieldValue(&Fields, &v);
    }
    ClearFieldValue(&v);
}

// Texts and numbers go through FileTextOrNumber; the switch handles data blocks and attributes. A
// value is added only when filled is set, since the other paths have already changed the list or
// have nothing to store.
void CInetObject::StoreFieldValue(int16_t id, int32_t index, int16_t type, const uint8_t* value, uint32_t length,
                                  int last) {
    Log(6, "CInetObject::HandleFieldData: Received FieldID: %d; Index: %d; Type: %d; Len: %zd; LastRecord: %d", id,
        index, type, static_cast<size_t>(length), last);
    FieldValue scratch = Cleared();
    bool filled = false;
    if (!FileTextOrNumber(&Fields, id, index, type, value, length, &scratch, &filled)) {
        FieldValue* existing = FindFieldValue(&Fields, id, index);
        switch (type) {
        case 101: case 107: case 111: case 122:
            // MergeLayout adds its result to Fields itself, so filled stays false.
            if (id == 13000 || id == 13100) MergeLayout(id, index, value, length);
            else filled = SetFieldValueData(&scratch, value, length, type, id, index);
            break;
        case 114: {
            uint32_t a = 0;
            if (length >= 4) memcpy(&a, value, 4);
            // An attribute belongs to a value. When it arrives first, an empty value is filed to
            // carry it; otherwise the existing value is changed in place.
            if (existing) {
                existing->attr114 = a;
            } else {
                SetFieldValueData(&scratch, nullptr, 0, 114, id, index);
                scratch.attr114 = a;
                filled = true;
            }
            break;
        }
        case 132: case 133: {
            int16_t a = 0;
            // Accepts a 2-byte or a 4-byte value, the latter cut to its low 16 bits; any other
            // length stores 0.
            if (length == 2) a = int16_t(ZPLoad16(value));
            else if (length == 4) a = static_cast<int16_t>(ZPLoad32(value));
            FieldValue* target = existing;
            if (!target) {
                SetFieldValueData(&scratch, nullptr, 0, 132, id, index);
                target = &scratch;
                filled = true;
            }
            if (type == 132) target->attr132 = a;
            else target->attr133 = a;
            break;
        }
        default:
            break;
        }
    }
    if (filled) {
        if (id == 1900 && GetFieldCount(&Fields) > 0 && Fields.items[0].fieldID == 1900) RemoveFirstFieldValue(&Fields);
        AddFieldValue(&Fields, &scratch);
    }
    ClearFieldValue(&scratch);
    // The last field of a series completes the object's fields, after the value itself has been
    // filed.
    if (last) CompleteFields();
}

// Late values follow the same text and number rules but go to LateFields. Layouts are not merged,
// attribute types are ignored, and nothing is completed from here.
void CInetObject::HandleLateFieldData(int16_t id, int32_t index, int16_t type, const uint8_t* value,
                                      uint32_t length) {
    Log(6, "CInetObject::HandleLateFieldData: Received FieldID: %d; Index: %d; Len: %ld", id, index,
        static_cast<long>(length));
    FieldValue scratch = Cleared();
    bool filled = false;
    if (!FileTextOrNumber(&LateFields, id, index, type, value, length, &scratch, &filled)) {
        if (type == 101 || type == 107 || type == 111 || type == 122)
            filled = SetFieldValueData(&scratch, value, length, type, id, index);
    }
    if (filled) AddFieldValue(&LateFields, &scratch);
    ClearFieldValue(&scratch);
}

void CInetObject::HandleLateFieldData(int16_t id, int32_t index, const uint8_t* typed, uint32_t length) {
    if (!typed) return;
    int16_t type;
    memcpy(&type, typed, 2);
    HandleLateFieldData(id, index, type, typed + 2, length);
}

// Several record handlers call this before using their data, and the first call does the work. It
// turns the stored fields into schema columns, checked view lists and the edit right.
void CInetObject::CompleteFields() {
    if (FieldsComplete) return;
    // Set before the work begins, so that a call made from within it returns at once.
    FieldsComplete = true;
    if (ObjID == -3 || fObjType == kObjTypeChat || fObjType == kObjTypeChatInvite) State.state = kObjReady;
    CSchema* schema = fSchema;
    // Objects without a schema stop here, with their view lists and CanEdit left as they were; the
    // state change above has to come first to reach them.
    if (!schema) return;
    uint16_t type = fOwnItem.ObjType;
    uint8_t sub = fOwnItem.SubType;
    if (FieldValue* merge = FindFieldValue(&Fields, 13299, 0)) {
        int32_t m = GetFieldValueNumber(merge, false);
        // Field 13299 says how received columns meet the kind's defaults: 1 takes the default
        // columns and the default view lists, 2 just the default columns, and 0 starts from an
        // empty schema.
        if (m == 1 || m == 2) {
            schema->BuildColumns(type, sub);
            if (m == 1) {
                for (int16_t id : {int16_t(13000), int16_t(13100)}) {
                    std::vector<uint8_t> block;
                    if (!DefaultViewList(type, sub, &block)) continue;
                    FieldValue* stored = FindFieldValue(&Fields, id, 0);
                    uint32_t storedCount = 0;
                    if (stored && stored->data && stored->dataLength > 2 &&
                        LayoutEntries(stored->data, stored->dataLength, &storedCount)) {
                        // The defaults go in front and the stored entries behind, so that the
                        // stored ones survive the deduplication in MergeLayout. With defaults 1, 5
                        // and a stored 5, the outcome is 1, 5 with the stored entry for 5.
                        block.insert(block.end(), stored->data + 2, stored->data + 2 + 4 * storedCount);
                        ZPPutBE16(block.data(), static_cast<uint16_t>(ZPGetBE16(block.data()) + storedCount));
                    }
                    StoreFieldValue(id, 0, 122, block.data(), static_cast<uint32_t>(block.size()), 0);
                }
            }
        } else if (m == 0) {
            schema->Reset();
        }
    }
    // Received columns are placed behind those already in the schema: with 6 default columns,
    // index 0 becomes column 6.
    int32_t base = schema->ColumnCount();
    // Starts at the first field from 13200 on, whatever its index. The loop stops at the first id
    // above 13298, so it depends on the list being in field id order.
    int32_t first = FindFieldPosition(&Fields, 13200, INT32_MIN);
    for (int32_t p = first; p < Fields.count && Fields.items[p].fieldID <= 13298; p++) {
        const FieldValue* f = &Fields.items[p];
        int32_t column = f->index + base, element = f->fieldID - 13200;
        if (element == 3 || element == 4) continue;
        // Elements 2 and 18 are texts and are skipped when stored as anything else; the remaining
        // elements are taken as numbers.
        if (element == 2 || element == 18) {
            if (f->type != 0 && f->type != 100) continue;
            uint64_t n = 0;
            const uint8_t* t = GetFieldValueData(f, &n);
            schema->SetElementData(element, column, t, n);
        } else {
            schema->SetElementValue(element, column, GetFieldValueNumber(f, false));
        }
    }
    // When neither the defaults nor the received fields gave a column, the kind's own columns are
    // used. This has to come before FinishColumns.
    if (schema->ColumnCount() == 0) schema->BuildColumns(type, sub);
    schema->FinishColumns();
    for (int16_t id : {int16_t(13000), int16_t(13100)}) {
        if (!FindFieldValue(&Fields, id, 0)) {
            std::vector<uint8_t> block;
            if (DefaultViewList(type, sub, &block)) {
                FieldValue v = Cleared();
                if (SetFieldValueData(&v, block.data(), block.size(), 122, id, 0)) AddFieldValue(&Fields, &v);
                ClearFieldValue(&v);
            }
        }
        // The fields are complete here, whatever the state says: an object completed at the end
        // of its fill is still Filling, and its lists would otherwise never be checked.
        RepairViewList(id, 0);
    }
    CanEdit = false;
    // For these request classes with option bit 0x2 set, option bit 0x20 alone decides. Otherwise
    // the container's rights do: bit 0x8000 for a desktop, 0x800 for the other kinds named. Kinds
    // not named get no edit right.
    if ((ReqData.cls == 63 || ReqData.cls == 68) && (ReqData.option & 0x2)) {
        CanEdit = (ReqData.option & 0x20) != 0;
    } else if (fObjFlags & 0x40) {
        if (fObjType == kObjTypeDesktop)
            CanEdit = (ContainerInfo.rights & 0x8000) != 0;
        else if (fObjType == kObjTypeConference || fObjType == kObjTypeFolder ||
                 fObjType == kObjTypeExternalFolder)
            CanEdit = (ContainerInfo.rights & 0x800) != 0;
    } else if (fObjType == kObjTypeConference) {
        CanEdit = (ContainerInfo.rights & 0x800) != 0;
    }
}

// The entry for single layout fields. During a fill the columns are not settled yet, so the check
// is left to CompleteFields, which calls RepairViewList directly.
int CInetObject::RepairViewListField(int16_t id, int32_t index) {
    if (State.state == kObjFilling) return 0;
    return RepairViewList(id, index);
}

// Checks one stored view list against the schema, together with its sort and group values. Returns
// 1 only when the list itself was rewritten, so a change to sort or group alone returns 0.
int CInetObject::RepairViewList(int16_t id, int32_t index) {
    if (!fSchema) return 0;
    FieldValue* f = FindFieldValue(&Fields, id, index);
    if (!f) return 0;
    const uint8_t kind[2] = {static_cast<uint8_t>(fOwnItem.ObjType), fOwnItem.SubType};
    // Stored sort and group values win; an absent one takes the kind's default.
    int32_t sort = -1, group = -1;
    GetDefaultSortAndGroup(kind, &sort, &group);
    // The sort and group fields lie 65 and 75 above their list: 13065 and 13075 for 13000, 13165
    // and 13175 for 13100. UpdateWInfo builds its view word from the same sort fields.
    if (FieldValue* s = FindFieldValue(&Fields, int16_t(id + 65), index)) sort = GetFieldValueNumber(s, false);
    if (FieldValue* g = FindFieldValue(&Fields, int16_t(id + 75), index)) group = GetFieldValueNumber(g, false);
    ZPHandle list = 0;
    // The check works on a copy in a handle, so a list that fails it stays stored as it was.
    if (ZPPtrToHandle(f->data, &list, f->data ? f->dataLength : 0) != 0) return 0;
    int32_t changed = 0;
    int32_t result = ValidateViewColumns(fSchema, list, &sort, &group, kind, &changed);
    bool rewritten = false;
    if (result == 0) {
        FieldValue v = Cleared();
        if (changed) {
            uint8_t* block = static_cast<uint8_t*>(ZPLockHandle(list));
            // The size is read after the check, since the list may have changed length.
            uint64_t size = ZPGetHandleSize64(list);
            if (block && SetFieldValueData(&v, block, size, 122, id, index) && AddFieldValue(&Fields, &v))
                rewritten = true;
            if (block) ZPUnlockHandle(list);
        }
        // Written back even when the list did not change, so defaults used for absent values
        // become stored values.
        SetFieldValueLong(&v, sort, int16_t(id + 65), index);
        AddFieldValue(&Fields, &v);
        SetFieldValueLong(&v, group, int16_t(id + 75), index);
        AddFieldValue(&Fields, &v);
        ClearFieldValue(&v);
    } else {
        Log(6, "CInetObject::RepairViewList: ObjID %d, view list %d not checked (%d)", ObjID, id, result);
    }
    ZPDisposeHandle(list);
    return rewritten ? 1 : 0;
}

namespace {
struct ColumnWalk {
    std::vector<std::pair<int16_t, uint16_t>> columns;  // (field id, layout word) of hide-if-empty columns
};
// Called for the schema's columns by BuildListColumns. The matches are gathered first, so that the
// layouts are changed after the walk has ended.
int32_t CollectHidden(uint32_t attr, int16_t fieldID, uint16_t layoutWord, void* data) {
    if (attr & kColumnHideIfEmpty) static_cast<ColumnWalk*>(data)->columns.push_back({fieldID, layoutWord});
    return 0;
}
// A null item holds nothing, so a row that cannot be read adds no column.
bool Holds(const MLItem* item, int16_t fieldID) {
    return item && MLItem::FindField(item, static_cast<uint16_t>(fieldID), nullptr, nullptr) != nullptr;
}
}  // namespace

// Appends to both stored layouts the hide-if-empty columns that have a value, and removes none. A
// row of -1 looks through the whole listing, any other value at that row alone. Returns 1002 when
// a layout cannot grow, with the columns appended so far kept.
int32_t CInetObject::BuildListColumns(int32_t row) {
    if (!fSchema) return 0;
    CRecordDataStore* store =
        (fObjType == kObjTypeDirList || fObjType == kObjTypeUserList || fObjType == kObjTypeBacklink)
            ? fListData
            : fItemStore;
    if (!store) return 0;
    FieldValue* layouts[2] = {FindFieldValue(&Fields, 13000, 0), FindFieldValue(&Fields, 13100, 0)};
    if (!(layouts[0] && layouts[0]->data) && !(layouts[1] && layouts[1]->data)) return 0;
    ColumnWalk walk;
    fSchema->ForEachColumn(CollectHidden, &walk);
    // Two scratch items are needed: rowItem may live in the first for the whole loop, while the
    // row scan keeps reusing the second.
    MLItem rowScratch, scratch;
    const MLItem* rowItem = row != -1 ? store->PeekItem(row, &rowScratch) : nullptr;
    for (auto [field, word] : walk.columns) {
        if (row != -1 && !Holds(rowItem, field)) continue;
        for (FieldValue* l : layouts) {
            if (!l || !l->data || l->dataLength <= 2) continue;
            uint64_t fits = (l->dataLength - 2) / 4;
            uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(ZPGetBE16(l->data), fits));
            bool present = false;
            for (uint32_t i = 0; i < count && !present; i++) present = ZPGetBE16(l->data + 2 + 4 * i) == uint16_t(field);
            if (present) continue;
            bool wanted = row != -1;
            // Runs only for a column the layout lacks, and stops at the first row holding a value.
            for (int32_t r = 0; !wanted && r < store->RowCount(); r++) wanted = Holds(store->PeekItem(r, &scratch), field);
            if (!wanted) continue;
            // The 2-byte count, the old entries and one new entry of 4 bytes. With 3 entries that
            // is 18 bytes, with the new id at offset 14 and its layout word at 16.
            uint64_t needed = 4ull * count + 6;
            if (l->dataLength < needed) {
                auto* grown = static_cast<uint8_t*>(ZPNewPtr(needed));
                if (!grown) return 1002;
                memcpy(grown, l->data, 2 + 4ull * count);
                // The old block is given up only after its entries are copied, so a failed
                // allocation leaves the layout intact.
                ZPDisposePtr(l->data);
                l->data = grown;
            }
            l->dataLength = needed;
            ZPPutBE16(l->data + 2 + 4 * count, static_cast<uint16_t>(field));
            ZPPutBE16(l->data + 4 + 4 * count, word);
            ZPPutBE16(l->data, static_cast<uint16_t>(count + 1));
        }
    }
    return 0;
}
