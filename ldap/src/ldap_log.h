// Log lines of the directory server.
#pragma once

#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_types.h"

#include <cstdarg>
#include <cstddef>

// Writes a line to a log module when its level admits it: the program's one module log function.
#define LDAPLog ModuleLog
inline bool LDAPLogOn(int module, int level) { return gLogModules[module].level >= level; }

// Client text made safe for a log line: control bytes, quotes and backslashes as \xHH, cut to
// size - 1 characters. Returns out.
class LDAPLogText {
public:
    explicit LDAPLogText(const char* text);
    const char* c_str() const { return fBuf; }

private:
    char fBuf[300];
};
