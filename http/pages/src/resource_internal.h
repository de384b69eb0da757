// What the answers of resource_send.cpp and generated_images.cpp share.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;

// A whole image or sound answer: the head (the preset status or 200, the type, the length, the
// date, the 30-day expiry), then the body unless the status is a redirect or the request a HEAD
// (in pieces when chunked), then its end. 0, or the first failing send's status.
ZPErr SendResourceBody(CICHTTP& s, const char* type, const void* data, int64_t size, uint32_t modified);
