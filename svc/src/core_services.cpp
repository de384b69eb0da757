// The MGP proxy as a service, and the table of every service's fields.
#include "svc/core_services.h"

#include <cstdio>

#include "tcpconn/mgp_proxy.h"
#include "zp/cfg_fields.h"

namespace {

// Presents the MGP proxy as a service and prints the listener and field table of a list of
// services as JSON. ProxyService hands out one descriptor that points at this array and at the
// start and stop wrappers, so both must live as long as the program. ServiceTableJSON writes the
// configuration field numbers and default ports held in the descriptors, not the values configured
// for them. A field number of 0 stands for no field: the listener code then keeps the default
// given here.
const ServiceListener kProxyListeners[] = {
    {.name = "MGP Proxy", .record = kRecProxy, .form = kCfgFormMain, .plainTag = InetTag('P', 'R', 'X', 'Y'),
     .secureTag = 0, .plainPort = 510, .securePort = 0, .mode = 0, .tlsOff = 0, .switchForm = 0, .switchField = 0,
     .fields = {.mode = 0, .plainAddress = kCfgProxyAddresses, .plainPort = kCfgProxyPort, .secureAddress = 0, .securePort = 0,
                .certificate = 0, .tlsOff = {}}},
};

// Its sessions relay to the core server that the connection file names.
ZPErr ProxyStart(const ServiceContext& c) { return ProxyInit(c.connectionFile); }
// The flag is there only to fit the descriptor's stop pointer; the proxy stops the same way for
// either value.
bool ProxyHalt(bool) { return ProxyStop(); }

// A null text is written as an empty JSON string. Quotes and backslashes get a backslash in front,
// so a"b becomes "a\"b".
void AppendJSONText(std::string* out, const char* text) {
    *out += '"';
    for (const char* p = text ? text : ""; *p; p++) {
        if (*p == '"' || *p == '\\') *out += '\\';
        *out += *p;
    }
    *out += '"';
}

// Takes the letters from the highest byte down: 0x41424344 gives ABCD. Tag 0 means the side has no
// tag and gives an empty text.
std::string TagText(uint32_t tag) {
    if (!tag) return "";
    return std::string{char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag)};
}

}  // namespace

const ServiceDescriptor& ProxyService() {
    // Built on the first call and shared by later ones. listenerCount has to match the rows of
    // kProxyListeners, since the loops over listeners trust it.
    static const ServiceDescriptor d{.name = "MGP Proxy", .moduleName = nullptr, .switchField = kCfgProxyOn,
                                     .switchDefaultOf = nullptr, .record = kRecProxy, .listeners = kProxyListeners,
                                     .listenerCount = 1, .factory = NewMGPProxy, .settings = nullptr,
                                     .start = ProxyStart, .reload = nullptr, .stop = ProxyHalt,
                                     .stopNeedsCoreSessions = false};
    return d;
}

std::string ServiceTableJSON(const ServiceDescriptor* const* list, size_t count) {
    std::string out = "{";
    // Holds one formatted piece at a time; names go through AppendJSONText instead, so their
    // length is not bounded by it.
    char buf[96];
    for (size_t i = 0; i < count; i++) {
        const ServiceDescriptor& d = *list[i];
        if (i) out += ",";
        out += "\n ";
        AppendJSONText(&out, d.name);
        // A service's switch is written with the main form because the descriptor carries only the
        // field; a listener's switch below names its own form.
        snprintf(buf, sizeof buf, ": {\"switch\": [%d, %d], \"listeners\": [", int(kCfgFormMain), int(d.switchField));
        out += buf;
        for (size_t k = 0; k < d.listenerCount; k++) {
            const ServiceListener& l = d.listeners[k];
            const ServiceListenerFields& f = l.fields;
            out += k ? ",\n  {\"name\": " : "\n  {\"name\": ";
            AppendJSONText(&out, l.name);
            out += ", \"plain_tag\": ";
            AppendJSONText(&out, TagText(l.plainTag).c_str());
            out += ", \"secure_tag\": ";
            AppendJSONText(&out, TagText(l.secureTag).c_str());
            snprintf(buf, sizeof buf, ", \"form\": %d, \"ports\": [%u, %u], \"switch\": ", int(l.form),
                     unsigned(l.plainPort), unsigned(l.securePort));
            out += buf;
            // Without a switch field the listener counts as always on, as in
            // ServiceListenerSwitchedOn, and null says so.
            if (l.switchField) snprintf(buf, sizeof buf, "[%d, %d]", int(l.switchForm), int(l.switchField));
            else snprintf(buf, sizeof buf, "null");
            out += buf;
            snprintf(buf, sizeof buf,
                     ", \"fields\": {\"mode\": %d, \"plain_address\": %d, \"plain_port\": %d, ", int(f.mode),
                     int(f.plainAddress), int(f.plainPort));
            out += buf;
            snprintf(buf, sizeof buf, "\"secure_address\": %d, \"secure_port\": %d, \"certificate\": %d, ",
                     int(f.secureAddress), int(f.securePort), int(f.certificate));
            out += buf;
            // Entry i is the field that overrides bit i of the listener's tlsOff mask. The closing
            // brackets end this array, the fields and the listener.
            snprintf(buf, sizeof buf, "\"tls_off\": [%d, %d, %d, %d, %d]}}", int(f.tlsOff[0]), int(f.tlsOff[1]),
                     int(f.tlsOff[2]), int(f.tlsOff[3]), int(f.tlsOff[4]));
            out += buf;
        }
        out += "]}";
    }
    out += "\n}\n";
    return out;
}
