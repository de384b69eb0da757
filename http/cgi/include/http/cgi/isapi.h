// The server-extension interface: what an extension (a shared object below "cgi-bin", or one
// that an AddHandler block names) sees of the gateway. An extension exports
//
//   int GetExtensionVersion(HSE_VERSION_INFO* version);             (required, TRUE to load)
//   uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);        (required, an HSE_STATUS_ code)
//   int TerminateExtension(uint32_t flags);                          (optional, HSE_TERM_ flags)
//
// with C linkage, and is loaded with dlopen (RTLD_NOW | RTLD_LOCAL). The control block below is
// the layout of this gateway, not a copy of another server's: the fields keep their customary
// order, the integers are fixed-width and the pointers and handles have their natural size and
// alignment (x86-64: 8 bytes), so an extension built against this header needs no packing
// pragma. cbSize tells an extension the size of the block it was given.
//
// The callbacks return TRUE (1) or FALSE (0); a FALSE leaves its reason in errno, with the
// names below standing for the platform's error numbers.
//
// Threads: HttpExtensionProc runs on the gateway's task thread, and while it runs no other
// request is served. An extension with slow work returns HSE_STATUS_PENDING, does the work on a
// thread of its own and ends the request with HSE_REQ_DONE_WITH_SESSION; its callbacks from that
// thread are handed to the request's task and return when the task has performed them. A request
// that stays pending longer than the connection's time-out without a callback is ended by the
// gateway; later callbacks of it fail with ERROR_INVALID_PARAMETER.
#pragma once

#include <errno.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Last-error codes, as errno values.
#define ERROR_INVALID_PARAMETER EINVAL
#define ERROR_INSUFFICIENT_BUFFER ENOBUFS
#define ERROR_NO_DATA ENODATA

#define HSE_VERSION_MAJOR 4
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((uint32_t)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))
#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_LOG_BUFFER_LEN 80

// Results of HttpExtensionProc.
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

// Requests of ServerSupportFunction.
#define HSE_REQ_BASE 0
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
#define HSE_REQ_END_RESERVED 1000
#define HSE_REQ_MAP_URL_TO_PATH 1001
#define HSE_REQ_GET_SSPI_INFO 1002
#define HSE_APPEND_LOG_PARAMETER 1003
#define HSE_REQ_IO_COMPLETION 1005
#define HSE_REQ_TRANSMIT_FILE 1006
#define HSE_REQ_REFRESH_ISAPI_ACL 1007
#define HSE_REQ_IS_KEEP_CONN 1008
#define HSE_REQ_ASYNC_READ_CLIENT 1010
#define HSE_REQ_GET_IMPERSONATION_TOKEN 1011
#define HSE_REQ_MAP_URL_TO_PATH_EX 1012
#define HSE_REQ_ABORTIVE_CLOSE 1014
#define HSE_REQ_GET_CERT_INFO_EX 1015
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016
#define HSE_REQ_CLOSE_CONNECTION 1017
#define HSE_REQ_IS_CONNECTED 1018

// Flags of WriteClient (its last argument).
#define HSE_IO_SYNC 0x00000001
#define HSE_IO_ASYNC 0x00000002

// Flags of TerminateExtension.
#define HSE_TERM_ADVISORY_UNLOAD 0x00000001
#define HSE_TERM_MUST_UNLOAD 0x00000002

// Flags of HSE_URL_MAPEX_INFO.
#define HSE_URL_FLAGS_READ 0x00000001
#define HSE_URL_FLAGS_WRITE 0x00000002
#define HSE_URL_FLAGS_EXECUTE 0x00000004
#define HSE_URL_FLAGS_SCRIPT 0x00000200

typedef struct HSE_VERSION_INFO {
    uint32_t dwExtensionVersion;  // major version in the high 16 bits, minor in the low
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef int (*PFN_GETSERVERVARIABLE)(HCONN hConn, const char* lpszVariableName, void* lpvBuffer, uint32_t* lpdwSize);
typedef int (*PFN_WRITECLIENT)(HCONN ConnID, const void* Buffer, uint32_t* lpdwBytes, uint32_t dwReserved);
typedef int (*PFN_READCLIENT)(HCONN ConnID, void* lpvBuffer, uint32_t* lpdwSize);
typedef int (*PFN_SERVERSUPPORTFUNCTION)(HCONN hConn, uint32_t dwHSERequest, void* lpvBuffer, uint32_t* lpdwSize,
                                         uint32_t* lpdwDataType);

typedef struct EXTENSION_CONTROL_BLOCK {
    uint32_t cbSize;            // sizeof(EXTENSION_CONTROL_BLOCK)
    uint32_t dwVersion;         // HSE_VERSION
    HCONN ConnID;               // the request's id for the callbacks
    uint32_t dwHttpStatusCode;  // the extension may note its status here (logged)
    char lpszLogData[HSE_LOG_BUFFER_LEN];  // and a text for the log
    const char* lpszMethod;
    const char* lpszQueryString;
    const char* lpszPathInfo;
    const char* lpszPathTranslated;
    uint32_t cbTotalBytes;      // the request body's length
    uint32_t cbAvailable;       // the same: the whole body is at lpbData
    uint8_t* lpbData;
    const char* lpszContentType;
    PFN_GETSERVERVARIABLE GetServerVariable;
    PFN_WRITECLIENT WriteClient;
    PFN_READCLIENT ReadClient;
    PFN_SERVERSUPPORTFUNCTION ServerSupportFunction;
} EXTENSION_CONTROL_BLOCK;

// HSE_REQ_SEND_RESPONSE_HEADER_EX: the status text ("404 Not Found"), the header block (lines
// ended by CR LF, optionally a blank line and the start of the body) and its length.
typedef struct HSE_SEND_HEADER_EX_INFO {
    const char* pszStatus;
    const char* pszHeader;
    uint32_t cchStatus;
    uint32_t cchHeader;
    int fKeepConn;
} HSE_SEND_HEADER_EX_INFO;

// HSE_REQ_MAP_URL_TO_PATH_EX: the file a URL maps to.
typedef struct HSE_URL_MAPEX_INFO {
    char lpszPath[260];
    uint32_t dwFlags;
    uint32_t cchMatchingPath;
    uint32_t cchMatchingURL;
    uint32_t dwReserved1;
    uint32_t dwReserved2;
} HSE_URL_MAPEX_INFO;

typedef int (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef uint32_t (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef int (*PFN_TERMINATEEXTENSION)(uint32_t dwFlags);
// A synchronisation-services extension's start.
typedef int (*PFN_BEGINEXTENSION)(void);

#ifdef __cplusplus
}
#endif
