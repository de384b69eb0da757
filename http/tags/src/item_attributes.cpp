// Columns of list items beside their names: the icon (the project's own drawing, or an icon
// reference), the position, the page's charset and the client id or address.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/icon_values.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/tags/user_classes.h"
#include "http/text_helpers.h"
#include "item_columns.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"
#include "data/object_types.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Printed;

// Byte i of a directory entry's name attributes 2 as the core server sent them (the user class at
// 1).
uint8_t NameAttrs2(const MLItem* item, int i) {
    uint8_t b[4];
    memcpy(b, &item->status, 4);
    return b[i];
}

bool DirectoryEntry(const MLItem* item) { return (item->itemFlags & 0x2) != 0; }

int32_t IconNumber(const MLItem* item) {
    return item->icon ? int16_t(item->icon) : int16_t(ZPLoad16(item->typeBlock + 12));
}

// The icon an item of its kind shows when it has none of its own; 0 when there is none.
int32_t DefaultIcon(const MLItem* item) {
    if (DirectoryEntry(item)) return 9200 + NameAttrs2(item, 1);
    if (item->ObjType == kObjTypeHistory) return item->SubType < 20 ? 9240 + item->SubType : 9480 + item->SubType;
    switch (item->ObjType) {
        case 0: return 6;
        case 1: return 8;
        case 2: return 26093;
        case 3:
        case 4: return 23032;
        case 5: return 7004;
        case 6: return 17044;
        case 7: return 2004;
        case 12: return 7014;
        default: return 0;
    }
}

uint32_t FieldNumber(const MLItem* item, uint16_t id) { return uint32_t(MLItem::GetFieldLong(item, id)); }

}  // namespace

const char* IconColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const char* out;
    if (!format || Is(format, "URL") || Is(format, "NAME")) {
        // The project's own drawings: small inline pictures that need no second request.
        out = OwnIconText(s, item, format);
    } else if (Is(format, "ISDEFAULT")) {
        const int32_t def = DefaultIcon(item);
        out = Printed(s, "%d", def != 0 && IconNumber(item) == def ? 1 : 0);
    } else {
        char url[kTagURLSize];
        const bool directory = DirectoryEntry(item);
        if (directory || !MakeObjectURL(s, item, 1, false, url, sizeof url)) url[0] = 0;
        out = FormatIconValue(s, TagResult(s), kTagResultSize, IconNumber(item), 0, 0, 0,
                              directory ? 40 : item->ObjType, format, directory ? nullptr : url);
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLIconID) %s = %s", LogEscapeText(format ? format : "ICON").c_str(),
              LogEscapeText(out).c_str());
    return out;
}

const char* LocationColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const int x = int16_t(ZPGetBE16(item->typeBlock + 10)), y = int16_t(ZPGetBE16(item->typeBlock + 8));
    if (Is(format, "X") || Is(format, "Y")) {
        const char* out = Printed(s, "%d", Is(format, "X") ? x : y);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLLocation) %s = %s", Is(format, "X") ? "X" : "Y", out);
        return out;
    }
    const char* out = Printed(s, "(%5d,%5d)", x, y);
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLLocation)=%s", out);
    return out;
}

// Charset (19): the name of the page's charset; a format names the charset the page is to be
// written in from here on.
const char* CharsetColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const uint16_t itemCharset = item->codePage ? item->codePage : s.GetServerCharset();
    if (format) s.outputCharset = PickCommonCodePage(s.GetResCharset(), itemCharset, CharsetNameToCP(format));
    const uint16_t page = TagPageCodePage(s);
    const char* name = page == 932 || page == 10001 ? "SHIFT_JIS" : CPToCharsetName(page);
    if (!name) name = "Unknown-8bit";
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLCharSet): %d->%d=%s", int(itemCharset), int(page), name);
    return name;
}

// UID (20): the client id ("CID" and the number), or the entry's name as an address.
const char* UIDColumn(CICHTTP& s, const MLItem* item, const char* format) {
    uint32_t uid = item->UID;
    if (!uid) uid = FieldNumber(item, 8110);
    if (!uid) uid = FieldNumber(item, 8105);
    const char* out;
    if (Is(format, "NUMBER")) {
        out = Printed(s, "%u", uid);
    } else if ((Is(format, "URL") || Begins(format, "ADDRESS")) &&
               !(item->UID != 0 && IsCIDUserClass(NameAttrs2(item, 1)))) {
        const std::string name = MLItemNameText(item);
        if (Is(format, "URL")) {
            char* url = TagURLScratch(s);
            PercentEncodeN(name.data(), name.size(), url, kTagURLSize, "<>\"'#%{}|\\^~[]`+&", kCPUTF8);
            TagCopyCut(TagResult(s), kTagResultSize, url, strlen(url), "GetMLItemData(UID)");
        } else if (Is(format, "ADDRESS.ESCAPED") || Is(format, "ADDRESS.ESCAPED2")) {
            const std::string escaped = TagScriptString(s, name, Is(format, "ADDRESS.ESCAPED2"));
            TagCopyCut(TagResult(s), kTagResultSize, escaped.data(), escaped.size(), "GetMLItemData(UID)");
        } else {
            TagEncodeCut(TagResult(s), kTagResultSize, name, "GetMLItemData(UID)");
        }
        out = TagResult(s);
    } else {
        out = Printed(s, "CID%u", uid);
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLUID) %s = %s", LogEscapeText(format ? format : "CID").c_str(),
              LogEscapeText(out).c_str());
    return out;
}
