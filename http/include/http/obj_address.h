// Object addressing in URL paths: the path elements that name a core-server item by its
// identifiers rather than by its name, so that a link stays valid when the item is renamed or
// moved. The forms (hexadecimal numbers have exactly 8 digits, "S" stands for this server's own
// SiteID):
//   #<SysID>[.<AttIdx>], #$<SiteID>-<MsgID>[.<AttIdx>]   (also "%23" for "#")   hash reference
//   CID<decimal>                                                             a user's client id
//   F[O|A|L][V<version>-]<MsgID>[-<ThreadID> for L]                          form reference
//   I<SysID>[.<AttIdx>]                                                      item id
//   T[<kind>-|-]{S|<SiteID><sep>}<ThreadID>[-{S<MsgID>|<SiteID>-<MsgID>|<MsgID>}][.<AttIdx>]
//   {S|<MsgID>-<SiteID>... } hexadecimal form: {S<MsgID>|<MsgID>-<SiteID>}[-<SysID>][.<AttIdx>]
#pragma once

#include <cstddef>
#include <cstdint>

// What one element names. Every field is set by the parsers, also on failure.
struct ObjIDPathIDs {
    uint32_t msgID = 0;     // low 32 bits of the item's message id (field 39)
    uint32_t siteID = 0;    // high 32 bits of it; for forms the top bit marks a version
    uint32_t sysID = 0;     // the item id (field 40)
    uint32_t threadID = 0;  // low 32 bits of the thread id (field 38)
    uint32_t cid = 0;       // a user's client id
    int16_t attIdx = -1;    // the index after '.', -1 none
    int32_t kind = 0;       // the kind letter's code, 0 none

    bool HasIDs() const { return msgID || sysID || cid || (threadID && siteID); }
};

// This server's own SiteID, which "S" stands for; installed from above where the configuration
// is loaded. Without a source it is 0.
void SetObjIDServerSiteSource(uint32_t (*source)());
uint32_t ObjIDServerSiteID();

// The reference after "#" or "%23": "$" and SiteID-MsgID (exactly 8 hexadecimal digits each) or
// a decimal SysID, then an optional '.' and decimal AttIdx. True with *end after the reference;
// false leaves the outputs reset and *end at the element's start.
bool ParseHashObjID(const char* element, ObjIDPathIDs* ids, const char** end);
// One element of the forms above; true when the element begins with one (it may continue past
// it: *end tells where the parsed part ends). On failure the outputs are reset and *end is the
// element's start. end may be null.
bool ParseObjIDPathElement(const char* element, ObjIDPathIDs* ids, const char** end);
// A form reference: parses with a MsgID, a SiteID whose top bit is set and no AttIdx.
bool IsFormRefPathElement(const char* element);
