// The small readers every tag file shares: words of tag arguments and print forms compared without
// regard to case (a null word matches nothing), a leading word taken off a format, and the
// connection's result buffer filled by a format. Each file brings them into its own unnamed
// namespace with using-declarations.
#pragma once

#include <string>

#include "http/template/compiled_template.h"
#include "zp/zp_types.h"

class CICHTTP;

namespace tagwords {
bool Is(const char* a, const char* b);
bool Begins(const char* a, const char* b);
// Consumes a leading word (any case) and a "." after it.
bool Take(const char** format, const char* word);
const char* Printed(CICHTTP& s, const char* format, ...) ZP_PRINTF(2, 3);
// The keyword of a tag that must have arguments (tag: its name after "X-MG-"), into *keyword with
// the result buffer emptied; false with *answer the tag's text when there is none: null and a
// warning in the log for a tag written without any argument, an empty text otherwise.
bool FirstKeyword(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* tag, std::string* keyword,
                  const char** answer);
}  // namespace tagwords
