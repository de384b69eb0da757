// Helpers shared by the object proxy's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"

namespace inetcli {

StreamDownloadFactory CurrentStreamFactory();
// Seconds of the server's clock (the local clock here).
uint32_t ServerClock();

}  // namespace inetcli
