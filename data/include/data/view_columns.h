// View column lists: the columns a view of a container shows, in its order and widths, kept as a
// big-endian block (16-bit count, then pairs of 16-bit field id and 16-bit width; field id -3 is
// the group marker, width 14), and the default sort and group columns of each kind.
#pragma once

#include <cstdint>

#include "data/schema.h"
#include "zp/zp_mem.h"

enum : int32_t { kSortDescending = int32_t(0x80000000u) };

// The default list of the kind (object type, subtype) in a new pointer block that the caller
// frees with ZPDisposePtr, and its size; null when the kind has no schema or memory runs out.
uint8_t* GetDefaultViewColumns(const uint8_t* kind, int32_t* size);
// The default sort value (field id, bit 31 for descending, -1 none) and group column (-1 none).
void GetDefaultSortAndGroup(const uint8_t* kind, int32_t* sort, int32_t* group);
// Makes a stored list consistent with the schema: unknown and repeated columns go (the last of a
// repeated id stays), the group marker follows the group column, an unknown sort or group column
// falls back. 0, 1002 (no columns, no default list) or 1019 (missing argument, lock failed).
int32_t ValidateViewColumns(CSchema* schema, ZPHandle list, int32_t* sort, int32_t* group, const uint8_t* kind,
                            int32_t* changed);
// Puts exactly one group marker directly in front of the group column (none when group is -1);
// 1 when the list was processed.
int32_t PlaceGroupMarker(ZPHandle list, int32_t* group);
void SetViewColumnPair(uint8_t* pair, int16_t fieldID, uint16_t width);
