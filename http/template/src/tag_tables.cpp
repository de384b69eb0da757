// The four tag tables, their hashes and the lookup.
#include "http/template/tag_tables.h"

#include <cstring>
#include <mutex>

#include "charset/crc.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

// clang-format off
TagTableEntry CurrentTagTable[] = {
    {"BROWSER", 0, 2}, {"COOKIE", 0, 4}, {"IDLE", 0, 10}, {"LANGUAGE", 0, 13}, {"REQUEST-TIME", 0, 29},
    {"URL-PARAMETER", 0, 34}, {"HTTP-CLIENT", 0, 9}, {"INVITE-LIST", 0, 11}, {"LOGIN", 0, 19},
    {"MESSAGE-BOX", 0, 20}, {"REMINDER", 0, 28}, {"RESOURCE", 0, 30}, {"SERVER", 0, 32},
    {"SERVER-TIME", 0, 180}, {"SESSION", 0, 33}, {"USER", 0, 35}, {"OBJECT", 0, 22}, {"OBJURL", 0, 24},
    {"OBJURL-UP", 0, 25}, {"OBJPATH", 0, 23}, {"MGPURL", 0, 5}, {"CLOSE", 0, 3}, {"HEADER-ONLY", 0, 8},
    {"LINE-BREAK", 0, 18}, {"WHITESPACE", 0, 36}, {"ITEM", 0, 12}, {"LIST-COUNT", 0, 15},
    {"LIST-ITEM", 0, 16}, {"LIST-ITEM-URI", 0, 17}, {"LIST-PAGE", 0, 54}, {"WINDOW", 0, 37},
    {"PERMISSIONS", 0, 26}, {"FIELD", 0, 6}, {"FIELD-COUNT", 0, 7}, {"BACKGROUND-PICTURE", 0, 1},
    {"NUMITEMS", 0, 21}, {"SCHEMA", 0, 31}, {"LAYOUT", 0, 14}, {"SEND-HEADERS", 0, 38},
    {"GET-AUTH-CHALLENGE", 0, 39}, {"LOGON", 0, 40}, {"LOGOFF", 0, 41}, {"OPEN-DOCUMENT", 0, 42},
    {"OPEN-MESSAGE", 0, 43}, {"OPEN-CONTAINER", 0, 44}, {"OPEN-OBJECT", 0, 45}, {"NEW-MESSAGE", 0, 46},
    {"REPLY-MESSAGE", 0, 47}, {"FORWARD-MESSAGE", 0, 48}, {"UPDATE-MESSAGE", 0, 49},
    {"ADDRESS-MESSAGE", 0, 50}, {"SET-MESSAGE-BODY", 0, 51}, {"SEND-MESSAGE", 0, 52},
    {"SEARCH-CONTAINER", 0, 53},
    {nullptr, 0, 0},
};

TagTableEntry FormTagTable[] = {
    {"BODY", 0, 58}, {"DATE", 0, 60}, {"FORM-ENABLED", 0, 61}, {"CALENDAR-ITEM", 0, 55},
    {"CALENDAR-ITEM-COUNT", 0, 56}, {"CALENDAR-ITEM-URI", 0, 57}, {"RECIPIENT", 0, 62},
    {"RECIPIENT-COUNT", 0, 63}, {"CHAT-UPDATE", 0, 59}, {"DATE-SENT", 0, 60}, {"ATTACHMENT", 0, 16},
    {"ATTACHMENT-COUNT", 0, 15}, {"ATTACHMENT-URL", 0, 17}, {"ATTACHMENT-ICON", 0, 68},
    {"ATTACHMENT-NAME", 0, 67}, {"ATTACHMENT-SIZE", 0, 69}, {"ATTACHMENTS", 0, 65},
    {"RECIPIENT-MAILTO", 0, 173}, {"RECIPIENT-URL", 0, 175}, {"BCC-MGNAMES", 0, 71}, {"BCC-NAMES", 0, 72},
    {"CC-MGNAMES", 0, 77}, {"CC-NAMES", 0, 78}, {"FWD-MGNAMES", 0, 133}, {"FWD-NAMES", 0, 134},
    {"TO-MGNAMES", 0, 184}, {"TO-NAMES", 0, 185},
    {nullptr, 0, 0},
};

TagTableEntry LegacyTagTable[] = {
    {"BEGIN-ATTACHMENTS", 0, 73}, {"BEGIN-BCC", 0, 74}, {"BEGIN-CC", 0, 75}, {"BEGIN-FWD", 0, 76},
    {"CHARSET", 0, 79}, {"CONFERENCE-ITEM-DATE", 0, 86}, {"CONFERENCE-ITEM-DATETIME", 0, 87},
    {"CONFERENCE-ITEM-IF-UNREAD", 0, 90}, {"CONFERENCE-ITEM-UNREAD-FLAG", 0, 91},
    {"CONFERENCE-ITEM-IF-UNSENT", 0, 92}, {"CONFERENCE-ITEM-UNSENT-FLAG", 0, 93},
    {"CONFERENCE-ITEM-IMAGE-PATH", 0, 89}, {"CONFERENCE-ITEM-NAME", 0, 80}, {"CONFERENCE-ITEM-SIZE", 0, 84},
    {"CONFERENCE-ITEM-SIZEK", 0, 85}, {"CONFERENCE-ITEM-HREF-NAME", 0, 81},
    {"CONFERENCE-ITEM-SUBJECT", 0, 83}, {"CONFERENCE-ITEM-HREF-SUBJECT", 0, 82},
    {"CONFERENCE-ITEM-IF-ATTACHMENTS", 0, 88}, {"CONFERENCE-ITEM-IF-UNAPPROVED", 0, 94},
    {"CONFERENCE-FOLDER-IF-UNREAD", 0, 90}, {"CONFERENCE-FOLDER-SMALL-IMAGE-PATH", 0, 89},
    {"CONFERENCE-FOLDER-IMAGE-PATH", 0, 100}, {"CONFERENCE-FOLDER-NAME", 0, 80},
    {"CONFERENCE-FOLDER-SUBJECT", 0, 106}, {"CONFERENCE-FOLDER-FLAG-PATH", 0, 95},
    {"CONFERENCE-FOLDER-FLAG-OFF-PATH", 0, 96}, {"CONFERENCE-FOLDER-IF-ITEMS", 0, 97},
    {"CONFERENCE-FOLDER-IF-UNAPPROVED", 0, 94}, {"CONFNAME", 0, 80}, {"DELETE", 0, 112},
    {"DIRECTORY-IMAGE-PATH", 0, 113}, {"DIRECTORY-ITEM-ATTR", 0, 115}, {"DIRECTORY-ITEM-ICON", 0, 119},
    {"DIRECTORY-ITEM-IMAGE-PATH", 0, 120}, {"DIRECTORY-ITEM-NAME", 0, 121},
    {"DIRECTORY-ITEM-NAME-HOMEPAGE", 0, 123}, {"DIRECTORY-LOOKUP-PATH", 0, 124}, {"END-ATTACHMENTS", 0, 126},
    {"END-BCC", 0, 127}, {"END-CC", 0, 128}, {"END-FWD", 0, 129}, {"FTP-DOMAIN-NAME", 0, 132},
    {"FROM-ADDRESS", 0, 130}, {"FROM-NAME", 0, 131}, {"FROM-NAMES", 0, 131}, {"HISTORY-ITEM-ICON", 0, 135},
    {"HISTORY-ITEM-IMAGE-PATH", 0, 136}, {"HISTORY-ITEM-WHAT", 0, 137}, {"HISTORY-ITEM-WHEN", 0, 138},
    {"HISTORY-ITEM-WHO", 0, 139}, {"HISTORY-PATH", 0, 140}, {"HTTP-DOMAIN-NAME", 0, 141},
    {"HTTP-PORT", 0, 142}, {"HTTPS-PORT", 0, 143}, {"ICON-IMAGE", 0, 144}, {"ICON-IMAGE-PATH", 0, 145},
    {"IF-DELETED-MESSAGE", 0, 146}, {"IF-READ-MESSAGE", 0, 147}, {"IF-SENT-MESSAGE", 0, 148},
    {"IF-UNREAD-MESSAGE", 0, 149}, {"IF-UNSENT-MESSAGE", 0, 150}, {"JAVA-FOLDER", 0, 151},
    {"LDAP-DOMAIN-NAME", 0, 152}, {"LOGGED-IN", 0, 153}, {"LOGIN-ALLOWED", 0, 154}, {"NEXT", 0, 156},
    {"NEXT-IN-THREAD", 0, 157}, {"NEXT-UNREAD", 0, 158}, {"NNTP-DOMAIN-NAME", 0, 155}, {"NUMFILES", 0, 159},
    {"NUMFOLDERS", 0, 160}, {"OBJNAME", 0, 161}, {"OBJTYPE", 0, 162}, {"PICTURE-PATH", 0, 163},
    {"POSTMARK-IMAGE", 0, 164}, {"POSTMARK-IMAGE-PATH", 0, 165}, {"PREV", 0, 166}, {"PREV-IN-THREAD", 0, 167},
    {"PREV-UNREAD", 0, 168}, {"PRIMARY-DOMAIN-NAME", 0, 169}, {"PRIVILEGES", 0, 170},
    {"RECIPIENT-ICON", 0, 172}, {"RECIPIENT-NAME", 0, 174}, {"REPEAT-FIELD-BEGIN", 0, 176},
    {"REPEAT-FIELD-END", 0, 177}, {"SEARCH-PATH", 0, 178}, {"SERVER-DOMAIN-NAME", 0, 181},
    {"SERVER-NAME", 0, 179}, {"SMTP-DOMAIN-NAME", 0, 182}, {"SUBJECT", 0, 183}, {"UNDELETE", 0, 186},
    {"UNSEND", 0, 187}, {"URL-24HOUR", 0, 188}, {"URL_AMPM", 0, 189}, {"URL-DATE", 0, 190},
    {"URL-DAY", 0, 191}, {"URL-FORMID", 0, 192}, {"URL-HOUR", 0, 193}, {"URL-MINUTE", 0, 194},
    {"URL-MONTH", 0, 195}, {"URL-VIEW", 0, 196}, {"URL-YEAR", 0, 197}, {"USER-ID", 0, 198},
    {"USER-NAME", 0, 199}, {"USER-PASS", 0, 200}, {"USER-PASSWORD", 0, 200},
    {nullptr, 0, 0},
};

TagTableEntry LegacyListTagTable[] = {
    {"DIRECTORY-MATCH-RESULT", 0, 125}, {"CONFERENCE-HEADER-ONLY", 0, 8}, {"FRAMESET", 0, 8},
    {"CONFERENCE-ITEM-URI", 0, 17}, {"CONFERENCE-FOLDER-URI", 0, 17}, {"CONFERENCE-ITEM", 0, 16},
    {"CONFERENCE-FOLDER-LIST-END", 0, 101}, {"CONFERENCE-FOLDER-LIST-MAX", 0, 102},
    {"CONFERENCE-FOLDER-LIST-NEXT", 0, 103}, {"CONFERENCE-FOLDER-LIST-PREV", 0, 104},
    {"CONFERENCE-FOLDER-LIST-START", 0, 105}, {"CONFERENCE-LIST-END", 0, 107},
    {"CONFERENCE-LIST-MAX", 0, 108}, {"CONFERENCE-LIST-NEXT", 0, 109}, {"CONFERENCE-LIST-PREV", 0, 110},
    {"CONFERENCE-LIST-START", 0, 111}, {"CONFERENCE-LIST-FIRST", 0, 111}, {"CONFERENCE-LIST-LAST", 0, 107},
    {"DIRECTORY-ITEM-EMAIL-ADDRESS", 0, 116}, {"DIRECTORY-ITEM-EMAIL-HREF", 0, 117},
    {"DIRECTORY-ITEM-MG-USER-NAME", 0, 118},
    {nullptr, 0, 0},
};

// clang-format on

namespace {

std::once_flag gHashesFilled;

void FillHashes() {
    ModuleLog(kLogHTTPScript, 5, "InitHTTP:");
    for (TagTableEntry* table : {CurrentTagTable, LegacyListTagTable, FormTagTable, LegacyTagTable})
        for (TagTableEntry* e = table; e->name; e++) {
            e->hash = TagNameHash(e->name, strlen(e->name));
            ModuleLog(kLogHTTPScript, 5, "tag %04x=\"%s\"", e->hash, e->name);
        }
}

// The entry of the table whose hash and name are those given; null when none.
const TagTableEntry* FindIn(const TagTableEntry* table, const char* name, uint16_t hash) {
    for (const TagTableEntry* e = table; e->name; e++)
        if (e->hash == hash && strcmp(e->name, name) == 0) return e;
    return nullptr;
}

}  // namespace

void InitHTTP() { std::call_once(gHashesFilled, FillHashes); }

uint16_t TagNameHash(const char* name, size_t length) { return CalcCRC16(name, uint32_t(length), 0xFFFF); }

int32_t LookupTagCode(char* name, const TagTableEntry* ownTable) {
    InitHTTP();
    if (!name) return 0;
    for (char* p = name; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    const uint16_t hash = TagNameHash(name, strlen(name));
    if (!ownTable) ownTable = CurrentTagTable;
    const TagTableEntry* e = FindIn(ownTable, name, hash);
    if (!e && ownTable != CurrentTagTable) e = FindIn(CurrentTagTable, name, hash);
    if (!e && ownTable != LegacyTagTable) e = FindIn(LegacyTagTable, name, hash);
    return e ? e->code : 0;
}

bool TagNeedsArguments(int32_t code) {
    switch (code) {
        case 6: case 9: case 11: case 12: case 14: case 16: case 28: case 30: case 31: case 35: case 37:
        case 55: case 57: case 67: case 68: case 69: case 70: case 88: case 90: case 92: case 94: case 97:
        case 98: case 99: case 146: case 147: case 148: case 149: case 150: case 172: case 173: case 174:
        case 175: case 176:
            return true;
        default:
            return false;
    }
}

bool TagKeepsOwnCode(int32_t code) {
    if (code == kTagWhitespace || code == 67 || code == 68 || code == 69) return false;
    // The codes of the current and the form tables.
    for (const TagTableEntry* table : {CurrentTagTable, FormTagTable})
        for (const TagTableEntry* e = table; e->name; e++)
            if (e->code == code) return true;
    switch (code) {
        case 91: case 93: case 95: case 96: case 106: case 116: case 117: case 118: case 125: case 130:
        case 131: case 161: case 164: case 165: case 188: case 189: case 191: case 193: case 194: case 195:
        case 197:
            return true;
        default:
            return false;
    }
}
