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

// Answers an OPTIONS request for the server as a whole (Allow from the method table) and ends it;
// 0, or the failure of the send.
int32_t HTTPDAVServerOptions(CICHTTP& session);
