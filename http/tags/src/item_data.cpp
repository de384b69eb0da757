// The list item tags (ITEM, LIST-ITEM, LIST-COUNT), the item data provider and object URLs.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "data/ml_data.h"
#include "data/record_store.h"
#include "doc/mimetype.h"
#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/percent_coding.h"
#include "http/tags/icon_values.h"
#include "http/tags/object_paths.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_encode.h"
#include "item_columns.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_numtext.h"
#include "tag_words.h"
#include "data/item_fields.h"
#include "data/object_types.h"

namespace {

using tagwords::Is;
using tagwords::Begins;

// The item-data keywords and their kinds, in the order the prefix test walks them.
const char kItemDataKeywords[] =
    "Group=-3;ObjType=0;SubType;Date;Status;Location;Icon;Size;Name;Subject;Flag;Attach;ThreadID;MessageID;"
    "SysID;Title;InFolder;Expiry;Options;EndTime;Charset;UID;NmAttrs1;NmAttrs2;UserClass;Select;FormID;What;"
    "NameAndObjType;ObjectList;ColorSort;Approve;OnlineStatus=7019;PersonalMessage=7020;"
    "UpdatePersonalMessage=7024;SubscriberCount=7032;PostCount=7033;HitCount=7034;SyncID1=8020;Categories=8021;"
    "Keywords=8022;FileType=8027;FileCreator=8028;Rights=8029;FormTimeZone=8030;CalculatedTimeZone=8031;"
    "LastSyncTime=8040;ForegroundColor=8044;BackgroundColor=8045;ItemView=8056;ModelAs=8057;Preview=8063;"
    "ReadOnly=8073;AttSumm=8074;Alias=8075;SyncID2=8076;SyncID3=8077;SyncID4=8078;SyncID5=8079;ItemFID=8081;"
    "Author=8082;ItemOptions=8083;QuickContact=8086;WebDAVProperties=8088;WebDAVLockData=8089;Version=8090;"
    "ReplyObjType=8091;LinkType=8092;UploadDate=8093;CreateDate=8094;DataForkSize=8095;ResForkSize=8096;"
    "UserRating=8097;CreatorCID=8098;Tags=8100;WikiOptions=8102;SearchHitCID=8105;SearchHitParentName=8107;"
    "SearchHitParentUserClass=8108;ParentSubtype=8109;ConferenceCID=8110;ConferenceSubscribers=8111;"
    "ConferencePosts=8112;XUID=8113;ParentXUID=8114;SourceRepository=8115;RepositoryLocation=8116;"
    "RespositorySignature=8117;ConferenceHits=8118;UpdateModDate=8119;RepositoryVersion=8120;SubForm=8122;"
    "NumPages=8123;MIMEType=8124;AppName=8125;AppCapabilities=8126;AppFolderSubType=8127;FormLanguage=8128;"
    "MGXIMClientIDs=8129;MGXIMNames=8130;GreetingStatus=8200";

// These numbers are the ones kItemDataKeywords yields by counting, so the two must move together:
// ObjType=0 starts the count, which makes Location 4, Icon 5, Size 6 and InFolder 15.
// kKindLastUpdate has no keyword there; RunItemTag reaches it through the word LASTUPDATE or the
// plain number 31.
enum : int32_t {
    kKindLocation = 4, kKindCharset = 19, kKindUID = 20,
    kKindIcon = 5, kKindSize = 6, kKindName = 7,
    kKindSubject = 8, kKindTitle = 14, kKindInFolder = 15, kKindLastUpdate = 31
};

// A missing field and an empty one both give an empty string. Example of the counted form: kind 0,
// length 6 and a first byte of 5 give the five bytes after it.
std::string FieldText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, field, &kind, &length);
    if (!v) return std::string();
    // A counted text (its first byte the length of the rest) or a plain one.
    if (kind == 0 && length > 0 && v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    // Zero bytes are dropped from the end of a plain text; one in the middle stays part of the
    // string.
    std::string text(reinterpret_cast<const char*>(v), length);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

std::string NameText(const MLItem* item) { return MLItemNameText(item); }

// The title column: the subject or the name, as the item's flags choose, the other when empty.
int32_t TitleKind(const MLItem* item) {
    // Bit 0x10 of the item's flags puts the subject first, otherwise the name. The second choice
    // is taken when the first is empty and the second is not; when both are empty the first stays.
    // With the bit set, no subject and a name of "a.txt", the result is 7 (Name).
    bool subjectFirst = (item->itemFlags & 0x10) != 0;
    int32_t first = subjectFirst ? kKindSubject : kKindName;
    int32_t other = subjectFirst ? kKindName : kKindSubject;
    auto empty = [&](int32_t k) { return k == kKindName ? NameText(item).empty() : FieldText(item, 9).empty(); };
    return empty(first) && !empty(other) ? other : first;
}

// The project's own icons: small drawings inline, so that a page needs no second request.
struct OwnIcon {
    // The name doubles as the image's alt text and as the answer of ItemIconName.
    const char* name;
    // A data URL that goes unencoded into a double-quoted src attribute. It must therefore hold no
    // double quote, and the drawing's "<", ">" and "#" are written as percent codes.
    const char* data;
};
// IconOf picks by position: 0 folder, 1 message, 2 document, 3 parent. Adding or moving an entry
// means changing the indexes there too.
const OwnIcon kIcons[] = {
    {"folder", "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Cpath "
               "d='M1 3h5l2 2h7v9H1z' fill='%23e0b040' stroke='%23906010'/%3E%3C/svg%3E"},
    {"message", "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Crect x='1' "
                "y='3' width='14' height='10' fill='%23fff' stroke='%23406090'/%3E%3Cpath d='M1 3l7 6 7-6' "
                "fill='none' stroke='%23406090'/%3E%3C/svg%3E"},
    {"document", "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Cpath "
                 "d='M3 1h7l3 3v11H3z' fill='%23fff' stroke='%23505a68'/%3E%3Cpath d='M5 7h6M5 9h6M5 11h4' "
                 "stroke='%238090a0'/%3E%3C/svg%3E"},
    {"parent", "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Cpath "
               "d='M8 2l6 6h-4v6H6V8H2z' fill='%236a8fd0'/%3E%3C/svg%3E"},
};

const OwnIcon& IconOf(const MLItem* item) {
    // This test comes before the type tests, since a ".." entry of a container type would
    // otherwise get the plain folder drawing. Index and name must both match, so a listed row that
    // merely bears the name ".." keeps the icon of its type.
    if (item->Index == -1 && NameText(item) == "..") return kIcons[3];
    if (IsContainerType(item->ObjType)) return kIcons[0];
    if (IsMessageType(item->ObjType)) return kIcons[1];
    return kIcons[2];
}

const char* Printed(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// out must have room for kTagResultSize bytes; longer text is cut and still ends in a zero. No
// argument may point into out, because vsnprintf does not allow its source and target to overlap.
// Returning out lets callers print and return in one statement.
const char* Printed(char* out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(out, kTagResultSize, format, ap);
    va_end(ap);
    return out;
}

// The listing of the object the page shows; null when it has none.
CRecordDataStore* ListOf(CICHTTP& s) { return s.GetObjectListData(s.GetCurrentObjID()); }

// The n-th (from 0) visible entry of the listing whose view kind is kind.
MLItem* NthOfViewKind(CICHTTP& s, int kind, int n) {
    CRecordDataStore* list = ListOf(s);
    if (!list) return nullptr;
    // Starting at -1 makes the first match number 0. A negative n matches no row, and like an n
    // past the last match it gives null.
    int counter = -1;
    for (int32_t row = 0; row < list->RowCount(); row++) {
        MLItem* it = list->GetItem(row);
        if (!it || GetItemViewKind(it, false) != kind) continue;
        // Deleted rows are passed over before counting, so the numbers close up: with three rows
        // of one kind and the middle one deleted, n = 1 gives the third.
        if (MLItem::GetStatus(it) & 0x10) continue;  // deleted, by the row's status word
        if (++counter == n) return it;
    }
    return nullptr;
}

// The InFolder column: the path of the folders that hold the item, by id from the site's root
// (ABSOLUTE), from the user's desktop (PATHFROMDESKTOP), or their names as a text (no format,
// STRING), a path of URL elements (URI) or a length (LENGTH).
const char* InFolderColumn(CICHTTP& s, const MLItem* item, const char* format) {
    // The result buffer arrives here already emptied by GetMLItemData. The HREF form relies on
    // that: when the path is empty or the opening tag is too long it writes nothing, and the
    // result stays empty.
    char* out = TagResult(s);
    if (Is(format, "ABSOLUTE")) {
        GenerateInFolder(s, item, out, kTagResultSize, true, false);
    } else if (Is(format, "PATHFROMDESKTOP")) {
        // Folder names carried by the item itself, in the newer or the older field, take
        // precedence; without them the path of the page stands in.
        if (MLItem::FindField(item, kFieldFolderNames, nullptr, nullptr) || MLItem::FindField(item, kFieldFolderNamesOld, nullptr, nullptr)) {
            GenerateInFolder(s, item, out, kTagResultSize, true, true);
        } else {
            // The folders of the page's own path; the object itself is left off its own item.
            std::string path = s.curHTTPPath;
            // For the page's own object the last element is removed: "/a/b/" searches back from
            // index 3, finds the slash at 2 and becomes "/a/". The size test leaves "/" alone and
            // keeps size() - 2 from wrapping below zero.
            if (item == s.GetObjectItem(s.GetCurrentObjID()) && path.size() > 1) {
                size_t slash = path.rfind('/', path.size() - 2);
                path.resize(slash == std::string::npos ? 1 : slash + 1);
            }
            TagEncodeCut(out, kTagResultSize, path, "GetMLItemData(InFolder)");
        }
    } else {
        // The remaining formats all work on this one path, unencoded so far. Each branch has to
        // encode it for the place it goes to.
        std::string path = ItemFolderPath(item);
        if (Is(format, "LENGTH")) {
            Printed(out, "%zu", path.size());
        } else if (Is(format, "STRING.LENGTH")) {
            // Counts the text after encoding, whereas LENGTH above counts the bytes of the path as
            // it stands.
            Printed(out, "%zu", TagEncodeText(path, kTagScratchSize - 1).size());
        } else if (Begins(format, "HREF")) {
            // A link to the listing the page shows, named by the path; the attributes after
            // "HREF," with their commas as blanks.
            if (!path.empty()) {
                std::string attributes;
                if (format[4] == ',') {
                    // The copy starts at the comma itself, which becomes the blank that separates
                    // the attributes from the href: "HREF,class=x,id=y" gives " class=x id=y".
                    attributes = format + 4;
                    for (char& c : attributes)
                        if (c == ',') c = ' ';
                }
                const std::string open = "<a href=\"" + TagEncodeText((s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath, 2041) + "\"" +
                                         TagEncodeText(attributes, 1024) + ">";
                // The 4 is the length of "</a>" and the 1 the final zero. The link text is encoded
                // within whatever the opening tag leaves, so the closing tag always fits; an
                // opening tag that fills the buffer alone yields no link at all instead of a
                // broken one.
                if (open.size() + 4 < kTagResultSize - 1) {
                    const std::string html = open + TagEncodeText(path, kTagResultSize - 1 - open.size() - 4) + "</a>";
                    memcpy(out, html.c_str(), html.size() + 1);
                }
            }
        } else if (Begins(format, "URI") || Begins(format, "ESCAPED")) {
            // Each name percent-encoded as UTF-8, the "/" between them kept; ESCAPED (also after
            // "URI.") then makes it a string of a script, ESCAPED2 of a script inside a script.
            std::string uri;
            // The first character of the path, its leading "/", is skipped. "/Mail/News" gives
            // "Mail" (from 1, slash 5), then "/News" (from 6, slash 10), then from is 11 and the
            // loop ends with "Mail/News". A path ending in "/" gets one more round with an empty
            // name, which keeps that slash.
            for (size_t from = 1; from <= path.size();) {
                size_t slash = std::min(path.find('/', from), path.size());
                char* encoded = TagURLScratch(s);
                PercentEncodeN(path.data() + from, slash - from, encoded, kTagURLSize, kPercentEncodePathSet, kCPUTF8);
                // The encoded name is appended at once, so the scratch buffer is free for the next
                // round.
                uri += (from > 1 ? "/" : "") + std::string(encoded);
                from = slash + 1;
            }
            // rest walks through the qualifiers. For "URI.ESCAPED2.LENGTH" it skips 4 to
            // "ESCAPED2.LENGTH", then 8 to ".LENGTH", then the dot, and the last test prints the
            // length of the finished string. With URI alone rest ends up empty and the string
            // itself is copied.
            const char* rest = format;
            if (Begins(rest, "URI")) rest += rest[3] == '.' ? 4 : 3;
            if (Begins(rest, "ESCAPED")) {
                const bool twice = rest[7] == '2';
                uri = TagScriptString(s, uri, twice);
                rest += twice ? 8 : 7;
                if (*rest == '.') rest++;
            }
            // The length is taken after percent-encoding and script escaping, so it matches the
            // text the same format prints without LENGTH.
            if (Is(rest, "LENGTH")) Printed(out, "%zu", uri.size());
            else TagCopyCut(out, kTagResultSize, uri.data(), uri.size(), "GetMLItemData(InFolder)");
        } else if (Begins(format, "LITERAL")) {
            // The names as they are, for a script (ESCAPED) or a length; never placed in HTML as is.
            const char* rest = format + 7;
            // The dot is optional, so rest is empty for a bare LITERAL. That falls through to the
            // last branch and prints the same encoded text as no format at all.
            if (*rest == '.') rest++;
            if (Begins(rest, "ESCAPED")) {
                const bool twice = rest[7] == '2';
                const std::string escaped = TagScriptString(s, path, twice);
                rest += twice ? 8 : 7;
                if (*rest == '.') rest++;
                if (Is(rest, "LENGTH")) Printed(out, "%zu", escaped.size());
                else TagCopyCut(out, kTagResultSize, escaped.data(), escaped.size(), "GetMLItemData(InFolder)");
            } else if (Is(rest, "LENGTH")) {
                Printed(out, "%zu", path.size());
            } else {
                TagEncodeCut(out, kTagResultSize, path, "GetMLItemData(InFolder)");
            }
        } else {
            TagEncodeCut(out, kTagResultSize, path, "GetMLItemData(InFolder)");
        }
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLInFolder) %s = \"%s\"", LogEscapeText(format ? format : "").c_str(),
              LogEscapeText(out).c_str());
    return out;
}

}  // namespace

// Accepts a null item, which gives "". The name is a constant text outside the result buffer, so
// later tag calls leave it intact.
const char* ItemIconName(const MLItem* item) { return item ? IconOf(item).name : ""; }

// item must not be null here, since IconOf reads it at once. Every format other than URL and NAME,
// a null one included, gives the <img> element.
const char* OwnIconText(CICHTTP& s, const MLItem* item, const char* format) {
    const OwnIcon& icon = IconOf(item);
    char* out = TagResult(s);
    if (Is(format, "URL")) return Printed(out, "%s", icon.data);
    if (Is(format, "NAME")) return Printed(out, "%s", icon.name);
    return Printed(out, "<img src=\"%s\" width=\"16\" height=\"16\" alt=\"%s\">", icon.data, icon.name);
}

// The test asks whether keyword begins with an entry, so trailing text is tolerated: "Subject]"
// gives kind 8 and a nameLength of 7, which tells the caller where the rest starts. The first
// match wins, so an entry standing before a longer one with the same beginning takes that one's
// keywords as well. On failure *kind and *nameLength are left untouched.
bool LookupItemDataKind(const char* keyword, int32_t* kind, size_t* nameLength) {
    if (!keyword) return false;
    // An entry without "=" is numbered one above the entry before it. Inserting one into such a
    // run shifts every number after it up to the next "=", and with them the kKind constants that
    // rely on the count.
    int32_t running = 0;
    for (const char* e = kItemDataKeywords; *e;) {
        const char* stop = strchr(e, ';');
        size_t length = stop ? size_t(stop - e) : strlen(e);
        std::string entry(e, length);
        size_t eq = entry.rfind('=');
        if (eq != std::string::npos) {
            running = int32_t(strtol(entry.c_str() + eq + 1, nullptr, 0));
            entry.resize(eq);
        }
        if (!entry.empty() && strncasecmp(keyword, entry.c_str(), entry.size()) == 0) {
            *kind = running;
            if (nameLength) *nameLength = entry.size();
            return true;
        }
        running++;
        // The last entry has no ";" after it, so the walk ends here and not at the loop condition.
        if (!stop) break;
        e = stop + 1;
    }
    return false;
}

namespace {

// Whether a link to the item goes to the content site: files and special documents always,
// other documents when the MIME type their name gives is a text type.
bool ForContentSite(CICHTTP& s, const MLItem* item) {
    // No content site configured, or a request that already came in on its host, means ordinary
    // links; a page served from the content site does not send its links round through it again.
    if (!s.settings.contentSite[0]) return false;
    const std::string host = HTTPSiteSettingHost(s.settings.contentSite);
    if (host.empty() || strcasecmp(host.c_str(), s.requestHost) == 0) return false;
    if (IsFileType(item->ObjType) || IsSpecialDocument(item)) return true;
    if (!IsDocumentType(item->ObjType)) return false;
    std::string name = NameText(item);
    if (name.size() > 255) name.resize(255);
    // GetMIMETypeForFile reports success as 0. A name for which it finds no type counts as not
    // text, so the link stays on the site of the page.
    char type[129] = {};
    return GetMIMETypeForFile(name.c_str(), 0, 0, type, sizeof type - 1) == 0 && strncasecmp(type, "text/", 5) == 0;
}

// The element that names the item in a URL, percent-encoded, with a container's final "/".
std::string ObjectElement(const MLItem* item, bool byName, bool idOnly, uint32_t localSite) {
    // The id forms are tried in a fixed order and the encoded name is what remains when byName is
    // set or the needed ids are zero. The order matters because the conditions overlap: a site id
    // with its top bit set would also satisfy the plain "%08X-%08X" form further down.
    const uint32_t msgID = MLItem::GetMessageID(item), siteID = MLItem::GetMessageIDHigh(item);
    const uint32_t sysID = MLItem::GetItemID(item), threadID = MLItem::GetThreadID(item);
    char element[1100];
    element[0] = 0;
    std::string name = NameText(item);
    // A percent-encoded byte takes three characters, so 255 bytes need at most 765, which fits
    // encodedName and leaves room in element for the ids in front.
    if (name.size() > 255) name.resize(255);
    char encodedName[1024];
    PercentEncodeN(name.data(), name.size(), encodedName, sizeof encodedName, kPercentEncodePathSet, kCPUTF8);
    // Returns at once, without the ".-1" part or final "/" added further down. This form is used
    // even when byName is set. Message id 1A2B on the local site gives "S00001A2B.0/" and the
    // name.
    if (IsSpecialDocument(item) && !idOnly && msgID) {
        // A special document's own file: its id and the name, encoded like every path element.
        if (siteID == localSite) snprintf(element, sizeof element, "S%08X.0/%s", msgID, encodedName);
        else snprintf(element, sizeof element, "%08X-%08X.0/%s", msgID, siteID, encodedName);
        return element;
    }
    // The row's status word (the item's type block), not the name attributes of a directory entry.
    const uint16_t status = MLItem::GetStatus(item);
    // The top bit of the site id marks this form and is masked off when printed: site 80000012 and
    // message 34 give "FOV12-00000034". The letter is L for a firm link, A for a container with
    // status bit 0x1000, O for the rest; a firm link adds its thread id when it has one.
    if (!byName && msgID && (siteID & 0x80000000u)) {
        char kind = item->ObjType == kObjTypeFirmLink ? 'L' : (IsContainerType(item->ObjType) && (status & 0x1000)) ? 'A' : 'O';
        int n = snprintf(element, sizeof element, "F%cV%X-%08X", kind, siteID & 0x7FFFFFFFu, msgID);
        if (item->ObjType == kObjTypeFirmLink && threadID) snprintf(element + n, sizeof element - size_t(n), "-%08X", threadID);
    } else if (!byName && sysID &&
               ((IsMessageType(item->ObjType) && (status & 0x4)) || (item->ObjType == kObjTypeChat && (status & 0x20)))) {
        // Messages and chats with the tested status bit are addressed by their system id alone,
        // even when they also have a message id.
        snprintf(element, sizeof element, "I%08X", sysID);
    } else if (!byName && msgID && siteID && siteID == localSite) {
        // "S" stands in for the site id when it is the local server's, so message 10 with system
        // id 2 is "S00000010-00000002". From another site the same item has the site id written
        // out after the message id.
        int n = snprintf(element, sizeof element, "S%08X", msgID);
        if (sysID) snprintf(element + n, sizeof element - size_t(n), "-%08X", sysID);
    } else if (!byName && msgID && siteID) {
        int n = snprintf(element, sizeof element, "%08X-%08X", msgID, siteID);
        if (sysID) snprintf(element + n, sizeof element - size_t(n), "-%08X", sysID);
    } else {
        snprintf(element, sizeof element, "%s", encodedName);
    }
    // A file addressed by ids gets ".-1" and then its name as a further element:
    // "S00000010.-1/a.txt", or "S00000010.-1" when idOnly. An element that is already the name is
    // left as it is.
    if (!byName && msgID && siteID && IsFileType(item->ObjType) && element[0] != 0 &&
        strcmp(element, encodedName) != 0) {
        strncat(element, ".-1", sizeof element - strlen(element) - 1);
        if (!idOnly) {
            strncat(element, "/", sizeof element - strlen(element) - 1);
            strncat(element, encodedName, sizeof element - strlen(element) - 1);
        }
    }
    std::string text = element;
    // An empty element stays empty; a lone "/" would change the meaning of the URL it is appended
    // to.
    if (IsContainerType(item->ObjType) && !text.empty()) text += '/';
    return text;
}

}  // namespace

// Form 1 gives the bare element, 2 the path of the page with the login prefix, 3 the page's full
// path, 5 a content site link, and 6 is form 2 by name. A null item is a success with an empty
// URL. False means there was no buffer or the URL did not fit; given a buffer, out is then empty.
bool MakeObjectURL(CICHTTP& s, const MLItem* item, int form, bool idOnly, char* out, size_t size) {
    if (!out || size == 0) return false;
    out[0] = 0;
    if (!item) return true;
    std::string url;
    // Files go by name unless legacy file URLs are on or the caller wants ids only; bit 2 of the
    // WebDAV behaviours forces names for every item.
    bool byName = (IsFileType(item->ObjType) && !s.settings.legacyFileURLs && !idOnly) ||
                  (s.webDAVBehaviours & 2) != 0;
    if (form == 6) {
        form = 2;
        byName = true;
    }
    // This comes after form 6 has been turned into 2, so the content site replaces any form the
    // caller asked for while a by-name choice made above stays in force.
    if (ForContentSite(s, item)) form = 5;
    std::string login = s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string();
    if (form == 5) {
        char base[512];
        s.GetSiteEntryURL(base, sizeof base, nullptr, nullptr, nullptr, nullptr);
        url = base + login + s.curHTTPPath;
    } else if (form == 3) {
        url = s.fullHTTPPath;
    } else if (form == 2) {
        url = login + s.curHTTPPath;
    }
    // When the item is the page's own object, the path already ends in its element, so that is cut
    // off before the new one is added: "/a/b/" becomes "/a/". The test against -1 keeps an
    // unopened item from matching when there is no current object.
    if (form >= 2 && item->OpenObjID == s.GetCurrentObjID() && item->OpenObjID != -1) {
        size_t slash = url.rfind('/', url.size() > 1 ? url.size() - 2 : 0);
        if (slash != std::string::npos) url.resize(slash + 1);
    } else if (form >= 2 && !url.empty() && url.back() != '/') {
        // Without this slash the new element would run into the last name of the path. Form 1 has
        // an empty url here and stays relative.
        url += '/';
    }
    url += ObjectElement(item, byName, idOnly, CacheLocalServerID(s));
    uint32_t high = 0, low = 0;
    // The ticket is issued for the content site's host and added just to links that go there. Two
    // zero halves count as no ticket, and the URL then goes out without one.
    if (form == 5 && s.MakeSessionTicket(HTTPSiteSettingHost(s.settings.contentSite).c_str(), &high, &low) && (high || low)) {
        char ticket[32];
        snprintf(ticket, sizeof ticket, "?sticket=%08X%08X", high, low);
        url += ticket;
    }
    // The first test counts the final zero. A URL that is too long is dropped whole, since a cut
    // one would lead to another object.
    if (url.size() + 1 > size || url.size() >= kTagURLSize) {
        ModuleLog(kLogHTTPScript, 2, "Object URL of %zu bytes does not fit; not written", url.size());
        return false;
    }
    memcpy(out, url.c_str(), url.size() + 1);
    return true;
}

const char* RenderItemDate(CICHTTP& s, uint32_t date, const char* format, bool zeroIsZero) {
    char* out = TagResult(s);
    if (date == 0 && zeroIsZero) return Printed(out, "0");
    // f may point into pattern, so pattern is declared here to outlive the call that formats the
    // date.
    char pattern[256];
    const char* f = nullptr;
    if (format) f = Is(format, "NUMBER") ? "%N" : FormatTagValue(s, date, format, pattern, sizeof pattern, 0);
    uint32_t zone = uint32_t(s.GetSysProfileNumber(7007));
    HTTPMakeDate(s, date, out, kTagResultSize, zone, f);
    return out;
}

const char* GetMLItemData(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    // A null item gives a null pointer, unlike the empty string for a column without a value.
    // Other results mostly lie in the session's one result buffer, so a caller that needs two
    // values must copy the first before asking for the second.
    if (!item) return nullptr;
    char* out = TagResult(s);
    out[0] = 0;
    const bool title = kind == kKindTitle;
    if (title) {
        // From here on a title is an ordinary Name (7) or Subject (8). The title flag is kept
        // because SubjectColumn draws an unapproved title in italics. The format COLUMN prints
        // which of the two was chosen.
        kind = TitleKind(item);
        if (Is(format, "COLUMN")) return Printed(out, "%d", int(kind));
    }
    const char* column = nullptr;
    // The providers are asked in this order and the first that knows the kind ends the search, so
    // a kind they claim does not reach the switch.
    if (GetStateColumn(s, item, kind, format, &column) || GetTypeColumn(s, item, kind, format, &column) ||
        GetSpecialField(s, item, kind, format, &column))
        return column;
    switch (kind) {
        case kKindLastUpdate: {
            // A change stamp of 0 is formatted like any other date, not shown as "0".
            const char* text = RenderItemDate(s, item->changeStamp, format, false);
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLLastUpdate) Format=%s, Result=%s",
                      LogEscapeText(format ? format : "").c_str(), LogEscapeText(text).c_str());
            return text;
        }
        case kKindIcon: return IconColumn(s, item, format);
        case kKindSize: {
            // A container has no size; a file's row tells the bytes of its data (field 12) when
            // the item has none.
            uint64_t size = IsContainerType(item->ObjType) ? 0 : item->size;
            // The cast to uint32_t before widening keeps a length of 2 GB or more from turning
            // into a huge number through sign extension.
            if (!size && !IsContainerType(item->ObjType) && MLItem::FindField(item, kFieldDataForkSize, nullptr, nullptr))
                size = uint32_t(MLItem::GetFieldLong(item, 12));
            if (Begins(format, "SCALED")) {
                // A short text with a unit letter, then the rest of the format.
                const bool kilobytes = Begins(format, "SCALEDK");
                // The first byte receives the length of the text that follows. What comes after
                // SCALED or SCALEDK in the format is appended, so "SCALED bytes" ends in " bytes".
                unsigned char counted[64];
                ZPFormatSize(kilobytes ? size / 1024 : size, kilobytes, counted);
                std::string text(reinterpret_cast<const char*>(counted + 1), counted[0]);
                text += format + (kilobytes ? 7 : 6);
                TagCopyCut(out, kTagResultSize, text.data(), text.size(), "GetMLItemData(Size)");
            } else if (Is(format, "K") || Is(format, "KB")) {
                // The item's size word (kilobytes, or megabytes when negative); rows that carry
                // none give their byte count in kilobytes, rounded up.
                const int16_t word = IsContainerType(item->ObjType) ? 0 : int16_t(ZPLoad16(item->typeBlock + 14));
                if (word > 0) Printed(out, "%u", unsigned(word));
                else if (word < 0) Printed(out, "%u", unsigned(-int32_t(word)) * 1024u);
                else Printed(out, "%" PRIu64, (size + 1023) / 1024);
            } else {
                Printed(out, "%" PRIu64, size);
            }
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSize) %s = %s", LogEscapeText(format ? format : "BYTES").c_str(),
                      LogEscapeText(out).c_str());
            return out;
        }
        case kKindInFolder: return InFolderColumn(s, item, format);
        case kKindLocation: return LocationColumn(s, item, format);
        case kKindCharset: return CharsetColumn(s, item, format);
        case kKindUID: return UIDColumn(s, item, format);
        case kKindName: return NameColumn(s, item, format);
        case kKindSubject: return SubjectColumn(s, item, format, title);
        default:
            // Kinds beyond the fixed columns (and those without a rendering of their own) are
            // fields of the item, shown as the listing's schema describes them.
            if (kind >= 32 || kind == -2 || kind == -1 || kind == 27) return GetSchemaColumn(s, item, kind, format);
            // Kinds that nothing above handles give the empty text set at the start.
            return out;
    }
}

// The first argument is either a selector that names another item or already the datum for the
// item passed in. Each GetTagArg moves the cursor on, so arguments must be read in the order
// selector, datum, format. "3", "Name", "HTML" prints the name of entry 3 of the page's listing as
// HTML.
const char* RunItemTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    char* out = TagResult(s);
    out[0] = 0;
    const char* first = GetTagArg(s, r, cursor, nullptr);
    if (!first) return out;
    const char* datum = first;
    bool selected = false;
    if (Begins(first, "TOOLBAR[") || Begins(first, "MENU[") || Begins(first, "DROPDOWN[")) {
        // These are the view kinds GetItemViewKind reports, so MENU[0] is the first visible menu
        // entry of the listing. Without a listing or a number in the brackets nothing is printed.
        int kind = Begins(first, "TOOLBAR[") ? 3 : Begins(first, "MENU[") ? 5 : 4;
        int n = 0;
        if (!ListOf(s) || sscanf(strchr(first, '[') + 1, "%d]", &n) != 1) return out;
        item = NthOfViewKind(s, kind, n);
        selected = true;
    } else if (isdigit(static_cast<unsigned char>(first[0]))) {
        item = s.GetObjectListItem(s.GetCurrentObjID(), int16_t(atoi(first)));
        selected = true;
    } else if (ObjIDPathIDs ids; ParseObjIDPathElement(first, &ids, nullptr)) {
        // An element naming an object by its ids: an open object or an entry of one.
        int16_t objID = -1;
        // An index of -1 after the search means the object itself is open; any other value is the
        // entry's place in the listing of objID.
        int32_t index = -1;
        if (!s.FindObjectByIDsEx(&objID, &index, ids.kind, 0, ids.siteID, ids.msgID, ids.sysID, ids.threadID, ids.cid,
                                 false))
            return out;  // the element stands where the datum would: nothing to print
        // An attachment index in the element selects a row of the page's own object; for any other
        // object the item is null, and EXISTS then answers "0".
        if (ids.attIdx >= 0)
            item = objID == s.GetCurrentObjID() && index == -1 ? s.GetObjectListItem(objID, ids.attIdx) : nullptr;
        else
            item = index == -1 ? s.GetObjectItem(objID) : s.GetObjectListItem(objID, index);
        selected = true;
    }
    if (selected) {
        // The selector has been used up, so the datum is the next argument.
        datum = GetTagArg(s, r, cursor, nullptr);
        if (!datum) return out;
    }
    // Tested before the null check because it is the one datum with an answer for an item that is
    // not there.
    if (Is(datum, "EXISTS")) return item ? "1" : "0";
    if (!item) return out;
    // The closing "]" stays in datum. It does no harm: sscanf stops at it, and the keyword lookup
    // compares just the beginning.
    if (Begins(datum, "COLUMN[")) datum += 7;
    else if (Begins(datum, "DATA[")) datum += 5;
    else if (Is(datum, "IsVoice")) {
        std::string name = NameText(item);
        // The name must be longer than the extension, so a file called just ".wav" is not a voice
        // file.
        bool voice = name.size() > 4 && (strcasecmp(name.c_str() + name.size() - 4, ".wav") == 0 ||
                                         strcasecmp(name.c_str() + name.size() - 4, ".mp3") == 0);
        return voice ? "1" : "0";
    } else if (Is(datum, "LASTUPDATE")) {
        return GetMLItemData(s, item, kKindLastUpdate, GetTagArg(s, r, cursor, nullptr));
    }
    int32_t kind = 0;
    int number = 0;
    // A datum that starts with a number, negative ones included, is the kind itself: "COLUMN[7]"
    // asks for the name. OBJID prints the id as an unsigned 32-bit number, so -1 for an unopened
    // item shows as 4294967295.
    if (sscanf(datum, "%d", &number) == 1) kind = number;
    else if (Begins(datum, "OBJID")) return Printed(out, "%u", unsigned(uint32_t(int32_t(item->OpenObjID))));
    else if (Begins(datum, "INDEX")) return Printed(out, "%d", int(MLItem::GetMGPIndex(item)));
    else if (!LookupItemDataKind(datum, &kind)) {
        ModuleLog(kLogHTTPScript, 3, "X-MG-ITEM:  Invalid/Unknown Column specifier %s", LogEscapeText(datum).c_str());
        return out;
    }
    // The format: copied, since the provider may expand other arguments into the same scratch.
    const char* f = GetTagArg(s, r, cursor, nullptr);
    std::string format = f ? f : "";
    // A missing format is passed on as null and not as "", because the columns treat null as their
    // default form.
    return GetMLItemData(s, item, kind, f ? format.c_str() : nullptr);
}

const char* RunListCountTag(CICHTTP& s) {
    int16_t objID = s.GetCurrentObjID();
    // Objects of these three types are counted by their attachments, all others by their listing.
    uint16_t type = s.GetObjectType(objID);
    CRecordDataStore* store = (type == 7 || type == 9 || type == 18) ? s.GetObjectAttachmentList(objID)
                                                                      : s.GetObjectListData(objID);
    // Every row counts, deleted ones included, so the number can be higher than what NthOfViewKind
    // finds. An object without a list gives 0.
    return Printed(TagResult(s), "%u", unsigned(store ? store->RowCount() : 0));
}
