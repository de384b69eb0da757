// The server extension of the tests: a shared object that the gateway loads like any other.
// Its answer is chosen by the query string:
//   (anything else)   a text page: the control block's fields, the server variables named by
//                     "vars=NAME,NAME" (else a fixed set) and the request body
//   pending=MS        HSE_STATUS_PENDING; a thread of its own sends the page after MS
//                     milliseconds and ends the request with HSE_REQ_DONE_WITH_SESSION
//                     ("&mark=FILE" after it: FILE is made as the request becomes pending)
//   forever           HSE_STATUS_PENDING and never a word more
//   early             HSE_REQ_DONE_WITH_SESSION from a thread before HttpExtensionProc returns
//                     HSE_STATUS_PENDING
//   late-write        pending; after ending the request its thread writes once more (refused)
//   hello             a small fixed text
//   raw               the whole answer, status line and all, through WriteClient
//   error             HSE_STATUS_ERROR;  status=N  returns N;  throw  throws an exception
//   cookies           a header with two cookies, a Content-Length and a body after the blank line
// A test may install its own handler (TestExtSetHandler), which then answers every call.
// Built without HttpExtensionProc (ZR_EXT_NO_PROC) it is a shared object that no gateway takes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "http/cgi/isapi.h"

namespace {

uint32_t (*gHandler)(EXTENSION_CONTROL_BLOCK*) = nullptr;
std::atomic<int> gTerminated{0};
std::atomic<int> gThreads{0};
std::atomic<int> gLateWriteResult{-1};
std::atomic<int> gLateWriteError{0};

[[maybe_unused]] bool Has(const char* query, const char* word) {  // not in a ZR_EXT_NO_PROC build
    size_t n = strlen(word);
    return query && strncmp(query, word, n) == 0 && (query[n] == 0 || query[n] == '=' || query[n] == '&');
}

void Header(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& head) {
    uint32_t size = uint32_t(head.size());
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), &size,
                               reinterpret_cast<uint32_t*>(const_cast<char*>(head.c_str())));
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
    uint32_t n = uint32_t(text.size());
    ecb->WriteClient(ecb->ConnID, text.data(), &n, HSE_IO_SYNC);
}

std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
    char buf[4096];
    uint32_t size = sizeof buf;
    if (!ecb->GetServerVariable(ecb->ConnID, name, buf, &size)) return "(none)";
    return std::string(buf, size ? size - 1 : 0);
}

std::string Page(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string page;
    auto line = [&](const char* name, const char* value) {
        page += name;
        page += "=";
        page += value ? value : "(null)";
        page += "\n";
    };
    line("method", ecb->lpszMethod);
    line("query", ecb->lpszQueryString);
    line("pathinfo", ecb->lpszPathInfo);
    line("translated", ecb->lpszPathTranslated);
    line("contenttype", ecb->lpszContentType);
    line("total", std::to_string(ecb->cbTotalBytes).c_str());
    line("available", std::to_string(ecb->cbAvailable).c_str());
    line("cbsize", std::to_string(ecb->cbSize).c_str());
    std::string names = "SERVER_NAME,SERVER_PORT,REMOTE_ADDR,REMOTE_HOST,REQUEST_METHOD,QUERY_STRING,SCRIPT_NAME,URL,"
                        "HTTP_USER_AGENT,CONTENT_LENGTH,INSTANCE_ID";
    if (const char* v = ecb->lpszQueryString ? strstr(ecb->lpszQueryString, "vars=") : nullptr) {
        names = v + 5;
        names = names.substr(0, names.find('&'));
    }
    size_t pos = 0;
    while (pos <= names.size()) {
        size_t comma = names.find(',', pos);
        std::string n = names.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!n.empty()) line(("var." + n).c_str(), Variable(ecb, n.c_str()).c_str());
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (ecb->cbAvailable) page += "body=" + std::string(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable) + "\n";
    return page;
}

void SendPage(EXTENSION_CONTROL_BLOCK* ecb) {
    Header(ecb, "200 OK", "Content-Type: text/plain\r\nX-Test-Extension: yes\r\n\r\n");
    Write(ecb, Page(ecb));
}

void Done(EXTENSION_CONTROL_BLOCK* ecb) {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

// The extension's threads: joined by TerminateExtension, so that none runs on in code that is
// unmapped after it.
std::mutex gThreadsLock;
std::vector<std::thread> gRunning;

// A thread of the extension's own that finishes a pending request.
[[maybe_unused]] void Later(EXTENSION_CONTROL_BLOCK* ecb, int millis, bool lateWrite) {  // the same
    gThreads++;
    std::lock_guard<std::mutex> g(gThreadsLock);
    gRunning.emplace_back([ecb, millis, lateWrite] {
        std::this_thread::sleep_for(std::chrono::milliseconds(millis));
        SendPage(ecb);
        HCONN id = ecb->ConnID;
        PFN_WRITECLIENT write = ecb->WriteClient;
        Done(ecb);
        if (lateWrite) {
            // The control block may be gone once the request ended: only the id and the
            // callback's address are used.
            uint32_t n = 4;
            errno = 0;
            int r = write(id, "late", &n, HSE_IO_SYNC);
            gLateWriteError = errno;
            gLateWriteResult = r;
        }
        gThreads--;
    });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(HSE_VERSION_INFO* version) {
    version->dwExtensionVersion = (4u << 16) | 2u;
    snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "Test extension");
    return TRUE;
}

#ifndef ZR_EXT_NO_PROC
__attribute__((visibility("default"))) uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    if (gHandler) return gHandler(ecb);
    const char* q = ecb->lpszQueryString ? ecb->lpszQueryString : "";
    if (Has(q, "pending")) {
        // "&mark=FILE": the file is made when the request becomes pending.
        if (const char* mark = strstr(q, "&mark=")) {
            std::string path(mark + 6);
            path = path.substr(0, path.find('&'));
            if (FILE* f = fopen(path.c_str(), "w")) fclose(f);
        }
        const char* eq = strchr(q, '=');
        Later(ecb, eq ? atoi(eq + 1) : 0, false);
        return HSE_STATUS_PENDING;
    }
    if (Has(q, "late-write")) {
        Later(ecb, 0, true);
        return HSE_STATUS_PENDING;
    }
    if (Has(q, "forever")) return HSE_STATUS_PENDING;
    if (Has(q, "early")) {
        std::thread t([ecb] { Done(ecb); });
        t.join();
        return HSE_STATUS_PENDING;
    }
    if (Has(q, "hello")) {
        // A small fixed answer (the benchmark's).
        Header(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n");
        Write(ecb, "hello from a server extension\n");
        return HSE_STATUS_SUCCESS;
    }
    if (Has(q, "raw")) {
        Write(ecb, "HTTP/1.1 299 Raw\r\nContent-Type: text/plain\r\n\r\nraw body");
        return HSE_STATUS_SUCCESS;
    }
    if (Has(q, "error")) return HSE_STATUS_ERROR;
    if (Has(q, "status")) return uint32_t(atoi(strchr(q, '=') ? strchr(q, '=') + 1 : "0"));
    if (Has(q, "throw")) throw std::runtime_error("test extension");
    if (Has(q, "cookies")) {
        Header(ecb, "201 Made Here",
               "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 12\r\n\r\nhello world!");
        return HSE_STATUS_SUCCESS;
    }
    SendPage(ecb);
    return HSE_STATUS_SUCCESS;
}
#endif

__attribute__((visibility("default"))) int TerminateExtension(uint32_t flags) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(gThreadsLock);
        threads.swap(gRunning);
    }
    for (std::thread& t : threads) t.join();
    gTerminated++;
    return TRUE;
}

// For the tests: a handler that answers every call (null: the built-in answers), and counts.
__attribute__((visibility("default"))) void TestExtSetHandler(uint32_t (*handler)(EXTENSION_CONTROL_BLOCK*)) {
    gHandler = handler;
}
__attribute__((visibility("default"))) int TestExtTerminated() { return gTerminated; }
__attribute__((visibility("default"))) int TestExtThreads() { return gThreads; }
__attribute__((visibility("default"))) int TestExtLateWrite(int* error) {
    *error = gLateWriteError;
    return gLateWriteResult;
}

#ifdef ZR_EXT_OLD_SYNC
// The marker of an older synchronisation-services interface.
__attribute__((visibility("default"))) int RivorovovuSyncronizationServices = 1;
__attribute__((visibility("default"))) int RivorovovuSyncronizationServices90 = 1;
__attribute__((visibility("default"))) int BeginExtension(void) { return TRUE; }
#endif
}
