// The destination of a COPY or MOVE: its path taken apart as the request's own is, its parent
// opened beside the source's (or the source's when they are the same), the locks along it and
// the entry that holds its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_locks.h"
#include "http/url_parser.h"

class CICHTTP;

struct DAVDestination {
    CURLParser parser;                      // the web path's segments, as the request's are mapped
    std::string name;                       // its last segment
    bool sameParent = false;                // in the source's folder
    bool opened = false;                    // its parent was opened here (and is closed by Close)
    int16_t parent = -1;                    // the parent's ObjID
    std::unique_ptr<DAVPathLockList> locks;
    int32_t index = -1;                     // the entry of its name (-1 none)
    MLItem entry;
};

// Takes the destination text apart; false (answered 400) when it names no resource.
bool DAVParseDestination(CICHTTP& s, const char* text, DAVDestination* d);
// True when the destination is the request's target itself, or lies below it.
bool DAVDestinationInsideTarget(CICHTTP& s, const DAVDestination& d, bool* same);
// Opens the destination's parent (the current folder when it is the source's): 0, or the open's
// failure (nothing is left open); kDAVNotContainer when it is no folder.
constexpr int32_t kDAVNotContainer = 1014;
int32_t DAVOpenDestination(CICHTTP& s, DAVDestination* d);
// The locks along the destination (its parent current) and the entry of its name.
int32_t DAVDestinationLocks(CICHTTP& s, DAVDestination* d);
bool DAVFindDestinationEntry(CICHTTP& s, DAVDestination* d);
// Makes the destination's parent current again.
void DAVDestinationCurrent(CICHTTP& s, DAVDestination* d);
// Lets go of the destination's parent (when it was opened here); the source's is current then.
void DAVCloseDestination(CICHTTP& s, DAVDestination* d);
// The end of a COPY or MOVE that came (r 0) or failed (r its failure): on a failure what it was
// to replace stays (the session's deletions undone) and 403 (1030) or 500 with failMessage
// answers; else the replaced resource goes and 204 (one was replaced) or 201 answers. The
// destination's parent is let go either way.
void DAVFinishAtDestination(CICHTTP& s, DAVDestination* d, const char* method, int32_t r, bool replaced,
                            int32_t failMessage);
// The "Overwrite" header: false only for "F" (absent or any other value overwrites).
bool DAVOverwrite(CICHTTP& s);
