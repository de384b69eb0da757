// What the runner of file operations shares with its command table.
#pragma once

#include <cstdint>
#include <vector>

#include "http/forms/file_ops.h"

// The core server's events of an object it opened for the user (to show at once: 53).
constexpr int32_t kFileOpEventOpened = 52, kFileOpEventShowNow = 53;

// One target of a command: an entry (container ObjID and Index; both -1 for none) and the user
// name of the pass (null for none).
struct FileOpTarget {
    int16_t objID = -1;
    int32_t index = -1;
    const char* user = nullptr;
};

// The run of one request: its core, its request, the destination (-1 none) and the position
// copies and moves go to, the objects the core server opened for the user, and whether the loop
// ends after this target.
struct FileOpPass {
    FileOpPass(FileOpCore& c, FileOpRequest& r) : core(c), request(r) {}
    FileOpCore& core;
    FileOpRequest& request;
    int16_t requestContainer = -1;  // the container of the request's object (-1: none)
    int16_t destination = -1;
    int16_t position = 0x7FFF;
    std::vector<int16_t> unsolicited;
    bool stop = false;
};

using FileOpStep = ZPErr (*)(FileOpPass& pass, const FileOpTarget& target);

// A row of the command table: the commands first..last, whether the command works inside the
// target's container (which is made current for it), and what it does.
struct FileOpCommandRow {
    int32_t first, last;
    bool inContainer;
    FileOpStep run;
};

// The row of a command; the unknown command's (which ends the loop with kFileOpUnknownCommand)
// for one the table does not hold.
const FileOpCommandRow& FileOpCommand(int32_t command);

// The object the core server opened for the user made current, noted and closed (kept cached).
void FileOpTakeUnsolicited(FileOpPass& pass);
// The object the core server opened for the user to be shown at once: where the request's
// container is a form that names the page to return to (form 11208, field 700), the object's
// address is added to that page's address, for its answer to go to; else taken as above.
void FileOpTakeShowNow(FileOpPass& pass);
