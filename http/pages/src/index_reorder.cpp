// Moving an item within its container's listing: by n rows that hold items, forward (n > 0) or
// backward (n < 0); rows without an item are passed without being counted.
#include "http/http_session.h"
#include "index_ops.h"

ZPErr ReorderIndexItem(IndexCall& c) {
    const int32_t rows = c.store.ListRowCount(c.s);
    if (rows < 0) return kStatusNoCurrent;
    c.skipClose = true;
    int32_t n = c.first;
    int32_t position = c.index;
    if (n > 0) {
        position = c.index + 1;
        while (n > 0 && position < rows) {
            position++;
            if (c.store.RowHasItem(c.s, position)) n--;
        }
    } else {
        while (n < 0 && position >= 1) {
            position--;
            if (c.store.RowHasItem(c.s, position)) n++;
        }
    }
    if (position >= 0 && position <= rows && position != c.index) return c.store.Reorder(c.s, c.index, position);
    return 0;
}
