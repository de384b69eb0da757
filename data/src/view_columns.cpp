// View column lists of containers: defaults by kind and the repairs of stored lists.
#include "data/view_columns.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "zp/zp_endian.h"

namespace {

// A column in host byte order. Stored lists are blocks of a big-endian count and four-byte pairs;
// the functions below read them into a vector of these, edit that and write it back.
struct Pair {
    int16_t id;
    uint16_t width;
};

// The pair inserted wherever a list needs a group marker.
constexpr Pair kMarker = {kGroupMarkerField, 14};

// Variadic because the preprocessor splits {5, 16} at its comma; __VA_ARGS__ puts the pieces back
// together.
#define LIST(name, ...) constexpr Pair name[] = {__VA_ARGS__};
LIST(kContacts, {5, 16}, {7, 130}, {8, 220}, {1007, 100}, {1067, 100}, {1065, 100}, {1051, 100}, {1027, 100},
     {1031, 100}, {1005, 100})
LIST(kHomePage, {7, 110}, {8, 320}, {6, 40}, {2, 120})
LIST(kBookmarks, {5, 20}, {7, 300}, {8012, 300})
LIST(kGreetings, {5, 16}, {8200, 16}, {7, 130}, {8, 220}, {8210, 130}, {8211, 130}, {1001, 80}, {18, 80},
     {1007, 80}, {1004, 80})
LIST(kCalendars, {5, 16}, {9, 12}, {1008, 16}, {7, 100}, {-3, 14}, {8, 100}, {1009, 100}, {1001, 80}, {1002, 80},
     {1007, 80}, {1004, 80})
LIST(kVolumes, {5, 16}, {7, 130}, {8, 220})
LIST(kMyDocuments, {5, 16}, {9, 12}, {10, 12}, {8082, 110}, {7, 120}, {8, 320}, {6, 40}, {2, 120})
LIST(kFiles, {5, 16}, {9, 12}, {7, 130}, {8, 220}, {6, 40}, {2, 120})
LIST(kTrash, {5, 16}, {9, 12}, {10, 12}, {7, 250}, {-3, 14}, {8, 220}, {15, 200}, {6, 40}, {16, 120})
LIST(kImages, {8065, 64}, {7, 130}, {8, 220}, {6, 40}, {2, 120})
LIST(kMusic, {5, 16}, {8301, 200}, {8302, 150}, {8303, 150}, {8304, 40}, {8305, 50}, {8306, 50}, {8307, 50},
     {8308, 50})
LIST(kBlog, {8082, 100}, {8, 140}, {8063, 300}, {1001, 60})
LIST(kPodcast, {1000, 100}, {7, 100}, {8, 200}, {1001, 200})
LIST(kMGXIMFolder, {9, 12}, {8065, 64}, {2, 120}, {8063, 300})
LIST(kMGXIMCollection, {9, 12}, {8133, 16}, {8098, 64}, {6, 40}, {2, 120})
LIST(kConference, {5, 16}, {9, 12}, {10, 12}, {-3, 14}, {8, 320}, {7, 110}, {6, 40}, {2, 120})
LIST(kDirList, {5, 20}, {7, 200}, {5004, 200})
LIST(kUserList, {24, 20}, {5, 20}, {7, 200}, {1029, 100}, {5004, 100}, {1252, 200}, {20, 50}, {5001, 100},
     {5002, 100}, {5003, 50})
LIST(kExternal, {5, 16}, {7, 130}, {6, 40}, {2, 120})
LIST(kHistory, {5, 20}, {26, 120}, {2, 120}, {7, 130})
LIST(kMonitorSessions, {1002, 20}, {20, 42}, {5, 20}, {1003, 20}, {7, 120}, {1000, 120}, {1001, 60}, {8, 120},
     {28, 200}, {1017, 120})
LIST(kMonitorOther, {20, 42}, {1005, 70}, {1006, 160}, {1007, 90}, {1008, 50}, {1009, 100}, {1010, 80},
     {1011, 100}, {1012, 90}, {1013, 100}, {1014, 90}, {1015, 100}, {1016, 90})
LIST(kOther, {5, 16}, {9, 12}, {10, 12}, {7, 250}, {-3, 14}, {8, 220}, {6, 40}, {2, 120})
#undef LIST

struct List {
    // Points at one of the constant lists above and owns nothing.
    const Pair* pairs;
    size_t count;
};

// Taking the array by reference keeps its length, so the count can't drift from the list.
template <size_t N>
constexpr List Of(const Pair (&pairs)[N]) {
    return {pairs, N};
}

// The subtype decides first, and the object type only when the subtype has no list. Kind 1 with
// subtype 7 gets kContacts, kind 1 with subtype 0 gets kConference.
List DefaultList(uint8_t objType, uint8_t subType) {
    switch (subType) {
    case 7: return Of(kContacts);
    case 15: case 53: return Of(kHomePage);
    case 16: return Of(kBookmarks);
    case 20: return Of(kGreetings);
    case 21: case 22: case 23: case 28: return Of(kCalendars);
    case 24: case 25: return Of(kVolumes);
    case 32: return Of(kMyDocuments);
    case 40: return Of(kFiles);
    case 42: return Of(kTrash);
    case 44: return Of(kImages);
    case 45: return Of(kMusic);
    case 50: return Of(kBlog);
    case 51: return Of(kPodcast);
    case 71: return Of(kMGXIMFolder);
    case 72: return Of(kMGXIMCollection);
    default: break;
    }
    switch (objType) {
    case 1: return Of(kConference);
    case 7: case 18: return Of(kDirList);
    case 9: return Of(kUserList);
    case 10: return Of(kExternal);
    case 13: return Of(kHistory);
    case 16: return subType == 0 ? Of(kMonitorSessions) : Of(kMonitorOther);
    default: return Of(kOther);
    }
}

// Whole pairs the block holds: its count, or the pairs present when it is shorter.
size_t PairCount(const uint8_t* p, size_t size) {
    if (size < 2) return 0;
    size_t n = ZPGetBE16(p);
    // An 11-byte block that claims 5 pairs would need 22 bytes; (11 / 2 - 1) / 2 gives the 2 whole
    // pairs it has.
    if (size < 4 * n + 2) n = (size / 2 - 1) / 2;
    return n;
}

// Doesn't check the block's size, so n has to come from PairCount.
std::vector<Pair> ReadPairs(const uint8_t* p, size_t n) {
    std::vector<Pair> pairs(n);
    for (size_t i = 0; i < n; i++) {
        pairs[i].id = static_cast<int16_t>(ZPGetBE16(p + 2 + 4 * i));
        pairs[i].width = ZPGetBE16(p + 4 + 4 * i);
    }
    return pairs;
}

// Writes the pairs only. The caller makes sure the block is large enough and stores the count
// itself.
void WritePairs(uint8_t* p, const std::vector<Pair>& pairs) {
    for (size_t i = 0; i < pairs.size(); i++) SetViewColumnPair(p + 2 + 4 * i, pairs[i].id, pairs[i].width);
}

// CreateColumn for a list, sort or group value; ids outside the 16-bit range have no column.
bool HasColumn(CSchema* schema, int32_t id, const uint8_t* kind, SchemaFieldInfo* record = nullptr) {
    if (id < INT16_MIN || id > INT16_MAX) return false;
    // A column the schema has needs no catalogue record unless the caller wants one.
    if (!record && schema->FindColumn(static_cast<int16_t>(id)) >= 0) return true;
    // This can add the column to the schema, so checking a list also fills in the columns it uses.
    return schema->CreateColumn(static_cast<int16_t>(id), kind[0], kind[1], record) == 0;
}

}  // namespace

// Stores both values big-endian at any alignment; id -3 becomes FF FD.
void SetViewColumnPair(uint8_t* pair, int16_t fieldID, uint16_t width) {
    if (!pair) return;
    ZPPutBE16(pair, static_cast<uint16_t>(fieldID));
    ZPPutBE16(pair + 2, width);
}

// Returns a new block that the caller releases with ZPDisposePtr, or null with size 0 when the
// kind has no list or memory runs out.
uint8_t* GetDefaultViewColumns(const uint8_t* kind, int32_t* size) {
    if (size) *size = 0;
    if (!HasListSchema(kind)) return nullptr;
    List list = DefaultList(kind[0], kind[1]);
    const bool hitList = kind[0] == 19;
    // Kind 19 gets one more column, field 15, at the end. With subtype 0 that is 8 + 1 pairs, or
    // 38 bytes.
    const size_t n = list.count + (hitList ? 1 : 0);
    uint8_t* block = static_cast<uint8_t*>(ZPNewPtr(2 + 4 * n));
    if (!block) return nullptr;
    ZPPutBE16(block, static_cast<uint16_t>(n));
    for (size_t i = 0; i < list.count; i++) SetViewColumnPair(block + 2 + 4 * i, list.pairs[i].id, list.pairs[i].width);
    if (hitList) SetViewColumnPair(block + 2 + 4 * list.count, 15, 200);
    if (size) *size = static_cast<int32_t>(2 + 4 * n);
    return block;
}

// In both results -1 means none, and either pointer may be null. Kinds and subtypes without a case
// keep -1.
void GetDefaultSortAndGroup(const uint8_t* kind, int32_t* sort, int32_t* group) {
    int32_t s = -1, g = -1;
    if (kind) {
        const uint8_t t = kind[0], sub = kind[1];
        switch (t) {
        case 0: case 28:
            s = 27;
            break;
        case 1: case 2: case 10: case 24: case 25: case 26: case 27: case 30:
            switch (sub) {
            case 7: case 10: case 15: case 16: s = 7; break;
            case 20: s = 7, g = 8200; break;
            case 26: s = 7, g = 8021; break;
            case 29: break;
            // Sorts by field 2 in descending order and groups by field 8; the direction is a flag
            // on the sort value.
            default: s = kSortDescending | 2, g = 8; break;
            }
            break;
        case 7:
            s = 7;
            break;
        default:
            break;
        }
    }
    if (sort) *sort = s;
    if (group) *group = g;
}

// Repairs a stored list together with its sort and group. It fills an empty list, drops pairs
// without a column and duplicates, places a missing group marker, then replaces a sort that has no
// column. Sort and group are read and updated in place. The list must be unlocked on entry, since
// it may have to grow.
int32_t ValidateViewColumns(CSchema* schema, ZPHandle list, int32_t* sort, int32_t* group, const uint8_t* kind,
                            int32_t* changed) {
    if (!schema || !kind || !list || !sort || !group) return 1019;
    int32_t dirty = 0;
    if (changed) *changed = 0;
    // The desktops' default sort "NameAndObjType" (27) is computed by the sorter from each
    // item's type and name; no list column stands for it, so it needs none (asking the schema
    // for one only logged "Unknown Column" at every open of a desktop).
    constexpr int32_t kNameAndObjTypeSort = 27;
    bool sortFound = *sort == -1 || (*sort & 0x7FFFFFFF) == kNameAndObjTypeSort;
    bool descending = false;
    // The flag is taken off so that the sort can be compared with plain field ids, and put back at
    // the end. -1 is negative too, but means no sort.
    if (*sort < 0 && *sort != -1) {
        descending = true;
        *sort &= 0x7FFFFFFF;
    }
    // The checks below ask the schema for columns, so an empty one gets the base set first.
    if (schema->ColumnCount() == 0) schema->BuildColumns(kind[0], kind[1]);
    if (schema->ColumnCount() == 0) return 1002;
    if (ZPGetHandleSize64(list) == 0) {
        int32_t size = 0;
        uint8_t* block = GetDefaultViewColumns(kind, &size);
        if (!block) return 1002;
        ZPErr err = ZPSetHandleData(block, list, static_cast<uint64_t>(size));
        // Released before the error is tested, so both outcomes free it.
        ZPDisposePtr(block);
        if (err) return err;
        // The empty list became the default one: that is a change to write back.
        dirty = 1;
    }

    std::vector<Pair> kept;
    size_t stored = 0;
    {
        uint8_t* p = static_cast<uint8_t*>(ZPLockHandle(list));
        if (!p) return 1019;
        const size_t size = ZPGetHandleSize64(list);
        stored = PairCount(p, size);
        std::vector<Pair> pairs = ReadPairs(p, stored);
        int32_t markerPos = -1, groupPos = -1;
        for (size_t i = 0; i < pairs.size(); i++) {
            const Pair& pr = pairs[i];
            bool drop;
            if (pr.id == kGroupMarkerField) {
                // Without a group, the marker has nothing to stand before.
                drop = *group == -1;
            } else {
                drop = !HasColumn(schema, pr.id, kind);
            }
            // The last of several equal ids stays: 7, 8, 7 becomes 8, 7.
            if (!drop)
                for (size_t j = i + 1; j < pairs.size() && !drop; j++) drop = pairs[j].id == pr.id;
            if (drop) continue;
            // Positions count kept pairs, not stored ones, so they remain right after drops.
            const int32_t position = static_cast<int32_t>(kept.size());
            if (pr.id == kGroupMarkerField) {
                markerPos = position;
            } else {
                if (pr.id == *sort) sortFound = true;
                if (pr.id == *group) groupPos = position;
            }
            kept.push_back(pr);
        }
        // A group field that is neither listed nor known to the schema turns grouping off and
        // takes the marker with it. One the schema knows stays, even though the list doesn't show
        // it.
        if (*group != -1 && groupPos < 0 && !HasColumn(schema, *group, kind)) {
            if (markerPos >= 0) {
                kept.erase(kept.begin() + markerPos);
                markerPos = -1;
            }
            *group = -1;
        }
        // Compared before the marker goes in. With 5 stored pairs, one dropped and a marker added,
        // the count would be 5 again and the change would go unseen.
        const bool rewrite = kept.size() != stored;
        // A group column without its marker gets one just before it, in the same write.
        bool placeMarker = groupPos >= 0 && markerPos < 0;
        if (placeMarker) {
            dirty = 1;
            // With 7, 8, 2 grouped by 8, the marker takes position 1 and 8 moves to 2.
            kept.insert(kept.begin() + groupPos, kMarker);
            const size_t need = 2 + 4 * kept.size();
            // Pairs dropped above may have left enough room, and then the handle keeps its size.
            if (need > size) {
                ZPUnlockHandle(list);  // a locked handle cannot grow
                if (ZPSetHandleSize64(list, need) != 0) {
                    // Without room the marker is taken out again and grouping is turned off; pairs
                    // dropped earlier are still written back.
                    kept.erase(kept.begin() + groupPos);
                    placeMarker = false;
                    *group = -1;
                }
                // Locked afresh, because growing may have moved the block.
                p = static_cast<uint8_t*>(ZPLockHandle(list));
                if (!p) *group = -1;
            }
        }
        if (p) {
            if (rewrite || placeMarker) {
                dirty = 1;
                WritePairs(p, kept);
                // The handle is not shrunk. Readers go by the count, so old bytes behind the last
                // pair are ignored.
                ZPPutBE16(p, static_cast<uint16_t>(kept.size()));
            }
            ZPUnlockHandle(list);
        }
        // A sort field missing from the list is still valid if the schema can supply its column;
        // only otherwise is the default for the kind used.
        if (!sortFound && !HasColumn(schema, *sort, kind)) {
            int32_t fallback = -1;
            GetDefaultSortAndGroup(kind, &fallback, nullptr);
            SchemaFieldInfo column;
            // Zeroed because filling it releases whatever parts it seems to own.
            memset(&column, 0, sizeof column);
            // This default has no column, so it is taken without asking the schema.
            if ((fallback & 0x7FFFFFFF) == kNameAndObjTypeSort) {
                *sort = fallback;
            } else if (fallback == -1 || !HasColumn(schema, fallback & 0x7FFFFFFF, kind, &column)) {
                *sort = -1;
                descending = false;
            } else {
                *sort = fallback;
                // The old direction belonged to the replaced column, so the new column's attribute
                // takes its place. A flag already in the fallback stays as well.
                descending = (column.attr & kColumnRevSort) != 0;
            }
            FreeSchemaFieldInfo(&column);
        }
    }
    if (descending && *sort != -1) *sort |= kSortDescending;
    // Tells about the list only; a change of sort or group alone is not counted.
    if (changed) *changed = dirty;
    return 0;
}

// Puts the marker directly before the group column, or removes it when there is no group. Returns
// 1 once the list was written, even if nothing moved. When the list is empty, can't be locked or
// can't grow, the result is 0 and group becomes -1.
int32_t PlaceGroupMarker(ZPHandle list, int32_t* group) {
    if (!list || !group) return 0;
    uint8_t* p = static_cast<uint8_t*>(ZPLockHandle(list));
    if (!p) {
        *group = -1;
        return 0;
    }
    uint64_t size = ZPGetHandleSize64(list);
    const size_t n = PairCount(p, size);
    if (n == 0) {
        ZPUnlockHandle(list);
        *group = -1;
        return 0;
    }
    std::vector<Pair> pairs = ReadPairs(p, n);
    // The pairs are copied by now, and the handle must be unlocked before it can be resized.
    ZPUnlockHandle(list);
    std::vector<Pair> out;
    out.reserve(n + 1);
    int32_t m = -1, g = -1;
    for (const Pair& pr : pairs) {
        if (pr.id == kGroupMarkerField) {
            // Drops every marker when there is no group, and otherwise all but the first.
            if (*group == -1 || m >= 0) continue;
            m = static_cast<int32_t>(out.size());
        } else if (g < 0 && *group != -1 && pr.id == *group) {
            g = static_cast<int32_t>(out.size());
        }
        out.push_back(pr);
    }
    if (*group != -1) {
        if (g < 0) {
            // The group column isn't in the list, so the marker goes and grouping ends.
            if (m >= 0) out.erase(out.begin() + m);
            *group = -1;
        } else if (m < 0) {
            out.insert(out.begin() + g, kMarker);
        } else if (m < g - 1) {
            // With the marker at 0 and the group column at 3, the erase moves the group column to
            // 2. Inserting at g - 1, which is 2, puts it back at 3, right behind the marker.
            out.erase(out.begin() + m);
            out.insert(out.begin() + (g - 1), kMarker);
        } else if (m > g) {
            // Erasing behind the group column doesn't shift it, so g is still right: a marker at 4
            // and a group column at 1 end up at 1 and 2.
            out.erase(out.begin() + m);
            out.insert(out.begin() + g, kMarker);
        } else {
            // Already in place; only its width is reset to the standard one.
            out[static_cast<size_t>(m)] = kMarker;
        }
    }
    // The handle grows when needed and never shrinks. If growing fails, the stored pairs are
    // unchanged.
    if (2 + 4 * out.size() > size) {
        if (ZPSetHandleSize64(list, 2 + 4 * out.size()) != 0) {
            *group = -1;
            return 0;
        }
        size = 2 + 4 * out.size();
    }
    p = static_cast<uint8_t*>(ZPLockHandle(list));
    if (!p) {
        *group = -1;
        return 0;
    }
    WritePairs(p, out);
    ZPPutBE16(p, static_cast<uint16_t>(out.size()));
    ZPUnlockHandle(list);
    return 1;
}
