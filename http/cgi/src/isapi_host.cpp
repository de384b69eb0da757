// The extension host: loading extensions, calling them for requests, connection ids, pending
// requests and the synchronisation-services extension.
#include "http/cgi/isapi_host.h"

#include <dlfcn.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "http/http_session.h"
#include "http/http_sites.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_tasklist.h"

namespace {

bool HostLogOn(int level) { return HTTPModuleLogLevel() >= level; }

// Kernel thread only.
std::vector<std::unique_ptr<tISAPIExt>>& Loaded() {
    static std::vector<std::unique_ptr<tISAPIExt>> list;
    return list;
}
// Extensions unloaded while calls of theirs were still running: closed when the last one ends.
std::vector<std::unique_ptr<tISAPIExt>>& Retired() {
    static std::vector<std::unique_ptr<tISAPIExt>> list;
    return list;
}
// Calls running per extension (kernel thread only).
std::vector<std::pair<const tISAPIExt*, int32_t>>& ExtRunning() {
    static std::vector<std::pair<const tISAPIExt*, int32_t>> list;
    return list;
}

// The connection ids, shared with the extensions' threads.
std::mutex gCallsLock;
std::vector<std::pair<HCONN, std::shared_ptr<tISAPICall>>> gCalls;
HCONN gNextConnID = 4096;

ISAPISyncState gSync;
bool gLoading = true;

std::string ExtFileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool EndsWithNoCase(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

std::string ExtAppFolder() {
    const std::string& f = HTTPGetServerSettings().cgiAppFolder;
    std::string folder = f.empty() ? std::string(ZPProgramFolder()) : f;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

void CloseExt(tISAPIExt* ext) {
    ext->path.clear();
    if (!ext->module) return;
    if (ext->terminateExtension) {
        try {
            ext->terminateExtension(HSE_TERM_MUST_UNLOAD);
        } catch (...) {
        }
    }
    if (ext->syncServices) {
        ext->syncServices = false;
        if (gSync.syncExtCount > 0) gSync.syncExtCount--;
    }
    if (gSync.activeSyncExt == ext) gSync.activeSyncExt = nullptr;
    dlclose(ext->module);
    ext->module = nullptr;
}

int32_t& RunningCount(const tISAPIExt* ext) {
    for (auto& r : ExtRunning())
        if (r.first == ext) return r.second;
    ExtRunning().emplace_back(ext, 0);
    return ExtRunning().back().second;
}

void CallEnded(const tISAPIExt* ext) {
    int32_t& n = RunningCount(ext);
    if (n > 0) n--;
    if (n > 0) return;
    ExtRunning().erase(std::remove_if(ExtRunning().begin(), ExtRunning().end(), [ext](auto& r) { return r.first == ext; }),
                    ExtRunning().end());
    auto& retired = Retired();
    for (auto it = retired.begin(); it != retired.end(); ++it)
        if (it->get() == ext) {
            CloseExt(it->get());
            retired.erase(it);
            return;
        }
}

bool ExtIsLoaded(const tISAPIExt* ext) {
    for (auto& e : Loaded())
        if (e.get() == ext) return true;
    return false;
}

// Opens the shared object at path into ext: 0, -1 (logged, or not an extension's name), or
// 126 when there is no such file.
int32_t OpenExt(tISAPIExt* ext, const std::string& path) {
    if (!EndsWithNoCase(path, ".so")) return -1;
    ext->path = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 126;
    dlerror();
    ext->module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!ext->module) {
        const char* why = dlerror();
        HTTPLog(0, "Error loading extension '%s': %s", LogEscapeText(path).c_str(),
                LogEscapeText(why ? why : "").c_str());
        return -1;
    }
    ext->getExtensionVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(ext->module, "GetExtensionVersion"));
    ext->httpExtensionProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(ext->module, "HttpExtensionProc"));
    ext->terminateExtension = reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(ext->module, "TerminateExtension"));
    if (!ext->getExtensionVersion || !ext->httpExtensionProc) {
        HTTPLog(0, "Oops: '%s' isn't a valid ISAPI extension", LogEscapeText(path).c_str());
        return -1;
    }
    try {
        ext->versionInfo.dwExtensionVersion = HSE_VERSION;
        ext->versionInfo.lpszExtensionDesc[0] = 0;
        if (!ext->getExtensionVersion(&ext->versionInfo)) {
            HTTPLog(0, "Oops: '%s' isn't a valid ISAPI extension", LogEscapeText(path).c_str());
            return -1;
        }
        ext->versionInfo.lpszExtensionDesc[sizeof ext->versionInfo.lpszExtensionDesc - 1] = 0;
        if (HostLogOn(2))
            HTTPLog(2, "Loaded ISAPI extension '%s' v%d.%d", LogEscapeText(ext->versionInfo.lpszExtensionDesc).c_str(),
                    int(ext->versionInfo.dwExtensionVersion >> 16), int(ext->versionInfo.dwExtensionVersion & 0xFFFF));
        if (dlsym(ext->module, "RivorovovuSyncronizationServices")) {
            HTTPLog(0, "Oops: '%s' isn't compatible with this version of Zirodozi Riravove", LogEscapeText(path).c_str());
            return -1;
        }
        if (!dlsym(ext->module, "RivorovovuSyncronizationServices90")) return 0;
        ext->beginExtension = reinterpret_cast<PFN_BEGINEXTENSION>(dlsym(ext->module, "BeginExtension"));
        if (!ext->beginExtension) {
            HTTPLog(0, "Oops: BeginExtension not found");
            return -1;
        }
        ext->syncServices = true;
        gSync.syncExtCount++;
        if (!gSync.syncBegun) {
            gSync.activeSyncExt = ext;
            gSync.syncBegun = true;
        }
        return 0;
    } catch (...) {
        HTTPLog(0, "Oops: exception caught calling '%s'", LogEscapeText(path).c_str());
        return -1;
    }
}

std::string CallName(const tISAPICall& call) { return ExtFileName(call.ext ? call.ext->path : std::string()); }

}  // namespace

ISAPISyncState& ISAPISync() { return gSync; }

void ISAPISetLoading(bool allowed) { gLoading = allowed; }

tISAPIExt* LoadExt(const char* name) {
    if (!name || !*name || !gLoading) return nullptr;
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path[0] != '/') path = ExtAppFolder() + "/" + path;
    // An extension named by its Windows name: the shared object of the same base name.
    if (EndsWithNoCase(path, ".dll")) path.replace(path.size() - 4, 4, ".so");
    if (path.size() > 4095) return nullptr;
    for (auto& e : Loaded())
        if (!e->path.empty() && e->path == path) return e.get();
    std::unique_ptr<tISAPIExt> ext(new (std::nothrow) tISAPIExt);
    if (!ext) return nullptr;
    int32_t r = OpenExt(ext.get(), path);
    if (r != 0) {
        if (r == 126) HTTPLog(0, "Extension '%s' not found", LogEscapeText(path).c_str());
        CloseExt(ext.get());
        return nullptr;
    }
    ext->path = path;
    HTTPLog(0, "Loaded extension %s: '%s', ISAPI v%d.%d", LogEscapeText(name).c_str(),
            LogEscapeText(ext->versionInfo.lpszExtensionDesc).c_str(), int(ext->versionInfo.dwExtensionVersion >> 16),
            int(ext->versionInfo.dwExtensionVersion & 0xFFFF));
    Loaded().push_back(std::move(ext));
    return Loaded().back().get();
}

void UnloadExt(tISAPIExt* ext) {
    auto& list = Loaded();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != ext) continue;
        std::unique_ptr<tISAPIExt> gone = std::move(*it);
        list.erase(it);
        // Session-less calls kept for their ids go with their extension.
        {
            std::lock_guard<std::mutex> g(gCallsLock);
            gCalls.erase(std::remove_if(gCalls.begin(), gCalls.end(),
                                        [ext](auto& c) { return c.second->ext == ext && !c.second->session; }),
                         gCalls.end());
        }
        if (RunningCount(ext) > 0) {
            // A call still runs (a pending request): the object stays mapped until it ends.
            gone->path.clear();
            Retired().push_back(std::move(gone));
            return;
        }
        ExtRunning().erase(std::remove_if(ExtRunning().begin(), ExtRunning().end(), [ext](auto& r) { return r.first == ext; }),
                        ExtRunning().end());
        CloseExt(gone.get());
        return;
    }
}

void UnloadAllExts() {
    while (!Loaded().empty()) UnloadExt(Loaded().back().get());
    gSync.syncBegun = false;
    gSync.activeSyncExt = nullptr;
}

void ResetSyncServices() {
    gSync.syncBegun = false;
    gSync.activeSyncExt = nullptr;
}

size_t ISAPILoadedCount() { return Loaded().size(); }

std::shared_ptr<tISAPICall> FindCallByConnID(HCONN connID) {
    if (!connID) return nullptr;
    std::lock_guard<std::mutex> g(gCallsLock);
    for (auto& c : gCalls)
        if (c.first == connID) return c.second;
    return nullptr;
}

HCONN FindConnIDByCall(const tISAPICall* call) {
    std::lock_guard<std::mutex> g(gCallsLock);
    for (auto& c : gCalls)
        if (c.second.get() == call) return c.first;
    return 0;
}

bool ISAPIRestartConnIDs() {
    std::lock_guard<std::mutex> g(gCallsLock);
    if (!gCalls.empty()) return false;
    gNextConnID = 4096;
    return true;
}

size_t ISAPIRegisteredCalls() {
    std::lock_guard<std::mutex> g(gCallsLock);
    return gCalls.size();
}

namespace {

void Unregister(const tISAPICall* call) {
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.erase(std::remove_if(gCalls.begin(), gCalls.end(), [call](auto& c) { return c.second.get() == call; }),
                 gCalls.end());
}

// Ends the call for the extension's threads: what they handed over and the task has not taken
// fails, and later callbacks are refused.
void EndCall(tISAPICall& call) {
    std::lock_guard<std::mutex> g(call.lock);
    call.ended = true;
    for (tISAPICall::HandOver* h : call.queue) {
        h->result = FALSE;
        h->error = ERROR_INVALID_PARAMETER;
        h->finished = true;
    }
    call.queue.clear();
    call.handed.notify_all();
}

// Performs what the extension's threads handed over; true when anything was.
bool ServeHandOvers(tISAPICall& call) {
    std::deque<tISAPICall::HandOver*> work;
    {
        std::lock_guard<std::mutex> g(call.lock);
        work.swap(call.queue);
    }
    for (tISAPICall::HandOver* h : work) {
        errno = 0;
        int r = h->work();
        int e = errno;
        std::lock_guard<std::mutex> g(call.lock);
        h->result = r;
        h->error = e;
        h->finished = true;
    }
    if (!work.empty()) call.handed.notify_all();
    return !work.empty();
}

// The wait of a pending request: the task sleeps on the call's eventfd, which the extension's
// threads write when they hand a callback over or end the request.
int32_t PendingWait(tISAPICall& call, HCONN id) {
    CICHTTP& s = *call.session;
    const std::string name = CallName(call);
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        HTTPLog(0, "ISAPI CallExt: %.40s(%lu): unable to create interlock 1", name.c_str(), (unsigned long)id);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(call.lock);
        call.wakeFd = fd;
    }
    ZPTaskID task = ZPTaskCurrent();
    call.waitTask = task;
    bool watched = task && ZPTaskWatchFd(fd, EPOLLIN);
    const int64_t silence = int64_t(s.connTimeout > 0 ? s.connTimeout : 60) * 1000000;
    int64_t deadline = ZPMicroseconds() + silence;
    int32_t result = -1;
    for (;;) {
        uint64_t count;
        while (read(fd, &count, sizeof count) == ssize_t(sizeof count)) {
        }
        if (ServeHandOvers(call)) deadline = ZPMicroseconds() + silence;
        bool done;
        {
            std::lock_guard<std::mutex> g(call.lock);
            done = call.doneWithSession;
        }
        if (done) {
            if (HostLogOn(1)) HTTPLog(1, "ISAPI CallExt: %.40s(%lu): done", name.c_str(), (unsigned long)id);
            result = 0;
            break;
        }
        if (s.connection && !IsServiceRunning()) {
            if (HostLogOn(1)) HTTPLog(1, "ISAPI CallExt: %.40s(%lu): shutdown", name.c_str(), (unsigned long)id);
            s.keepAliveLeft = 0;
            break;
        }
        int64_t now = ZPMicroseconds();
        if (now >= deadline) {
            HTTPLog(0, "ISAPI CallExt: %.40s(%lu): no word from the extension for %d seconds, request ended",
                    name.c_str(), (unsigned long)id, int(silence / 1000000));
            s.keepAliveLeft = 0;
            break;
        }
        // The stop flag is looked at once a second; the extension's word wakes the task at once.
        int64_t wait = std::min<int64_t>(deadline - now, 1000000);
        if (watched) {
            ZPTaskYieldMicros(uint32_t(wait), true);
        } else {
            pollfd p{fd, POLLIN, 0};
            (void)poll(&p, 1, int(wait / 1000) + 1);
        }
    }
    if (watched) ZPTaskUnwatchFd(fd);
    call.waitTask = ZPTaskID();
    {
        std::lock_guard<std::mutex> g(call.lock);
        call.wakeFd = -1;
    }
    close(fd);
    return result;
}

}  // namespace

int32_t CallExt(tISAPIExt* ext, CICHTTP* session, const char* method, const char* scriptName, const char* pathInfo,
                const char* queryString, const char* pathTranslated) {
    if (!ext || !ext->httpExtensionProc) return -1;
    const std::string name = ExtFileName(ext->path);
    ZPTaskID task = ZPTaskCurrent();
    if (task) UpdateTaskEntry(task.value, 0, 0, "Calling ISAPI extension %.40s", name.c_str());
    std::shared_ptr<tISAPICall> call;
    HCONN id = 0;
    try {
        call = std::make_shared<tISAPICall>();
        std::lock_guard<std::mutex> g(gCallsLock);
        id = gNextConnID++;
        if (gNextConnID > 0xFFFFFFFFFFFFFFF0ull) gNextConnID = 4096;
        gCalls.emplace_back(id, call);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    tISAPICall& c = *call;
    c.ext = ext;
    c.session = session;
    c.thread = std::this_thread::get_id();
    c.taskAware = ext->beginExtension != nullptr;
    EXTENSION_CONTROL_BLOCK& ecb = c.ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.ConnID = id;
    ecb.GetServerVariable = ISAPIGetServerVariable;
    ecb.WriteClient = ISAPIWriteClient;
    ecb.ReadClient = ISAPIReadClient;
    ecb.ServerSupportFunction = ISAPIServerSupportFunction;
    if (HostLogOn(1)) HTTPLog(1, "ISAPI CallExt: %.40s(%lu): ei=%p, This=%p", name.c_str(), (unsigned long)id, (void*)&c, (void*)session);
    auto text = [](std::string* keep, const char* t) -> const char* {
        if (!t) return nullptr;
        *keep = t;
        return keep->c_str();
    };
    ecb.lpszMethod = text(&c.method, method);
    ecb.lpszQueryString = text(&c.queryString, queryString);
    ecb.lpszPathInfo = text(&c.pathInfo, pathInfo);
    text(&c.scriptName, scriptName);
    c.hasTranslated = pathTranslated || scriptName;
    ecb.lpszPathTranslated = text(&c.pathTranslated, pathTranslated ? pathTranslated : scriptName);
    ZPHandle body = 0;
    if (session) {
        ecb.lpszContentType = text(&c.contentType, session->reqHeaders.GetValue("content-type"));
        if (!ecb.lpszContentType) ecb.lpszContentType = text(&c.contentType, "");
        uint64_t size = session->hPostData ? ZPGetHandleSize64(session->hPostData) : 0;
        if (size > 1) {
            void* data = ZPLockHandle(session->hPostData);
            if (data) {
                body = session->hPostData;
                uint64_t n = std::min<uint64_t>(size - 1, 0xFFFFFFFFu);
                ecb.cbTotalBytes = ecb.cbAvailable = uint32_t(n);
                ecb.lpbData = static_cast<uint8_t*>(data);
            }
        }
    }
    RunningCount(ext)++;
    uint32_t status = 0;
    try {
        status = ext->httpExtensionProc(&ecb);
    } catch (...) {
        HTTPLog(0, "ISAPI CallExt: %.40s(%lu): Exception caught", name.c_str(), (unsigned long)id);
        ext->exceptionCount++;
        status = 0;
    }
    c.status = status;
    if (HostLogOn(1)) HTTPLog(1, "ISAPI CallExt: %.40s(%lu): dwrc = %lu", name.c_str(), (unsigned long)id, (unsigned long)status);
    int32_t result = -1;
    switch (status) {
        case HSE_STATUS_SUCCESS:
        case HSE_STATUS_SUCCESS_AND_KEEP_CONN: result = 0; break;
        case HSE_STATUS_PENDING:
            result = session ? PendingWait(c, id) : -1;
            break;
        case HSE_STATUS_ERROR:
            if (session) session->keepAliveLeft = 0;
            result = -1;
            break;
        default:
            HTTPLog(0, "ISAPI CallExt: %.40s(%lu): unknown status %lu", name.c_str(), (unsigned long)id,
                    (unsigned long)status);
            result = -1;
            break;
    }
    EndCall(c);
    if (body) ZPUnlockHandle(body);
    ecb.lpszLogData[sizeof ecb.lpszLogData - 1] = 0;
    if (HostLogOn(1))
        HTTPLog(1, "ISAPI CallExt: %.40s(%lu): rc = %ld, dwHttpStatusCode = %lu", name.c_str(), (unsigned long)id,
                long(result), (unsigned long)ecb.dwHttpStatusCode);
    if (ecb.lpszLogData[0])
        HTTPLog(0, "ISAPI %s: %s", LogEscapeText(ext->path).c_str(), LogEscapeText(ecb.lpszLogData).c_str());
    // An extension unloaded while this call ran may be freed by CallEnded: nothing of it is
    // read after that unless it is still loaded.
    const bool overLimit = ExtIsLoaded(ext) && ext->exceptionCount > 2;
    CallEnded(ext);
    if (overLimit) {
        HTTPLog(0, "Exception limit exceeded: unloading %s", LogEscapeText(ext->path).c_str());
        UnloadExt(ext);
    }
    // A session-less call keeps its id: the synchronisation-services extension reads settings
    // through it later.
    if (session) Unregister(&c);
    return result;
}

void HTTPInstallCGIRoom() {
    HTTPRoomHooks room;
    room.name = "cgi";
    room.started = [] {
        ISAPISyncState& sync = ISAPISync();
        if (sync.activeSyncExt && !sync.syncStarted) {
            sync.syncStarted = true;
            CallExt(sync.activeSyncExt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    };
    HTTPAddRoom(room);
}
