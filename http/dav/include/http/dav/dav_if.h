// The If header (RFC 4918 section 10.4) and the lock judgement of a request: the header read as
// its grammar says (tagged or untagged lists of state tokens, entity tags and Not), evaluated as
// a precondition against the locks of the target and of its path, and the decision whether the
// request holds a token of every lock that the change would pass through. Neither answers the
// client: the session's EvaluateIfHeader and CheckLock do, from what these return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/dav/dav_locks.h"

// The pieces of an If header in order. Malformed ends the scan (why() tells why).
class DAVIfScanner {
  public:
    enum class Piece { kTag, kOpen, kClose, kNot, kStateToken, kETag, kEnd, kMalformed };
    explicit DAVIfScanner(const char* header);
    bool Tagged() const { return fTagged; }
    // The next piece; its text (the tag, token or entity tag) into *text.
    Piece Next(std::string* text);
    const char* Why() const { return fWhy; }

  private:
    const char* fP;
    bool fTagged = false, fInList = false, fNot = false, fEmptyList = false;
    const char* fWhy = "";
};

// True when two texts name the same resource: scheme and authority, a trailing '/' and letter
// case do not count, percent escapes are decoded.
bool DAVSameResource(const std::string& a, const std::string& b);

// What the If header is evaluated against.
struct DAVIfSubject {
    bool matchTarget = false;                 // the request changes its target
    DAVLockList* own = nullptr;               // the target's locks (null: none, or no target)
    const DAVPathLockList* path = nullptr;    // the locks along the request's URL
    const DAVPathLockList* destination = nullptr;  // along the destination's (COPY, MOVE)
    // The locks held inside the target collection (DELETE, MOVE), each list's path its member.
    std::vector<DAVLockList*> members;
    bool hasItem = false;                     // the target exists
    std::string etag;                         // its entity tag, without quotes
    std::vector<std::string> targetNames;     // the texts that name the target in a tagged list
    std::function<std::string()> syncToken;   // the sync token of the current collection
};

// The header as a precondition: true when a list of it holds (an absent or empty header holds).
// tokenOut (a lock refresh): the state token the header names; a second token makes the header
// malformed, which is false.
bool DAVEvaluateIf(const char* header, const DAVIfSubject& subject, std::string* tokenOut = nullptr,
                   std::string* why = nullptr);

// What a change touches, for the lock judgement.
struct DAVLockScope {
    bool targetCounted = false;  // the target's own locks (or, missing, its parent's) count
    bool singleLock = false;     // every lock counted needs a token of its own (DELETE, MOVE)
    bool skipSource = false;     // the source is only read (COPY)
    DAVLockList* own = nullptr;
    DAVPathLockList* path = nullptr;
    DAVPathLockList* destination = nullptr;
    // The locks held inside the target collection, which the change removes with it: each needs
    // a token of its own (DELETE, MOVE).
    std::vector<DAVLockList*> members;
    uint32_t user = 0;           // the requesting user's client id
    std::string targetHref;      // the target as the 423 answer names it
};

struct DAVLockJudgement {
    enum class Verdict { kPass, kForeign, kLocked } verdict = Verdict::kPass;
    int32_t sourceLocks = 0, destinationLocks = 0;
    std::vector<std::string> holders;  // the roots of the locks no token was given for (423)
};

DAVLockJudgement DAVJudgeLocks(const char* ifHeader, const DAVLockScope& scope);
