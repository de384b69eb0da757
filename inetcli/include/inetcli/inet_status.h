// Status codes of the core-server session API. Every operation answers a signed status, 0 for
// success; codes the core server sends in a reply pass through unchanged. The protocol servers
// turn these codes into their wire replies through their own error table (svc/error_table.h);
// they name the codes with the constants below, never with bare numbers.
#pragma once

#include "zp/zp_types.h"

// Codes produced by the session API itself.
enum : ZPErr {
    kInetErrNoMemory2 = 1002,    // out of memory; no login record or session for the pool
    kInetErrNoMatch = 1003,      // a name or client id did not resolve to exactly one match
    kInetErrNoObject = 1005,     // no open object with the given ObjID
    kInetErrBadArgument = 1007,  // a required text or record is missing
    kInetErrNotLoggedIn = 1010,  // the session has no logged-in connection
    kInetErrNoClose = 1011,      // no close in progress on the connection
    kInetErrWrongKind = 1014,    // not a kind of object the operation accepts, or no listing
    kInetErrNoCurrent = 1015,    // ObjID -1 and there is no current object
    kInetErrWrongType = 1017,    // wrong item type, refused field, or a server too old
    kInetErrCloseBusy = 1018,    // a close of another object is in progress
    kInetErrNoFit = 1020,        // the result does not fit, or the entry to remove is not there
    kInetErrNoShare = 1021,      // an object is open but cannot be shared with this session
    kInetErrConnGone = 1027,     // the connection object is invalid or gone
    kInetErrNoRights = 1030,     // the user has no access right for the operation
    kInetErrCloseRunning = 1067, // the close in progress has not finished
    kInetErrOpenNOP = 1068,      // the server answered an open with an object already sent unsolicited
    kInetErrOpenFailed = 1081,   // the item or object was not found or could not be opened
    kInetErrNoMemory = 1201,     // an object proxy or connection could not be created
    kInetErrBadDocument = 1202,  // the connection document is unreadable or names no usable type
    kInetErrPackOverflow = 1213, // a packed open query does not fit its attribute area
};

// Refusals of a login, as the core server answers them through CInetClient::AuthLogin.
enum : ZPErr {
    kInetLoginRefused = 1003,     // invalid user id or password
    kInetLoginUnknownUser = 1035, // no such user
    kInetLoginNotAccepted = 1046, // the credentials were not accepted for this kind of login
    kInetLoginTimeLimit = 1049,   // the user's daily time limit is used up
    kInetLoginBlocked = 1053,     // the core server accepts no logins now
};

// A login refusal that counts as a failed authentication and a strike against the client address.
inline bool InetLoginCountsStrike(ZPErr code) {
    return code == kInetLoginRefused || code == kInetLoginUnknownUser || code == kInetLoginBlocked;
}
// A login refusal that means "wrong credentials" to the client (the user may try again).
inline bool InetLoginBadCredentials(ZPErr code) {
    return code == kInetLoginRefused || code == kInetLoginUnknownUser;
}
// A "not found" answer of an open: no object, no current object, or nothing of that name.
inline bool InetNotFound(ZPErr code) {
    return code == kInetErrNoCurrent || code == kInetErrOpenFailed || code == kInetErrNoObject;
}

// A few words a client can read for a status code of the session API or of the core server
// ("no such folder or item" for 1005); null for a code it does not name. Protocol replies give it
// beside the number, so that no client sees the number alone.
const char* InetStatusText(ZPErr code);
