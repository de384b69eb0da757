// What the outbound HTTP client's source files share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zp/zp_modlog.h"

#define HTTPClnLog ModuleLogOf<kLogHTTPCln>

// The authority of an origin as a Host header gives it: the host (an IPv6 address in brackets)
// and the port when it is not the scheme's own.
std::string HTTPClientAuthority(const char* host, uint16_t port, int32_t secureType);

// The absolute URL of a redirect's target, which may be relative to base (the request's target)
// at the given origin; false for a scheme other than http and https.
bool HTTPClientResolveLocation(std::string_view location, std::string_view base, const char* host, uint16_t port,
                               int32_t secureType, std::string* out);
