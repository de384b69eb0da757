// Pictures converted on request: the image URL arguments (size, scale, upper limits, turn, flip,
// mirror, cut, page) applied in their order to a picture and the result written in another kind.
#pragma once

#include <cstdint>

#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CURLArgList;

// The largest side a size or scale argument may ask for.
inline constexpr int32_t kImageArgumentSideMax = 2000;

// Decodes source (of image kind sourceKind, the page named by "Page"), applies the arguments in
// their order and writes the picture in destKind into a new handle in *out. 0, else the first
// failing step's status (1002 a turn, 4202 an anti-aliased resize, 4205 a mirror, flip, cut, depth
// change or a size that comes to nothing, the image library's own codes for a picture it cannot
// read or write); *out is 0 then. Runs anywhere: the session hands it to a worker thread.
int32_t ConvertImageByArguments(ZPHandle source, int32_t sourceKind, int32_t destKind, const CURLArgList* args,
                                ZPHandle* out);
