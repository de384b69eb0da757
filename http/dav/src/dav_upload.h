// New files in the open folder, for PUT and for a LOCK of a name that names nothing yet: the file
// made (current while its forks are written), its row in the folder learned from the folder's
// listing updates, and the end of its upload awaited.
#pragma once

#include <cstdint>
#include <functional>

#include "data/ml_item.h"
#include "zp/zp_types.h"

class CICHTTP;

struct DAVNewFile {
    int16_t folder = -1;       // the folder's ObjID
    int32_t index = -1;        // the new file's row in it
    uint64_t lockObject = 0;   // its lock object id
    bool open = false;         // the file is the current object (its upload not ended)
};

// Creates the file (the folder current) and learns its row. 1030 when the user may not; other
// failures as the core server gives them. The file is current afterwards.
ZPErr DAVBeginFile(CICHTTP& s, const char* name, DAVNewFile* f);
// Ends the data fork (a last empty piece), writes the empty resource fork, closes the file and
// waits until its row says its upload has ended; the folder is current again. 0, or the failure
// (the upload's own, from the core server, among them).
ZPErr DAVEndFile(CICHTTP& s, DAVNewFile* f);
// Lets go of a file whose upload failed: closed without its end, its row deleted; the folder is
// current again.
void DAVDropFile(CICHTTP& s, DAVNewFile* f);
// Waits until the folder reports (event 13 a new row, 15 a changed one) a row that done accepts:
// the row given in *index, or, when *index is -1, a new row named name (letters in any case; null:
// any name) that accept (when given) takes (set into *index). 0, or why it did not come.
ZPErr DAVAwaitRow(CICHTTP& s, int16_t folder, int32_t code, const char* name,
                  const std::function<bool(const MLItem*)>& accept, const std::function<bool(const MLItem*)>& done,
                  int32_t* index, int64_t waitMicros = 60 * 1000000LL);
// True for the entries a file upload makes: files (types 5, 6, 29 and 35) and special documents
// (type 22 with form 20503).
bool DAVIsFileEntry(const MLItem* item);
uint64_t DAVLockObjectIDOf(const MLItem* item);
