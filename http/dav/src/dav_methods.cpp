// The WebDAV, CalDAV and CardDAV methods of the room, one row each: the request method and its
// operation code, what decoding does for it (its body, login forms, the login it needs, whether it
// changes the store), the WebDAV features it needs, where OPTIONS names it in Allow, its first
// step and its handler. The room registers the rows with the server; the server's method table,
// the handlers' dispatch and OPTIONS' Allow read them from here.
#include "http/dav/dav_frame.h"

#include "http/http_session.h"
#include "http/options_method.h"
#include "dav_handlers.h"

namespace {

constexpr uint32_t kBodyNoForms = kOpKeepsBody | kOpNoLoginForms;
constexpr uint32_t kChanges = kOpNeedsLogin | kOpWritesStore;
// Where a method that changes an existing resource is named: on collections and other resources
// (not on the top of the user's space, which has no name of its own), for a writer.
constexpr HTTPAllowRule kOnExistingForWriter{kAtCollection | kAtResource, kIfWritable};
// Where the reading methods are named: wherever something is there to read.
constexpr HTTPAllowRule kWhereItIs{kAtServerRoot | kAtExisting};

std::vector<DAVMethodRow> MakeRows() {
    return {
        {{.op = opPut, .method = "PUT", .flags = kOpStreamsBody | kChanges, .builtIn = DAVPutStart,
          .allow = {{kAtResource | kAtMissing, kIfWritable}}},
         DoPUT},
        // DELETE and PUT take the login forms of a browser; the other methods none.
        {{.op = opDelete, .method = "DELETE", .flags = kOpKeepsBody | kChanges, .builtIn = DAVParentMethodStart,
          .davGate = kAnyDAVFeature, .allow = {kOnExistingForWriter}},
         DoDELETE},
        {{.op = opMove, .method = "MOVE", .flags = kBodyNoForms | kChanges, .builtIn = DAVParentMethodStart,
          .davGate = kAnyDAVFeature, .allow = {kOnExistingForWriter}},
         DoMOVE},
        {{.op = opPropfind, .method = "PROPFIND", .flags = kBodyNoForms, .builtIn = DAVPropfindStart,
          .davGate = kAnyDAVFeature, .allow = {kWhereItIs}},
         DoPROPFIND},
        {{.op = opCopy, .method = "COPY", .flags = kBodyNoForms | kChanges, .builtIn = DAVParentMethodStart,
          .davGate = kAnyDAVFeature, .allow = {kOnExistingForWriter}},
         DoCOPY},
        {{.op = opProppatch, .method = "PROPPATCH", .flags = kBodyNoForms | kChanges, .builtIn = DAVProppatchStart,
          .davGate = kAnyDAVFeature, .allow = {kOnExistingForWriter}},
         DoPROPPATCH},
        {{.op = opMkcol, .method = "MKCOL", .flags = kBodyNoForms | kChanges, .builtIn = DAVParentMethodStart,
          .davGate = kAnyDAVFeature, .allow = {{kAtAnyMissing, kIfWritable}}},
         DoMKCOL},
        // ACL answers wherever its target is (rights are changed on the core server only); Allow
        // names it where the object keeps an access list. A read-only site does not refuse it.
        {{.op = opAcl, .method = "ACL", .flags = kBodyNoForms | kOpWritesStore, .builtIn = DAVParentMethodStart,
          .davGate = kDAVACL, .allow = {{kAtCollection, kIfACLObject}}},
         DoACL},
        {{.op = opReport, .method = "REPORT", .flags = kBodyNoForms, .builtIn = DAVReportStart,
          .davGate = kAnyDAVFeature, .allow = {kWhereItIs}},
         DoREPORT},
        // A LOCK of a name not taken yet makes the resource.
        {{.op = opLock, .method = "LOCK", .flags = kBodyNoForms | kChanges, .builtIn = DAVParentMethodStart,
          .davGate = kDAVLocking, .allow = {{kAtCollection | kAtResource | kAtAnyMissing, kIfWritable}}},
         DoLOCK},
        {{.op = opUnlock, .method = "UNLOCK", .flags = kBodyNoForms | kChanges, .builtIn = DAVParentMethodStart,
          .davGate = kDAVLocking, .allow = {kOnExistingForWriter}},
         DoUNLOCK},
        // The PUT of a calendar or contact resource goes on under a code of its own.
        {{.op = opPutCalendar, .flags = kOpWritesStore, .builtIn = DAVPutContinue}, DoCalDAVPUT},
        {{.op = opPutContact, .flags = kOpWritesStore, .builtIn = DAVPutContinue}, DoCardDAVPUT},
    };
}

}  // namespace

const std::vector<DAVMethodRow>& DAVMethods() {
    static const std::vector<DAVMethodRow> rows = MakeRows();
    return rows;
}
