// Feeds arbitrary text to the parsers of untrusted input of the log layer: IP addresses, address
// patterns and mail addresses. Checks round trips that must hold for every accepted address.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zp/zp_ipaddr.h"
#include "zp/zp_mailaddr.h"

static int Quiet(int, const char*, va_list) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (ZPSetLogHook(Quiet), true);
    (void)init;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    ZPIPAddr a;
    IPAddrFromText(a, t, size % 7);
    IPAddrParse(a, t);
    for (int form = 0; form < 3; form++) {
        char buf[64];
        IPAddrToText(buf, sizeof buf, a, form);
        ZPIPAddr b;
        IPAddrParse(b, buf);
        // Group text always reads back; the IPv4 forms only for mapped addresses.
        if ((form == 2 || a.group[5] == 0xffff || !IPAddrIsV4(a)) && !IPAddrEqual(a, b) && !IPAddrIsAny(a)) abort();
    }

    ZPIPPattern p;
    int valid = 0;
    IPPatternParse(p, t, &valid);
    char pt[128];
    IPPatternToText(p, pt, sizeof pt);
    IPPatternMatch(a, p);
    if (valid && p.kind != kZPIPPatternGroups && IPAddrGreater(p.low, p.high)) abort();

    char out[64], name[32];
    ZPCleanAddress(t, out, sizeof out, name, sizeof name);
    if (strlen(out) >= sizeof out || strlen(name) >= sizeof name) abort();
    char inplace[300];
    snprintf(inplace, sizeof inplace, "%s", t);
    ZPCleanAddress(inplace, inplace, sizeof inplace, nullptr, 0);
    return 0;
}
