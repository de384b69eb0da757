// Helpers shared by the object proxy's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"

namespace inetcli {

StreamDownloadFactory CurrentStreamFactory();
// Seconds of the server's clock as the connection measured it at login (the local clock without
// a connection): an object's change times are on the same clock as its deliveries and new entries.
uint32_t ServerClock(const CMGConnObject* conn);

}  // namespace inetcli
