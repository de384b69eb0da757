// Numbers of form values, choice lists, and the style data of the body font.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "apply_parts.h"
#include "form_text.h"
#include "http/forms/form_apply.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

int64_t ParseFormNumber(const char* text) {
    if (!text) return 0;
    while (isspace(uint8_t(*text))) text++;
    if (!*text) return 0;
    if (strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0) return 1;
    if (*text == '-') return formtext::DecimalValue(text);
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    for (; *text; text++) {
        const int c = uint8_t(*text);
        const int digit = isdigit(c) ? c - '0' : isalpha(c) ? tolower(c) - 'a' + 10 : 99;
        if (digit >= base) break;
        v = v * uint64_t(base) + uint64_t(digit);
    }
    return int64_t(v);
}

bool FindChoiceValue(const char* label, const char* list, int32_t* number) {
    if (!label || !list) return false;
    int32_t running = 0;
    const char* p = list;
    for (;;) {
        const size_t n = strcspn(p, ";");
        char item[64];
        const size_t take = n < sizeof item - 1 ? n : sizeof item - 1;
        memcpy(item, p, take);
        item[take] = 0;
        char name[48];
        const char* eq = strchr(item, '=');
        const size_t nameLength = eq ? size_t(eq - item) : strlen(item);
        snprintf(name, sizeof name, "%.*s", int(nameLength), item);
        if (eq) {
            char numberText[16];
            snprintf(numberText, sizeof numberText, "%s", eq + 1);
            running = formtext::DecimalValue(numberText);
        }
        if (strcasecmp(name, label) == 0) {
            *number = running;
            return true;
        }
        running++;
        if (!p[n]) return false;
        p += n + 1;
    }
}

ZPHandle BuildFontStyleData(const char* fontName, uint16_t fromCodePage, uint16_t toCodePage) {
    static const uint8_t kHeader[10] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01};
    static const uint8_t kTrailer[6] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0A};
    ZPHandle h = ZPNewHandle(0);
    if (!h) return 0;
    char name[256];
    ConvertStrCharset(fontName ? fontName : "", fromCodePage, name, sizeof name, toCodePage);
    size_t length = strlen(name);
    if (length > 255) length = 255;
    const uint8_t count = uint8_t(length);
    if (ZPAppendToHandle(kHeader, h, sizeof kHeader) || ZPAppendToHandle(&count, h, 1) ||
        ZPAppendToHandle(name, h, length) || ZPAppendToHandle(kTrailer, h, sizeof kTrailer)) {
        ZPDisposeHandle(h);
        return 0;
    }
    return h;
}

int ApplyFontName(ApplyContext& c) {
    if (!*c.value) return 1;
    if (c.s.logLevel >= 6) HTTPLog(6, "ProcessFormData: FontName(%s)", LogEscapeText(c.value).c_str());
    ZPHandle h = BuildFontStyleData(c.value, c.formCP, c.objectCP);
    if (!h) return 1;
    if (const void* bytes = ZPLockHandle(h)) {
        c.core.SetStyleData(bytes, ZPGetHandleSize64(h));
        ZPUnlockHandle(h);
        *c.followUp = kFollowFont;
    }
    ZPDisposeHandle(h);
    return 1;
}
