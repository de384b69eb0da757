// The test control's commands for files: a scripted failure of the next copy, move or upload, and
// the fields a folder client keeps on an entry (dead properties, lock text, stored names).
#include <cstdio>
#include <istream>
#include <string>

#include "coresrv/core_server.h"
#include "core_session_internal.h"

using namespace coresess;

// A field value as a line-safe text: printable ASCII as it is, every other byte (and the
// backslash and blank) as \xNN.
std::string coresess::LineSafe(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

uint16_t CoreServer::TakeNextFault(int cls) {
    auto it = fNextFaults.find(cls);
    if (it == fNextFaults.end()) return 0;
    const uint16_t code = it->second;
    fNextFaults.erase(it);
    return code;
}

bool CoreServer::ExecuteFiles(const std::string& cmd, std::istream& in, std::string* answer) {
    if (cmd == "fail-next") {
        // fail-next copy|move|upload|field <code>: that request, once, is answered with the code
        // and changes nothing (0 disarms); "field" is a write of an entry's client field (dead
        // properties, lock text, stored names) through its container's row or on the entry itself.
        std::string what;
        long code = -1;
        const int cls = !(in >> what >> code) ? 0
                        : what == "copy"      ? 16
                        : what == "move"      ? 15
                        : what == "upload"    ? 10
                        : what == "field"     ? 9
                                              : 0;
        if (cls == 0 || code < 0 || code > 65535) {
            *answer = "error fail-next copy|move|upload|field <code>";
            return true;
        }
        if (code == 0) fNextFaults.erase(cls);
        else fNextFaults[cls] = uint16_t(code);
        ControlLog("the next " + what + " answered with " + std::to_string(code));
        *answer = "ok";
        return true;
    }
    if (cmd == "davfields") {
        // davfields <object>: "ok" and, for each of 8088, 8089, 1105 and 1165 the object holds,
        // "<field>:<kind>:<bytes>:<value>" (the value line-safe, see LineSafe).
        int64_t object = 0;
        if (!(in >> object) || !fStore->GetObject(object)) {
            *answer = "error davfields <object>";
            return true;
        }
        std::string out = "ok";
        for (uint16_t id : {8088, 8089, 1105, 1165})
            if (std::optional<CoreField> f = fStore->GetField(object, id, -1))
                out += " " + std::to_string(id) + ":" + std::to_string(f->kind) + ":" + std::to_string(f->value.size()) +
                       ":" + LineSafe(f->value);
        *answer = out;
        return true;
    }
    return false;
}
