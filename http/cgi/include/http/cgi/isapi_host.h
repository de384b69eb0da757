// The host of server extensions (http/isapi.h): loading and unloading their shared objects,
// calling one for a request with a control block filled from the HTTP session, the connection
// ids through which the extension's callbacks find their call, requests that stay pending while
// the extension works on a thread of its own, and the synchronisation-services extension.
//
// Everything but the callbacks runs on the task kernel's thread. The callbacks may come from any
// thread: off the thread of the call they are handed to the task that waits for the pending
// request, which performs them and wakes the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/cgi/isapi.h"
#include "zp/zp_task.h"

class CICHTTP;
class CHTTPHeaderBag;

// One loaded extension.
struct tISAPIExt {
    std::string path;              // the shared object; empty once closed
    HSE_VERSION_INFO versionInfo{};
    PFN_GETEXTENSIONVERSION getExtensionVersion = nullptr;
    PFN_HTTPEXTENSIONPROC httpExtensionProc = nullptr;
    PFN_TERMINATEEXTENSION terminateExtension = nullptr;
    PFN_BEGINEXTENSION beginExtension = nullptr;  // synchronisation services only
    void* module = nullptr;        // the dlopen handle
    int32_t exceptionCount = 0;
    bool syncServices = false;     // counted in the synchronisation-services count
};

// One call of an extension.
struct tISAPICall {
    tISAPIExt* ext = nullptr;
    CICHTTP* session = nullptr;    // null for a session-less call
    EXTENSION_CONTROL_BLOCK ecb{};
    std::string method, scriptName, pathInfo, queryString, pathTranslated, contentType;
    bool hasTranslated = false;
    uint32_t status = 0;           // what HttpExtensionProc returned
    bool taskAware = false;        // the extension has BeginExtension
    std::thread::id thread;        // the thread the call runs on
    ZPTaskID waitTask;             // the task of a pending wait
    // What the extension sent through the session.
    bool sentHeader = false;
    bool wroteBody = false;

    // Shared with the extension's threads, under lock.
    std::mutex lock;
    std::condition_variable handed;
    bool doneWithSession = false;  // HSE_REQ_DONE_WITH_SESSION came (maybe before the wait began)
    bool ended = false;            // the call is over: callbacks are refused
    int wakeFd = -1;               // eventfd of the pending wait, -1 outside it
    struct HandOver {
        std::function<int()> work;
        int result = FALSE;
        int error = 0;
        bool finished = false;
    };
    std::deque<HandOver*> queue;   // callbacks from other threads, for the waiting task
};

struct ISAPISyncState {
    tISAPIExt* activeSyncExt = nullptr;
    bool syncBegun = false;
    int32_t syncExtCount = 0;
    bool syncStarted = false;
};
ISAPISyncState& ISAPISync();
// Adds the CGI room to the server (the program's start-up does, before the module starts): once the
// module has started, the synchronisation-services extension that a handler loaded gets its start
// call, once.
void HTTPInstallCGIRoom();

// An extension by name: a path from '/' as it is, else below the application folder. A name
// ending in ".dll" stands for the ".so" of the same base name. The one already loaded from that
// path is returned; null when it cannot be loaded (logged).
tISAPIExt* LoadExt(const char* name);
void UnloadExt(tISAPIExt* ext);
// Off: LoadExt loads nothing (programs that feed arbitrary documents to the parsers, such as the
// fuzz targets, must not map whatever shared object a document names). On by default.
void ISAPISetLoading(bool allowed);
void UnloadAllExts();
void ResetSyncServices();
// The number of loaded extensions.
size_t ISAPILoadedCount();

// Calls the extension for the session's request (session null: a session-less call). 0 on
// success, -1 on failure, 1002 without memory. A pending request waits here, without holding
// the kernel thread, until the extension ends it, until it stays silent for the connection's
// time-out, or until the program stops.
int32_t CallExt(tISAPIExt* ext, CICHTTP* session, const char* method, const char* scriptName, const char* pathInfo,
                const char* queryString, const char* pathTranslated);

std::shared_ptr<tISAPICall> FindCallByConnID(HCONN connID);
HCONN FindConnIDByCall(const tISAPICall* call);
// The connection ids start at 4096 and climb by one per call; tests that count from there
// restart them (only while no call is registered; false otherwise).
bool ISAPIRestartConnIDs();
size_t ISAPIRegisteredCalls();

// The program's own core-server connection, as the variables MG_SERVER_IP and MG_SERVER_PORT
// tell it: the hook (installed from above at start-up) gives the address of that connection's
// link ("host:port", an IPv6 host in brackets) and true, or false while it has no valid link.
typedef bool (*tISAPIServerAddressHook)(std::string* address);
void ISAPISetServerAddressHook(tISAPIServerAddressHook hook);
// The two variables from such an address: the host without brackets and the port after the
// last ':' (an IPv6 host holds colons of its own). An address without a port gives no port.
void ISAPISplitServerAddress(const std::string& address, std::string* host, std::string* port);

// The callbacks of the control block.
int ISAPIGetServerVariable(HCONN hConn, const char* name, void* buffer, uint32_t* size);
int ISAPIWriteClient(HCONN connID, const void* buffer, uint32_t* bytes, uint32_t flags);
int ISAPIReadClient(HCONN connID, void* buffer, uint32_t* size);
int ISAPIServerSupportFunction(HCONN hConn, uint32_t request, void* buffer, uint32_t* size, uint32_t* dataType);

// The header text of HSE_REQ_SEND_RESPONSE_HEADER (at most length bytes): its lines into bag
// (cookies as "Set-Cookie0", "Set-Cookie1", ...; names that are no tokens, and the framing
// headers, left out), a Content-Length into *contentLength (-1 without one or with a bad one).
// The offset where the body text begins (length when it has none).
size_t ISAPIParseHeader(const char* text, size_t length, CHTTPHeaderBag* bag, int64_t* contentLength);
// The status text ("404 Not Found"; null: "200 OK"): code 100 to 599 and its reason text; any
// other text gives 500 and no reason.
void ISAPIParseStatus(const char* status, int32_t* code, std::string* reason);
