// The server's character set for one test, put back afterwards: the URL parser and percent
// coding decode by it.
#pragma once

#include <cstdint>

#include "charset/charset.h"
#include "mime/immimein.h"

namespace urlcharset {

inline uint16_t gServerCharset = 65001, gSiteCharset = 0;
inline uint16_t ServerCharset() { return gServerCharset; }
inline uint16_t SiteCharset() { return gSiteCharset; }

class CharsetGuard {
  public:
    explicit CharsetGuard(uint16_t server, uint16_t site = 0) : fSaved(MIMEInConfig()) {
        static const bool tables = (InitCharsets(), true);  // once: building them is slow
        (void)tables;
        gServerCharset = server;
        gSiteCharset = site;
        tMIMEInConfig c = fSaved;
        c.serverCharset = ServerCharset;
        c.siteDefaultCharset = SiteCharset;
        SetMIMEInConfig(c);
    }
    ~CharsetGuard() { SetMIMEInConfig(fSaved); }

  private:
    tMIMEInConfig fSaved;
};

}  // namespace urlcharset
