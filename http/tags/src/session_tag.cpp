// SESSION: what the core-server session has been told since its login (the last deliveries, the
// broadcast messages not seen yet) and the validation key of the web session's forms.
#include "http/tags/tag_facts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "http/http_session.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/tags/tag_user.h"
#include "http/url_parser.h"
#include "http/vkey_table.h"
#include "tag_words.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

using tagwords::Begins;
using tagwords::FirstKeyword;
using tagwords::Is;
using tagwords::Printed;

// Answers one SESSION tag by reading its arguments in order: the first keyword picks delivery
// times, broadcasts or the validation key, and the helper behind it takes further arguments
// through the shared cursor. Times and broadcasts come from the core-server connection, which may
// be missing; times then read as 0. ValidationKey prints the key in hexadecimal and
// TagMayChangeState reads it back from the VKey URL argument, so the two must agree on that form.
constexpr const char* kWhat = "X-MG-SESSION";

// The connection's change notices by kind: 0 calendars, 1 the dodev folder, 2 instant-message
// posts, 3 every other container (the mailbox among them).
uint32_t LastDelivery(CICHTTP& s, int which) {
    CICMGConnObject* conn = s.IsConnValid() ? s.Connection() : nullptr;
    return conn ? conn->ContainerChangeTime(which) : 0;
}

const char* DateText(CICHTTP& s, uint32_t date, const std::string* format, int16_t zoneField) {
    // A null format and an empty one differ here: TagDateText prints the bare number for null,
    // while an empty text ends in the default date format.
    return TagDateText(s, date, format ? format->c_str() : nullptr, uint32_t(s.GetSysProfileNumber(zoneField)));
}

const char* LastDeliveryText(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    static const struct {
        const char* name;
        int which;
    } kKinds[] = {{"CALENDAR", 0}, {"DODEV", 1}, {"MAILBOX", 3}, {"LASTMGXIMPOST", 2}};
    const char* a = GetTagArg(s, r, cursor, nullptr);
    uint32_t date = 0;
    for (const auto& k : kKinds)
        if (Is(a, k.name)) {
            // A kind word is used up, so the next argument becomes the format. When no kind
            // matches, the word itself stays as the format and the date stays 0.
            date = LastDelivery(s, k.which);
            a = GetTagArg(s, r, cursor, nullptr);
            break;
        }
    std::string format = a ? a : "";
    return DateText(s, date, a ? &format : nullptr, 7007);
}

CICMGConnObject* Broadcasts(CICHTTP& s) { return s.IsConnValid() ? s.Connection() : nullptr; }

// The n-th unseen broadcast: its text (false when there is none) and time.
bool UnseenBroadcast(CICHTTP& s, int32_t n, std::string* text, uint32_t* time) {
    *time = 0;
    CICMGConnObject* conn = Broadcasts(s);
    bool seen = false;
    const char* t = conn && n >= 0 ? conn->GetBroadcast(n, true, time, &seen) : nullptr;
    if (!t) {
        *time = 0;
        // The time is cleared again first, so a false return leaves 0 whatever GetBroadcast wrote.
        return false;
    }
    *text = t;
    return true;
}

const char* BroadcastText(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* index) {
    char* end = nullptr;
    long n = strtol(index, &end, 10);
    // Text without a leading number, a negative index and one above INT32_MAX end here, before the
    // cast to int32_t below can change the value.
    if (end == index || n < 0 || n > INT32_MAX) return TagResult(s);
    std::string text;
    uint32_t time = 0;
    bool exists = UnseenBroadcast(s, int32_t(n), &text, &time);
    const char* m = GetTagArg(s, r, cursor, nullptr);
    std::string page = exists ? FieldTextToPage(text, s.CoreServerCodePage(), TagPageCodePage(s)) : std::string();
    if (Is(m, "EXISTS")) return Printed(s, "%d", exists ? 1 : 0);
    if (Begins(m, "ESCAPED")) {
        if (!exists) return TagResult(s);
        // The digit sits at m[7], right after the seven letters of ESCAPED; the length test comes
        // first so that a shorter word is not read past its end.
        bool twice = strlen(m) >= 8 && m[7] == '2';
        return TagPutText(s, TagScriptString(s, page.substr(0, kTagScratchSize - 1), twice), kWhat);
    }
    if (Is(m, "LITERALSTRING")) return TagPutText(s, page, kWhat);
    if (Is(m, "LENGTH")) return Printed(s, "%u", unsigned(page.size()));
    if (Is(m, "TIME")) {
        const char* f = GetTagArg(s, r, cursor, nullptr);
        std::string format = f ? f : "";
        return DateText(s, time, f ? &format : nullptr, 7008);
    }
    std::string out;
    AppendHTMLEncoded(&out, page, false);
    return TagPutText(s, out, kWhat);
}

const char* BroadcastFacts(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool trusted) {
    const char* b = GetTagArg(s, r, cursor, nullptr);
    CICMGConnObject* conn = Broadcasts(s);
    if (!b || Is(b, "COUNT")) return Printed(s, "%u", unsigned(conn ? conn->CountBroadcasts(true) : 0));
    std::string word = b;
    if (Begins(word.c_str(), "INDEX[")) return BroadcastText(s, r, cursor, word.c_str() + 6);
    if (Begins(word.c_str(), "MARKASSEEN[") && trusted) {
        const char* digits = word.c_str() + 11;
        char* end = nullptr;
        long n = strtol(digits, &end, 10);
        // Marking changes state, so besides the trusted flag it needs a parsed index, a connection
        // and TagMayChangeState. The index must also be below the current unseen count. The tag
        // returns the same buffer whether or not anything was marked.
        if (end != digits && n >= 0 && n <= INT32_MAX && conn && TagMayChangeState(s)) {
            if (n < conn->CountBroadcasts(true)) conn->MarkBroadcastSeen(int32_t(n), true);
        }
        return TagResult(s);
    }
    if (Is(word.c_str(), "MOSTRECENT")) {
        // Stays 0 when there is no connection or no unseen broadcast, and the 0 is then formatted
        // like a real time.
        uint32_t latest = 0;
        int32_t count = conn ? conn->CountBroadcasts(true) : 0;
        for (int32_t i = 0; i < count; i++) {
            uint32_t time = 0;
            bool seen = false;
            if (conn->GetBroadcast(i, true, &time, &seen) && time > latest) latest = time;
        }
        const char* f = GetTagArg(s, r, cursor, nullptr);
        std::string format = f ? f : "";
        return DateText(s, latest, f ? &format : nullptr, 7008);
    }
    return TagResult(s);
}

const char* ValidationKey(CICHTTP& s, const char* keyword) {
    char* out = TagResult(s);
    out[0] = 0;
    uint32_t key = 0;
    if (TagLoginState(s) != 0) {
        if (s.siteReadOnly) return out;
        // The keyword begins with VKEY, so keyword + 4 is at worst its closing NUL; VKEY.NEW
        // passes true to GetVKey.
        key = s.GetVKey(Is(keyword + 4, ".NEW"));
    } else {
        // The form that signs a visitor up carries a key before any login.
        MLItem* own = s.CoreObjectItem();
        if (s.formID == 110 && own && own->ObjID == -7) key = s.GetVKey(false);
    }
    if (key) snprintf(out, kTagResultSize, "%08X", unsigned(key));
    return out;
}

}  // namespace

bool TagMayChangeState(CICHTTP& s) {
    if (strcasecmp(s.methodName, "POST") == 0) return true;
    if (s.vkeyState > 0) return true;
    const char* given = s.pURLArgs ? s.pURLArgs->GetValue("VKey") : nullptr;
    if (!given || !*given) return false;
    char* end = nullptr;
    unsigned long key = strtoul(given, &end, 16);
    // The whole argument must be hexadecimal: 1A2B passes, 1A2BZ leaves end on the Z and fails.
    // The upper limit matters where unsigned long has 64 bits, since the cast to uint32_t would
    // drop the high half.
    if (*end || key == 0 || key > 0xFFFFFFFFul) return false;
    CVKeyTable* table = s.CoreVKeyTable();
    // The first non-empty name wins, the request's host before the server's own; with neither,
    // Check gets null.
    const char* host = s.requestHost[0] ? s.requestHost : s.serverHostName[0] ? s.serverHostName : nullptr;
    return table && table->Check(uint32_t(key), host);
}

const char* RunSessionTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted) {
    std::string k;
    const char* answer = nullptr;
    if (!FirstKeyword(s, r, cursor, "SESSION", &k, &answer)) return answer;
    if (Is(k.c_str(), "LASTDELIVERY")) return LastDeliveryText(s, r, cursor);
    // Only bit 0 of trusted counts here; without it MARKASSEEN[ matches no branch and changes
    // nothing.
    if (Is(k.c_str(), "BROADCAST")) return BroadcastFacts(s, r, cursor, (trusted & 1) != 0);
    if (Begins(k.c_str(), "VKEY")) return ValidationKey(s, k.c_str());
    return TagResult(s);
}
