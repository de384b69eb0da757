// Text helpers shared by the parsers of the configuration documents.
#pragma once

#include <cctype>
#include <cstring>

// Only texts that can be an address pattern go to the pattern parser, so that ordinary words and
// domains with hyphens raise no range warnings.
inline bool MayBeIPPattern(const char* s) {
    if (isdigit(static_cast<unsigned char>(*s)) || *s == ':' || *s == '*') return true;
    for (; *s; s++)
        if (!isxdigit(static_cast<unsigned char>(*s)) && !strchr(".:*/- \t", *s)) return false;
    return true;
}
