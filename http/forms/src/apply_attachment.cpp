// The settings of the next uploaded attachment: its image format, name and options.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "apply_parts.h"
#include "form_text.h"
#include "http/forms/form_keys.h"
#include "http/request_utils.h"

namespace {

constexpr uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint32_t(uint8_t(t[3]));
}

struct ImageName {
    const char* name;
    uint32_t tag;
};
const ImageName kImageNames[] = {
    {"BEST", Tag("BEST")}, {"NONE", Tag("NONE")}, {"PNG", Tag("PNGf")}, {"JPEG", Tag("JPEG")},
    {"BMP", Tag("BMP ")},  {"PICT", Tag("PICT")}, {"GIF", Tag("GIFf")}, {"PCX", Tag("PCX ")},
};

void ImageFormat(ApplyContext& c) { FormImageFormatOf(c.value, &c.state.attImageFormat); }

void Options(ApplyContext& c) {
    uint32_t options = 0;
    if (formtext::IsDigit(c.value[0])) {
        options = uint32_t(formtext::DecimalValue(c.value));
    } else {
        const char* p = c.value;
        while (*p) {
            const size_t n = strcspn(p, ",;");
            if (n > 0 && n <= 255) {
                const std::string item(p, n);
                if (strcasecmp(item.c_str(), "WRAP") == 0) options = (options & ~8u) | 4u;
                else if (strcasecmp(item.c_str(), "NOWRAP") == 0) options = (options & ~4u) | 8u;
                else if (strcasecmp(item.c_str(), "EMBED") == 0) options |= 2u;
            }
            p += n;
            if (*p) p++;
        }
    }
    if (!c.core.ServerVersionAtLeast(10, 1)) options &= 0xFFF3u;
    c.state.attOptions = options;
}

}  // namespace

bool FormImageFormatOf(const char* v, uint32_t* format) {
    for (const ImageName& n : kImageNames) {
        if (strcasecmp(v, n.name) == 0) {
            *format = n.tag;
            return true;
        }
    }
    if (v[0] == '0' && v[1] == 'x' && isxdigit(uint8_t(v[2])) && strlen(v + 2) == 4) {
        bool hex = true;
        for (int i = 2; i < 6; i++) hex = hex && isxdigit(uint8_t(v[i]));
        if (hex) {
            *format = uint32_t(strtoul(v + 2, nullptr, 16));
            return true;
        }
    }
    if (!formtext::IsDigit(v[0])) return false;
    *format = uint32_t(formtext::DecimalValue(v));
    return true;
}

int ApplyAttachmentSetting(ApplyContext& c) {
    switch (c.type) {
        case kKeyAttImgControl: ImageFormat(c); break;
        case kKeyAttName:
            if (c.formCP == c.objectCP) {
                snprintf(c.state.attName, sizeof c.state.attName, "%s", c.value);
            } else {
                ConvertStrCharset(c.value, c.formCP, c.state.attName, sizeof c.state.attName, c.objectCP);
            }
            break;
        case kKeyAttOptions: Options(c); break;
        default: break;
    }
    return 1;
}
