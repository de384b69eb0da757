// Cell order and group equality shared by the row map's full build and its incremental upkeep,
// so that an inserted row lands where a rebuild would put it.
#pragma once

#include <cstdint>
#include <string>

#include "data/ml_item.h"

namespace rowmap {

// Compares cells as CompareCells does, with one collator for all the comparisons of its life.
class CellOrder {
public:
    CellOrder();
    ~CellOrder();
    CellOrder(const CellOrder&) = delete;
    CellOrder& operator=(const CellOrder&) = delete;
    int32_t Compare(const MLItem* a, const MLItem* b, int32_t column);

private:
    void* fColl;
    std::string fKeyA, fKeyB;
};

// Whether two items fall into one group of a build grouped on the column.
bool SameGroup(const MLItem* a, const MLItem* b, int32_t column);

}  // namespace rowmap
