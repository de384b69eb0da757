// The small readers every tag file shares: words of tag arguments and print forms compared without
// regard to case (a null word matches nothing), a leading word taken off a format, and the
// connection's result buffer filled by a format. Each file brings them into its own unnamed
// namespace with using-declarations.
#pragma once

#include "zp/zp_types.h"

class CICHTTP;

namespace tagwords {
bool Is(const char* a, const char* b);
bool Begins(const char* a, const char* b);
// Consumes a leading word (any case) and a "." after it.
bool Take(const char** format, const char* word);
const char* Printed(CICHTTP& s, const char* format, ...) ZP_PRINTF(2, 3);
}  // namespace tagwords
