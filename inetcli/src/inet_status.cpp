// Readable words for the status codes of the session API and the core server's answers.
#include "inetcli/inet_status.h"

const char* InetStatusText(ZPErr code) {
    switch (code) {
        case kInetErrNoMemory2:
        case kInetErrNoMemory: return "out of memory";
        case kInetErrNoMatch: return "no single match";
        case kInetErrNoObject: return "no such folder or item";
        case kInetErrBadArgument: return "missing argument";
        case kInetErrNotLoggedIn: return "not logged in to the core server";
        case kInetErrWrongKind: return "not a kind of item this command takes";
        case kInetErrNoCurrent: return "no item open";
        case kInetErrWrongType: return "refused by the core server";
        case kInetErrCloseBusy:
        case kInetErrCloseRunning: return "the core server is busy with this session";
        case kInetErrNoFit: return "too large";
        case kInetErrNoShare: return "in use by another session";
        case kInetErrConnGone: return "the core-server connection is gone";
        case kInetErrNoRights: return "access denied";
        case kInetLoginUnknownUser: return "no such user";
        case kInetLoginNotAccepted: return "credentials not accepted for this kind of login";
        case kInetLoginTimeLimit: return "daily time limit used up";
        case kInetLoginBlocked: return "the core server accepts no logins now";
        case kInetErrOpenFailed: return "not found";
        case kInetErrBadDocument: return "unreadable connection document";
        default: return nullptr;
    }
}
