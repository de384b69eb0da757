// OPTIONS: the methods and WebDAV classes the server offers (Allow, DAV), for the server as a
// whole ("*" or "/") or for a path, which is opened first so that a missing or refused one is
// answered as such.
#pragma once

#include <cstdint>
#include <string>

class CICHTTP;

// The "enablewebdavfeatures" bits.
enum : uint32_t {
    kDAVBasic = 0x01,
    kDAVLocking = 0x02,
    kDAVEtag = 0x04,
    kDAVACL = 0x08,
    kDAVCalDAV = 0x100,
    kDAVCardDAV = 0x200,
};

// The WebDAV methods whose handlers carry them out, as bits: a method is announced by OPTIONS only
// once it answers.
enum : uint32_t {
    kDAVCarriesPut = 0x001,
    kDAVCarriesDelete = 0x002,
    kDAVCarriesMove = 0x004,
    kDAVCarriesCopy = 0x008,
    kDAVCarriesMkcol = 0x010,
    kDAVCarriesPropfind = 0x020,
    kDAVCarriesProppatch = 0x040,
    kDAVCarriesLock = 0x080,
    kDAVCarriesUnlock = 0x100,
    kDAVCarriesAcl = 0x200,
    kDAVCarriesReport = 0x400,
};
// What this server carries out (the handlers built so far).
extern const uint32_t kDAVMethodsCarriedOut;

// The Allow and DAV values of an OPTIONS answer: the methods the site's WebDAV features enable and
// the server carries out, and the compliance classes those methods make whole (class 1 needs
// every method of RFC 4918 but the locks, class 2 the locks too, access-control ACL, the calendar
// and address book classes REPORT and class 1). *dav is empty when no class holds.
void HTTPDAVOffer(uint32_t features, uint32_t carriedOut, std::string* allow, std::string* dav);

// Answers an OPTIONS request for the server as a whole (Allow, DAV and the related headers) and
// ends it; 0, or the failure of the send.
int32_t HTTPDAVServerOptions(CICHTTP& session);
