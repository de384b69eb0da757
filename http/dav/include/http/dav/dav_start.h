// The first step of every WebDAV, CalDAV and CardDAV method (PUT, DELETE, MOVE, COPY, MKCOL,
// OPTIONS, PROPFIND, PROPPATCH, LOCK, UNLOCK, ACL, REPORT): the method is checked against the
// site's WebDAV features and the login, the XML body parsed, the path mapped, and the target or
// its parent folder opened for the method's handler. A few requests are answered here at once:
// an anonymous PROPFIND of "/", the principal-search-property-set REPORT and every refusal. Once
// the target is open the method's handler (DAVMethodStep) carries the method on; a method without
// one is answered 501 and its object let go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/dav/dav_request_xml.h"
#include "http/options_method.h"

class CICHTTP;
class DAVXMLDocument;
class CVCalendarParser;
class CVCardParser;
class DAVPathLockList;
class DAVLockList;
class CCalSearchList;
class CCardSearchList;
class CCardDAVMatch;
class CCalDAVMatch;
class CExclusionList;
struct DAVReportState;


// The WebDAV state of one request, made by its first step and dropped by CICHTTP::Reset.
struct HTTPDAVState {
    HTTPDAVState();
    ~HTTPDAVState();
    std::unique_ptr<DAVRequestXML> requestXML;
    // The body as a document of the XML layer, over requestXML's tree (so declared after it: it
    // goes first).
    std::unique_ptr<DAVXMLDocument> document;
    // The parser of a CalDAV or CardDAV PUT, each with its in-use mark.
    std::unique_ptr<CVCalendarParser> calendarParser;
    bool calendarParserInUse = false;
    std::unique_ptr<CVCardParser> cardParser;
    bool cardParserInUse = false;
    // OPTIONS of a name not taken yet that ends in '/' (a collection's: no PUT makes it).
    bool optionsOfMissingCollection = false;
    // Client flags: the Mac OS X address book, any other client; the principal-match flag.
    bool macAddressBookClient = false, generalClient = false, principalMatch = false;
    // What the PROPFIND body asked for.
    bool principalRequest = false, namesOnly = false;
    // The open attribute flags of the listing the handler reads, and the request's listing
    // options (0x04, 0x08, 0x10, 0x20 and 0x8000) that a PUT copies into them.
    uint16_t openAttrs = 0;
    uint16_t listingOptions = 0;
    // The object was opened for a DAV method; the open's start and end (microseconds).
    bool openedForDAV = false;
    // The target itself is the open object (opened by its name, not found in its parent's
    // listing): its own item is its entry.
    bool targetOpen = false;
    int64_t openStart = 0, openEnd = 0;
    // The request's last path segment as received and its safe file name.
    char lastSegment[256] = {};
    char safeName[64] = {};
    // The "Depth" header as the method read it (0x8000 for "infinity").
    int32_t depth = 0;
    // A PROPFIND whose members are being streamed, and the href of its collection.
    bool streaming = false;
    std::string collectionHref;
    // The locks along the request's URL (GetObjectLockData).
    std::unique_ptr<DAVPathLockList> pathLocks;
    // The locks held inside the target collection (DAVCollectMemberLocks).
    std::vector<std::unique_ptr<DAVLockList>> memberLocks;

    // REPORT: the kind of report, its result limit and the responses counted against it.
    int32_t reportKind = 0;
    uint32_t reportLimit = 0, reportCount = 0;
    // The calendar-data selection (read once) and the addressbook-query's filter and address-data
    // selection; whether a property asked for address data.
    bool calendarSelectionRead = false, cardSelectionRead = false, addressDataAsked = false;
    std::unique_ptr<CCalSearchList> calendarSelection;
    std::unique_ptr<CCardDAVMatch> cardMatch;
    std::unique_ptr<CCardSearchList> cardSelection;
    // The calendar-query's filter, and the excluded occurrences of repeating items.
    std::unique_ptr<CCalDAVMatch> calendarMatch;
    std::unique_ptr<CExclusionList> exclusions;
    // What the REPORT handler keeps between the listing's calls.
    std::unique_ptr<DAVReportState> report;
};

// The session's DAV state, made on first use; null when memory runs out.
HTTPDAVState* HTTPDAVStateOf(CICHTTP& session);
// The name a path segment is stored under (a file's or folder's): shortened to the store's 63
// bytes keeping its extension, with \ / : * " < > | as "-"; a "?" stays, since the store holds it
// and a client reads back the name it wrote (only a URL's own "?" starts its query).
void DAVStoredName(const char* segment, char* out, size_t size);

// Registers the room's methods (their rows, DAVMethods) and its OPTIONS operation with the server;
// a method or code that another room has already is a registration fault (the module does not
// start).
void HTTPInstallDAVOperations();
// Adds the WebDAV room to the server (the program's start-up does, before the module starts): its
// methods' first steps are installed when the module starts.
void HTTPInstallDAVRoom();
