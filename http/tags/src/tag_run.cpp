// The tag dispatch, the argument readers and the connection's tag buffers.
#include "http/tags/tag_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>
#include <set>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/tags/http_client.h"
#include "http/tags/list_paging.h"
#include "http/tags/listing_summary.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_calendar.h"
#include "http/tags/tag_recipient.h"
#include "http/tags/tag_clock.h"
#include "http/tags/tag_facts.h"
#include "http/tags/tag_logon.h"
#include "http/tags/tag_notices.h"
#include "http/tags/tag_objurl.h"
#include "http/tags/tag_request.h"
#include "http/tags/tag_user.h"
#include "http/tags/tag_field.h"
#include "http/template/template_run.h"
#include "tag_words.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

// Runs template tags: HTTPRunTag picks the function for a tag's code, and the readers below fetch
// and expand its arguments. This struct is the state they share, one per connection, created by
// State at first use and owned by the session. Since there is one result and one scratch buffer, a
// later tag or argument overwrites an earlier text, and callers copy what they need to keep.
// HTTPInstallTags connects all this to the template code.
struct HTTPTagState {
    char result[kTagResultSize] = {};
    // Expand puts substituted "$" texts here, so two arguments expanded that way can't both be
    // held by pointer.
    char scratch[kTagScratchSize] = {};
    char url[kTagURLSize] = {};
    tISScriptConn script;
    HTTPListingSummary listing;
    std::vector<HTTPResourceEntry> iconList, formList;
    // Kept apart from the lists, so that a list that turned out empty can still be marked as
    // built.
    bool iconListBuilt = false, formListBuilt = false;
    // The client of a results page (HTTP-CLIENT), as the request handling set it.
    CHTTPClient* httpClient = nullptr;
    uint32_t httpClientID = 0;
    // The value -1 stands for no request and goes with a null client and id 0.
    int32_t httpClientRequest = -1;
    TagTrailNames trailNames;
};

namespace {

// The session's unique_ptr deletes through this function pointer, so code that sees only a forward
// declaration of the state can still destroy it; the full type is needed here alone.
void DeleteTagState(HTTPTagState* state) { delete state; }

// Every accessor comes through here, so the first of them to be called on a connection builds the
// state and the later ones find it.
HTTPTagState& State(CICHTTP& s) {
    if (!s.tagState) {
        s.tagState = std::unique_ptr<HTTPTagState, void (*)(HTTPTagState*)>(new HTTPTagState, DeleteTagState);
        // The script side is bound to the session once, when the state is made; Expand relies on
        // that.
        s.tagState->script.Attach(s);
    }
    return *s.tagState;
}

// Codes without a tag of their own yet: logged once each per process.
void LogUnbuilt(uint32_t code) {
    static std::set<uint32_t> logged;
    // The second member of insert's result is true only when the code was not in the set yet.
    if (logged.insert(code).second)
        ModuleLog(kLogHTTPScript, 1, "Tag code %u writes nothing in this server", code);
}

// A word or assignment after expansion. The stored text ends at a NUL inside the template.
const char* Expand(CICHTTP& s, std::string_view text) {
    HTTPTagState& st = State(s);
    // The view's length is not used: the text is read up to its NUL, so a view of a piece inside a
    // longer string would be read too far.
    const char* stored = text.data();
    // Backquotes come first: a text with an unescaped one goes to the script even if it begins
    // with "$". When the script gives null, the stored text is used as it stands.
    if (StrChrUnescapedBackquote(stored)) {
        const char* r = ExpandBackquotes(st.script, stored);
        return r ? r : stored;
    }
    // Only a leading "$" starts a substitution; "a$b" is returned unchanged. A failed substitution
    // also falls back to the stored text.
    if (stored[0] == '$') {
        if (SubstituteVars(st.script, stored, st.scratch, sizeof st.scratch)) return st.scratch;
    }
    return stored;
}

}  // namespace

namespace tagwords {
// Compares whole words without regard to case. Null counts as no match, so a reader's result can
// be passed in unchecked.
bool Is(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }
// A prefix test: "NUMBER,8" begins with "NUMBER", but so does "NUMBERS". Callers look at what
// follows themselves.
bool Begins(const char* a, const char* b) { return a && strncasecmp(a, b, strlen(b)) == 0; }
// Consumes a leading word and one dot after it: taking "NAME" from "NAME.x" leaves "x". Without a
// match the pointer stays where it was.
bool Take(const char** format, const char* word) {
    if (!Begins(*format, word)) return false;
    *format += strlen(word);
    if (**format == '.') (*format)++;
    return true;
}
// Formats into the connection's result buffer and cuts at its size. No argument may point into
// that buffer, since source and target would overlap.
const char* Printed(CICHTTP& s, const char* format, ...) {
    char* out = TagResult(s);
    va_list ap;
    va_start(ap, format);
    vsnprintf(out, kTagResultSize, format, ap);
    va_end(ap);
    return out;
}
// Fetches a tag's first argument. False means the tag is finished and should return *answer: null
// when the cursor is negative, an empty text when no argument is found. On true *answer is left
// untouched, and the keyword is a copy that outlives the next expansion.
bool FirstKeyword(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* tag, std::string* keyword,
                  const char** answer) {
    if (*cursor < 0) {
        ModuleLog(kLogHTTPScript, 2, "Warning: X-MG-%s missing required parameters", tag);
        *answer = nullptr;
        return false;
    }
    char* out = TagResult(s);
    out[0] = 0;
    const char* word = GetTagArg(s, r, cursor, nullptr);
    if (!word) {
        *answer = out;
        return false;
    }
    *keyword = word;
    return true;
}
}  // namespace tagwords

bool StrChrUnescapedBackquote(const char* text) {
    for (const char* p = text; *p; p++) {
        // A backslash hides the character after it, so a backquote behind one backslash doesn't
        // count, while behind two it does. The test of p[1] keeps a backslash at the end from
        // carrying p past the NUL.
        if (*p == '\\' && p[1]) {
            p++;
            continue;
        }
        if (*p == '`') return true;
    }
    return false;
}

const char* TagExpandText(CICHTTP& s, const char* text) { return text ? Expand(s, text) : nullptr; }

char* TagResult(CICHTTP& s) { return State(s).result; }
char* TagScratch(CICHTTP& s) { return State(s).scratch; }
char* TagURLScratch(CICHTTP& s) { return State(s).url; }
HTTPListingSummary& TagListingSummary(CICHTTP& s) { return State(s).listing; }
// Stores the client without owning it; destroying the state doesn't free it. A null client resets
// id and request to 0 and -1 whatever was passed, so no old numbers remain beside it.
void TagSetCurrentHTTPClient(CICHTTP& s, CHTTPClient* client, uint32_t id, int32_t requestID) {
    HTTPTagState& st = State(s);
    st.httpClient = client;
    st.httpClientID = client ? id : 0;
    st.httpClientRequest = client ? requestID : -1;
}

TagTrailNames& TagTrailNameCache(CICHTTP& s) { return State(s).trailNames; }

// Both out parameters are optional.
CHTTPClient* TagCurrentHTTPClient(CICHTTP& s, uint32_t* id, int32_t* request) {
    HTTPTagState& st = State(s);
    if (id) *id = st.httpClientID;
    if (request) *request = st.httpClientRequest;
    return st.httpClient;
}

// Gives the caller the list together with its own flag; nothing is built here.
std::vector<HTTPResourceEntry>* TagResourceList(CICHTTP& s, bool icons, bool** built) {
    HTTPTagState& st = State(s);
    *built = icons ? &st.iconListBuilt : &st.formListBuilt;
    return icons ? &st.iconList : &st.formList;
}

// Takes plain words only; use GetTagArg where an assignment may stand. Null means there was no
// such argument.
const char* GetTagWord(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    std::string_view text;
    return TemplateNextArgument(r, cursor, kTagArgWord, &text) ? Expand(s, text) : nullptr;
}

const char* GetTagArg(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, int* assignment) {
    std::string_view text;
    int k = TemplateNextArgument(r, cursor, kTagArgWord | kTagArgAssign, &text);
    // Also 0 when no argument was found, so callers check the returned pointer as well.
    if (assignment) *assignment = k == kTagArgAssign;
    return k ? Expand(s, text) : nullptr;
}

// The block comes back unexpanded, as a view of the template's text. An absent block and an empty
// one both have length 0.
std::string_view GetTagBlock(const TemplateRecord& r, int32_t* cursor) {
    std::string_view block;
    return TemplateNextArgument(r, cursor, kTagArgBlock, &block) ? block : std::string_view();
}

size_t TagCopyCut(char* out, size_t size, const char* text, size_t length, const char* what) {
    // Without room for even the closing NUL nothing is written. Otherwise the return value counts
    // the copied bytes without the NUL.
    if (!out || size == 0) return 0;
    size_t n = length;
    if (n > size - 1) {
        // text[n] is now the first byte left out. With size 4 and "ab", a two-byte character and
        // "c", n starts at 3, on a continuation byte, and steps back to 2, so "ab" is copied.
        n = size - 1;
        // Back to the first byte of a character: never a lead byte without its continuation.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
        ModuleLog(kLogHTTPScript, 2, "%s: text of %zu bytes cut to %zu", what ? what : "tag", length, n);
    }
    memcpy(out, text, n);
    out[n] = 0;
    return n;
}

const char* HTTPRunTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted, MLItem* item) {
    char* result = TagResult(s);
    // Cleared first, so a tag that writes nothing can't return the previous tag's text.
    result[0] = 0;
    // The low 16 bits hold the tag's number; bits above them don't affect the choice.
    uint32_t code = r.code & 0xFFFF;
    // The tags of the request and the session need no item.
    switch (code) {
        case 19:
            return RunLoginTag(s);
        case 39:
            return RunAuthChallengeTag(s);
        case 40:
            return RunLogonTag(s, r, cursor);
        case 41:
            return RunLogoffTag(s, r, cursor);
        case 35:
            return RunUserTag(s, r, cursor, trusted);
        case 2:
            return RunBrowserTag(s, r, cursor);
        case 4:
            return RunCookieTag(s, r, cursor);
        case 13:
            return RunLanguageTag(s);
        case 38:
            return RunSendHeadersTag(s, r, cursor);
        case 18:
            return RunLineBreakTag(s);
        case 3:
            return RunCloseTag(s, r, cursor);
        case 10:
            return RunIdleTag(s, r, cursor);
        case 8:
            return RunHeaderOnlyTag(s);
        case 180:
            // In this first switch the item may be null and is passed on as it is, so functions
            // that take one here have to cope with that.
            return RunServerTimeTag(s, r, cursor, item);
        case 29:
            return RunRequestTimeTag(s, r, cursor);
        case 26:
            return RunPermissionsTag(s, r, cursor);
        case 61:
            return RunFormEnabledTag(s, r, cursor);
        case 20:
            return RunMessageBoxTag(s, r, cursor);
        case 11:
            return RunUnsolicitedTag(s, r, cursor, false);
        case 28:
            return RunUnsolicitedTag(s, r, cursor, true);
        case 14:
            return RunLayoutTag(s, r, cursor, item);
        case 1:
            return RunBackgroundPictureTag(s, r, cursor, item);
        case 30:
            return RunResourceTag(s, r, cursor, item);
        case 21:
            return RunNumItemsTag(s, r, cursor);
        case 54:
            return RunListPageTag(s, r, cursor);
        case 55:
            return RunCalendarItemTag(s, r, cursor);
        case 56:
            return RunCalendarCountTag(s, r, cursor);
        case 57:
            return RunCalendarURITag(s, r, cursor);
        case 62:
            return RunRecipientTag(s, r, cursor);
        case 63:
            return RunRecipientCountTag(s, r, cursor);
        case 175:
            return RunRecipientURLTag(s, r, cursor);
        case 24:
            return RunObjURLTag(s, r, cursor, false, item);
        case 25:
            return RunObjURLTag(s, r, cursor, true, item);
        case 23:
            return RunObjPathTag(s, r, cursor);
        case 5:
            return RunMGPURLTag(s, r, cursor, trusted);
        case 9:
            return RunHTTPClientTag(s, r, cursor, trusted);
        case 32:
            return RunServerTag(s, r, cursor);
        case 33:
            return RunSessionTag(s, r, cursor, trusted);
        case 22:
            return RunObjectTag(s, r, cursor, trusted);
        case 42: case 43: case 44: case 46: case 47: case 48: case 49: case 50: case 51: case 52: case 53:
            // These codes share one function, which gets the code to tell them apart.
            return RunActionTag(s, r, cursor, code);
        default:
            break;
    }
    // The codes below need an item. Without one they write nothing, and an unknown code is not
    // logged either.
    if (!item) return nullptr;
    switch (code) {
        case 60:
            return RunDateTag(s, r, cursor, item);
        case 37:
            return RunWindowTag(s, r, cursor, item);
        case 12:
        case 16:
            return RunItemTag(s, r, cursor, item);
        case 15:
            return RunListCountTag(s);
        case 6:
            return RunFieldTag(s, r, cursor, trusted, item);
        case 7:
            return RunFieldCountTag(s, r, cursor, item);
        case 31:
            return RunSchemaTag(s, r, cursor, item);
        case 34:
            return RunURLParameterTag(s, r, cursor, trusted);
        default: {
            // The old tags the compiler keeps; codes 0 and above 180, and the tags of other parts
            // of the server not built yet, write nothing.
            bool legacy = false;
            const char* text = RunLegacyTag(s, r, cursor, trusted, item, &legacy);
            // The flag, not the text, tells whether the code was handled. Code 45 is left out of
            // the log on purpose.
            if (!legacy && code != 45) LogUnbuilt(code);
            return text;
        }
    }
}

// The template code reaches the tags and the object URL maker through these two hooks, so this has
// to run before a template that uses them.
void HTTPInstallTags() {
    TemplateSetTagRunner(HTTPRunTag);
    TemplateSetObjectURLMaker(MakeObjectURL);
}
