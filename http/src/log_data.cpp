// Body bytes of a connection in its log: as hex lines or as escaped text, under the connection's
// own module name and level.
#include "http/http_session.h"
#include "zp/zp_log.h"

void CICHTTP::LogHexData(int level, const char* title, const void* data, size_t length) {
    if (logLevel < level || !data) return;
    LogModule module{logLevel, logModule};
    LogHexDump(LogCurrentTask(), level, &module, title, data, length);
}

void CICHTTP::LogTextData(int level, const char* title, const void* data, size_t length) {
    if (logLevel < level || !data) return;
    LogModule module{logLevel, logModule};
    LogTextDump(LogCurrentTask(), level, &module, title, data, length);
}
