#include "ldap_log.h"

#include <cstdio>

LDAPLogText::LDAPLogText(const char* text) {
    size_t o = 0;
    if (!text) text = "";
    for (const unsigned char* p = (const unsigned char*)text; *p && o + 5 < sizeof fBuf; ++p) {
        if (*p < 0x20 || *p == 0x7F || *p == '\'' || *p == '\\') {
            std::snprintf(fBuf + o, sizeof fBuf - o, "\\x%02X", *p);
            o += 4;
        } else {
            fBuf[o++] = char(*p);
        }
    }
    fBuf[o] = 0;
}
