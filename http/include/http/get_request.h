// The start of a GET of a path (and of "__Search", the edit forms and "__Touch"): the path brought
// into the session's URL space, the suffixes and "Action" values that ask for a history or a
// picture, typed paths, creation and the public-search limit; the URL arguments that name a
// command on the target; and the choice of the page once the target is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CICHTTP;
struct ViewFilter;
struct HTTPObjCacheItem;
struct MLItem;

// What the path's start found, for the steps that follow.
struct HTTPGetStart {
    bool imagePath = false;     // under "Images" (or "__WWW" then "Images")
    bool inBandImage = false;   // "Action" names a picture held in a field of the target
    bool answered = false;      // the request was answered (curOp is opDone)
    char action[256] = {};      // the "Action" argument as it came
};

// Path normalisation, the "^H" and "^P" suffixes, "Action", typed paths, "__Create" and the
// public-search limit, in that order; then the server path of the target. Answers the request
// itself (403, 500, 503) where those steps refuse it.
HTTPGetStart HTTPStartGetPath(CICHTTP& session);

// The target of the request's path (pURLParser) when one of its elements names an object that only
// the path resolver finds (by its identifiers, its place in the listing, a calendar or contact
// resource name): the part before it opened as a server path, the rest resolved, the entry found
// opened as the current object. 0 with the objects opened counted in *opened (all closed again on
// an error), else the first error; -1 when no element needs the resolver.
ZPErr HTTPOpenThroughResolver(CICHTTP& session, int32_t* opened);

// A session's counted public search ends (its reset or end).
void HTTPReleasePublicSearch(CICHTTP& session);

// URL commands: an argument name (any letter case) and the command it names. Names are compared
// as names, so that a name that merely hashes like "DELETE" or "SEND" carries out nothing. code is
// the name's text hash, which the index operations take.
enum class HTTPURLCommandKind { kNone, kSubscribe, kNavigate, kView, kAcceptChat, kIgnoreChat, kIndexOperation };
struct HTTPURLCommand {
    HTTPURLCommandKind kind = HTTPURLCommandKind::kNone;
    uint32_t code = 0;        // HashStr of the upper-cased name
    int32_t navigation = 0;   // kNavigate: 1 NEXT .. 6 PREVINTHREAD
};
HTTPURLCommand HTTPURLCommandOf(const char* name);
// The room that carries out index operations and item navigation installs these; without them
// such a command is answered 501. The GET hands each the request with the command's argument
// already removed from the URL arguments (value: the argument's value, null without one), and
// goes on as the answer says: the request was answered (or finished) by the command, a redirect
// to curHTTPPath (status 302) is to be sent, or the request's own target is to be shown.
enum class HTTPURLCommandResult { kAnswered, kRedirect, kShowTarget };
struct HTTPURLCommandHooks {
    HTTPURLCommandResult (*indexOperation)(CICHTTP& session, uint32_t code, const char* value) = nullptr;
    HTTPURLCommandResult (*navigate)(CICHTTP& session, int32_t option) = nullptr;
};
void HTTPSetURLCommandHooks(const HTTPURLCommandHooks& hooks);
// The commands the GET carries out itself (SUBSCRIBE, ACCEPTCHAT, IGNORECHAT), and the run of
// argument n's: the argument is removed; done false when the command did nothing (an ACCEPTCHAT
// without an invitation to accept) and the walk of the arguments goes on.
bool HTTPIsTargetCommand(const HTTPURLCommand& c);
HTTPURLCommandResult HTTPRunTargetCommand(CICHTTP& session, const HTTPURLCommand& c, int32_t n, bool* done);
const HTTPURLCommandHooks& HTTPGetURLCommandHooks();
// The form id a "VIEW" value selects ("list" -1, "day" 160, "week" 159, "month" 158, "today"
// 164); false for other values, which change nothing.
bool HTTPViewFormID(const char* value, int32_t* formID);

// The page that answers an open target.
enum class HTTPGetPage {
    kTouchImage,      // "__Touch": the one-pixel image
    kHistory,         // a HISTORY object
    kSessionMonitor,  // a SYSTEMMONITOR object
    kUserList,        // a USERLIST object
    kCreate,          // creation in the folder
    kPicture,         // a picture of a container's field
    kRuleRun,         // "Action=RunRule" on a container
    kSearchForm,      // "__Search" on a container
    kChatRedirect,    // a folder of subtype IMFOLDER: to its "__Chat" page
    kFolderPage,      // a container named with its trailing "/"
    kSlashRedirect,   // a container named without it: 301 to the URL with it
    kLeaf,            // a document, file, message or form: its header decides
    kNoPage,          // nothing serves this target: answered 404
};
HTTPGetPage HTTPChooseGetPage(int32_t curOp, uint16_t objectType, uint8_t subtype, bool trailingSlash,
                              bool noSlashRedirect);

// What a leaf object's header decides: a form page, the file's bytes, or nothing that serves it
// (answered 404). mimeType is the "MIME Types" list's type for the item's name (null: none),
// overrideType the "contenttype" setting or the URL handler's type when it applies to the item.
enum class HTTPLeafPage { kForm, kFile, kNoPage };
HTTPLeafPage HTTPChooseLeafPage(uint16_t objectType, bool hasSysID, uint16_t formID, const char* mimeType,
                                const char* overrideType);

// The headers of a message's attachment sent by its bytes: what came with a mail must never act
// as a page of the site (its scripts would run with the site's origin and the user's session).
// Every attachment gets "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox"
// (a document that renders all the same has an origin of its own and runs no script); a type the
// browser would run or render as a document (HTML, XML, SVG, script) is also sent as a download,
// "Content-Disposition: attachment" with the name percent-encoded (RFC 5987).
struct HTTPHeaderLines {
    std::vector<std::pair<std::string, std::string>> lines;
};
HTTPHeaderLines HTTPAttachmentHeaders(const char* mimeType, const std::string& name);
// Whether a MIME type is one the browser runs or renders as a document of its own.
bool HTTPActiveContentType(const char* mimeType);

// The 49-byte GIF of one transparent pixel that "__Touch" answers.
extern const uint8_t kHTTPTouchImage[49];

// The state of one GET of the session: the folder whose listing is searched for a home page or
// listed, the entries seen, the candidate home page, and the file being sent with the cache item
// it fills.
struct HTTPGetState {
    struct Entry {
        std::string name;
        int32_t index = -1;
        uint16_t type = 0;
    };
    int16_t folderObjID = -1;
    int32_t opened = 0;            // objects this request opened (closed at its end)
    bool listing = false;          // list the folder (no home page is looked for, or none found)
    std::vector<Entry> entries;
    int32_t candidate = -1;        // index of the home page chosen so far
    int32_t candidateQuality = 0;  // its "Accept" quality (1000 the best)
    bool homePage = false;         // the page being sent is a folder's home page
    HTTPObjCacheItem* cacheItem = nullptr;
    std::string cacheData;         // what the file sent so far, for the cache item
    bool cacheFull = false;        // too large to keep: the item is dropped at the end
    uint32_t modified = 0;
    std::string type;
    // A picture converted by the request's image arguments: the kinds, its bytes gathered whole
    // (sent once converted, never cached), and the send headers' flag kept for the end.
    bool convert = false;
    int32_t convertFrom = 0, convertTo = 0;
    std::string convertData;
    // The save-back of the converted picture ("SaveDest", else "EmbedDest"): empty when none.
    std::string saveDest;
    bool saveEmbedded = false;
    // A server-parsed document (1 run on every request, 2 "parsed once": the browser may keep
    // it seven days): its text gathered whole, run as a page once it is in.
    int32_t ssiMode = 0;
    std::string parsedText;
    MLItem* parsedItem = nullptr;  // the open document's entry
    // A listing from the site's list templates (the page producers' room runs it): the phase of
    // a two-pane listing (0 its folders, 1 its items), the sort the pane's view was made with
    // (sort, group, sort flags), and the session's walk before the view, given back at the end of
    // the request (none: the walk was not changed).
    int32_t listPhase = 0;
    int32_t listSort[3] = {0, 0, 0};
    std::unique_ptr<ViewFilter> savedWalk;
    HTTPGetState() = default;
    HTTPGetState(const HTTPGetState&) = delete;
    HTTPGetState& operator=(const HTTPGetState&) = delete;
    ~HTTPGetState();
};
// The GET's state of the session, made on first use (null when memory runs out).
HTTPGetState* HTTPGetStateOf(CICHTTP& session);
// The end of a session's request: an item it was still filling leaves the cache, its state goes.
void HTTPEndGetRequest(CICHTTP& session);

// The listing of a logged-in user's folder from the site's templates, installed from above (the
// page producers' room): true when it takes the request over (the site has templates), false to
// leave the folder to the built-in listing.
typedef bool (*HTTPFolderListingHook)(CICHTTP& session);
void HTTPSetFolderListing(HTTPFolderListingHook hook);

// The conversion of a picture download by the request's image URL arguments, installed from above
// (the page producers' room): the handle to send, as CICHTTP::DoImageConvert gives it. Without it
// a picture is sent as it is stored.
typedef ZPHandle (*HTTPImageConvertHook)(CICHTTP& session, int32_t sourceKind, int32_t destKind, ZPHandle& source,
                                         char* type, size_t typeSize);
void HTTPSetImageConverter(HTTPImageConvertHook hook);
// A picture held in a field of the open object (the request's "Action" names it), installed from
// above; the GET hands it the object's header event. Without it such a request is answered 501.
typedef void (*HTTPPictureHook)(CICHTTP& session, int32_t result, MLItem* item);
void HTTPSetPictureSender(HTTPPictureHook hook);
// The save-back of a converted picture of a logged-in download ("SaveDest", "EmbedDest"),
// installed from above: 0 when stored; else the code, *created telling whether the file was made
// (its upload failed: the picture is sent all the same) or not (the request is refused by the
// code: 1030 403, 1081 404, any other 500). Without it nothing is saved back.
typedef ZPErr (*HTTPPictureSaveHook)(CICHTTP& session, const char* destination, bool embedded, const void* data,
                                     uint64_t length, bool* created);
void HTTPSetPictureSaveBack(HTTPPictureSaveHook hook);
// A server-parsed document of a download compiled and run as the page of the request (its
// output sent as it is made), installed from above: 0, else the compiler's or the run's code.
// Without it such a document is sent as text/html as it is stored.
typedef ZPErr (*HTTPParsedDocumentHook)(CICHTTP& session, const std::string& text, MLItem* item);
void HTTPSetParsedDocumentRunner(HTTPParsedDocumentHook hook);
// The largest server-parsed document run as a page: a larger one is refused (500).
inline constexpr uint64_t kHTTPParsedDocumentMax = 4ull << 20;

// The browser sent (302) to a path of the site: the request's path and URL parser become the path,
// the full URL is built from it (the request's arguments are not carried along), and the head goes
// out with its Location and no body.
void HTTPRedirectToPath(CICHTTP& session, const char* path);

// A RAD form (an application form of form id 8921 whose windows the core server opens as objects
// of their own) opened by a GET, installed from above (the page producers' room): it waits for the
// windows and sends the browser to the first, or answers the form's own page. Without it such a
// form is shown as any form.
typedef void (*HTTPRADFormHook)(CICHTTP& session);
void HTTPSetRADFormPage(HTTPRADFormHook hook);
inline constexpr uint16_t kHTTPRADFormID = 8921;

// The rules of a folder run by "Action=RunRule" ("Type" and "Index" choose them), installed from
// above (the page producers' room): the folder opened by the GET is the current object; the hook
// answers the request (a 302 to an object the rules opened for the session, else 204, or the
// refusal). Without it such a request is answered 501.
typedef void (*HTTPRuleRunHook)(CICHTTP& session);
void HTTPSetRuleRunPage(HTTPRuleRunHook hook);

// The largest picture download converted by its image arguments: a larger one is refused (500).
inline constexpr uint64_t kHTTPConvertFileMax = 64ull << 20;

// Installs the GET operation for the request codes of the GET family (and the codes its steps
// move the request to), unless others serve them.
void HTTPInstallGetOperation();
