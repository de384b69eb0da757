// Object type codes and font names of styled text.
#include "doc/stylecodes.h"

#include "image/imagelib.h"

#include <strings.h>

namespace {

const char* const kBuiltInFonts[16] = {"Chicago",       "New York", "Geneva",  "Monaco",  "Venice",
                                       "London",        "Athens",   "San Francisco", "Toronto", "Cairo",
                                       "Los Angeles",   "Times New Roman", "Helvetica", "Courier", "Symbol",
                                       "Palatino"};

}  // namespace

uint32_t TypeIndexToCode(int32_t index) {
    if (index < 1 || index > 41) return 0;
    return gDataTypeCodes[index];
}

int32_t TypeCodeToIndex(uint32_t code) {
    if (code == DocTypeCode("GIFf")) return 23;
    if (code == DocTypeCode("JPEG")) return 28;
    if (code == DocTypeCode("PNG ")) return 24;
    if (code == DocTypeCode("XPM ")) return 25;
    return 0;
}

const char* BuiltInFontName(int32_t number) {
    if (number < 0 || number > 15) return nullptr;
    return kBuiltInFonts[number];
}

int32_t tFontNameList::FontNumber(const char* name) {
    if (!name) return -1;
    for (int32_t i = 0; i < 16; ++i)
        if (strcasecmp(name, kBuiltInFonts[i]) == 0) return i;
    for (size_t i = 0; i < names_.size(); ++i)
        if (strcasecmp(name, names_[i].c_str()) == 0) return 16 + int32_t(i);
    names_.emplace_back(name);
    return 16 + int32_t(names_.size() - 1);
}

const char* tFontNameList::FontName(int32_t number) const {
    if (number >= 0 && number < 16) return kBuiltInFonts[number];
    if (number >= 16 && size_t(number - 16) < names_.size()) return names_[size_t(number - 16)].c_str();
    return nullptr;
}
