// The rows of a listing: one MLItem per row, stored by the row's index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"

// Rows of MLItems by index. A row never stored reads as empty. Rows are held by pointer, so that
// moving rows (inserting into a long listing) and empty rows cost a pointer each.
class CRecordDataStore {
public:
    explicit CRecordDataStore(int32_t rowRoom) : recordSize(148 + rowRoom) {}
    virtual ~CRecordDataStore() = default;
    virtual int32_t RowCount() const { return static_cast<int32_t>(rows.size()); }
    virtual void Clear();
    MLItem* GetItem(int32_t row);
    // Stores a copy at the row (rows up to it are added empty); 1002 out of memory, 7123 bad row.
    int32_t SetItem(int32_t row, const MLItem* item);
    // Copies the row's item; 7123 when the row is empty.
    int32_t CopyItem(int32_t row, MLItem* out) const;
    // Room for rows and the growth step; 6001 out of memory.
    int32_t Reserve(int32_t count, int32_t step);

    // Moves the rows from position on one further and stores a copy of the item at position;
    // 1002 out of memory, 7123 bad row.
    int32_t InsertItem(int32_t position, const MLItem* item);
    bool RowPresent(int32_t row) const { return row >= 0 && row < RowCount() && rows[size_t(row)] != nullptr; }
    // The row becomes empty (later rows keep their places until Compact).
    void RemoveRow(int32_t row);
    // Moves the items down over empty rows and gives back the room.
    void Compact();

    int32_t recordSize;
    int32_t reserved = 0;
    int32_t growStep = 16;
    // Each row's item is trimmed to its field data (MLItem::NewTrimmed); null: empty row.
    std::vector<std::unique_ptr<MLItem, MLItem::TrimmedDeleter>> rows;
};

// Number of unread entries of a listing: unread (status 0x80), not deleted (0x10), without flag
// 0x80, and of a counted type (3, 4, 5, 6, 12, 22, or 17 with status 0x200).
int32_t CountUnreadRows(CRecordDataStore* store);
