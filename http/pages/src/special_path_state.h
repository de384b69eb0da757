// The working values of one special-path open (special_path.cpp for the first element, the user
// element and the base object; special_walk.cpp for the rest of the path).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/obj_address.h"
#include "http/pages/special_paths.h"

enum class ElementKind : int32_t {
    kNone = 0,
    kPlain,
    kOpenIndex,
    kACL,
    kSubscribers,
    kRules,
    kGetInfo,
    kWhosOnline,
    kBuddyList,
    kListSubscribers,
    kResume,
    kItem,
    kItemAttachment,
    kSystemFolder,
    kName,
    kHistory,  // only as the keyword that follows an element
    kDone,
    kUserInfo,         // first-element forms
    kUserDesktop,
    kConference,
};

struct PathOpenState {
    PathOpenState(CICHTTP& session, HTTPPathCore& c) : s(session), core(c) {}
    CICHTTP& s;
    HTTPPathCore& core;
    std::vector<std::string> elements;
    size_t cursor = 0;  // the element being looked at
    size_t rest = 0;    // start of what is still to be opened by path
    ZPErr status = 0;
    int32_t resumeOption = 6;
    int32_t typedFolder = -1;
    int32_t objID = -1, index = -1;
    uint32_t cid = 0;
    std::string userName;
    bool hasUserName = false;
    ElementKind elementKind = ElementKind::kNone;
    ElementKind childOp = ElementKind::kNone;
    int32_t attachmentIndex = -1;
    ObjIDPathIDs ids;
    int32_t closeTime = -1;
    bool baseOpened = false;
    bool notifyPending = false;
    bool focusPending = false;
    bool touch = false;
    bool itemMarker = false;
    bool resolveNames = false;
    int32_t notify = 0;
    int32_t notifyID = 0;
    uint16_t attrs = 0;

    bool AtEnd() const { return cursor >= elements.size() || elements[cursor].empty(); }
    const std::string& Cur() const { return elements[cursor]; }
    // The element after the cursor; null when the path ends there.
    const std::string* Next() const {
        return cursor + 1 < elements.size() && !elements[cursor + 1].empty() ? &elements[cursor + 1] : nullptr;
    }
    bool MoreAfter(size_t at) const { return at + 1 < elements.size() && !elements[at + 1].empty(); }
    bool Legacy() const;
    bool IsWord(const std::string& e, const char* word, const char* legacyWord = nullptr) const;
    // The elements [first, end) as a core-server path in buf.
    std::vector<uint8_t> PathOf(size_t first, size_t end) const;
};

// The element kinds of a walked element and of the keyword after it.
ElementKind FollowingKeyword(const PathOpenState& st, const std::string& e);
// The open-user suffix element "__OPEN-USER_<CID n|index>[_<option>]": false when it is not one;
// sets *status 1081 when it is malformed.
bool ReadOpenUserSuffix(PathOpenState& st, const std::string& e, ZPErr* status);

// The walk over the elements from the cursor on, ending with the final open.
void WalkSpecialPath(PathOpenState& st);

// The object-id parse of a walked element with its log line; false when it is none.
bool DecodeObjIDElement(const char* text, ObjIDPathIDs* ids, const char* what);
