// The starts of the requests that run something other than a page of the store: CGI requests,
// XML and SOAP posts that name an action template, and the outbound HTTP client operation.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"
#include "http/url_parser.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

HTTPTemplates* gActionTemplates = nullptr;
HTTPActionBodyReader gActionBodyReader = nullptr;

constexpr size_t kActionMax = 4095;
constexpr size_t kActionNameMax = 127;

// A template name as the client gave it is a name, never a path: no folder separator of the
// store ('|'), no '/' or '\\', no control byte.

constexpr size_t kFormFieldNameMax = 64;
constexpr int32_t kFormFieldsMax = 256;

// A posted field's name as a variable name: letters, digits, "_" and "-".
bool IsFieldName(const char* name) {
    size_t n = 0;
    for (; name[n]; n++) {
        const char c = name[n];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return n > 0 && n <= kFormFieldNameMax;
}

// A posted validation key (eight hexadecimal digits) checked against the keys of the session's
// connection for the request's site, and used up: the request then holds it.
void AcceptPostedKey(CICHTTP& s, const char* text) {
    char* end = nullptr;
    const unsigned long key = text ? strtoul(text, &end, 16) : 0;
    if (!key || key > 0xFFFFFFFFul || !end || *end || !s.AcceptVKey(uint32_t(key))) {
        HTTPLog(2, "Action form: invalid or expired validation key received, rejected");
        return;
    }
    HTTPLog(6, "Action form: validation key received, accepted");
}

}  // namespace

void HTTPTakeActionForm(CICHTTP& s) {
    if (!s.hPostData || !IsContentType("application/x-www-form-urlencoded", s.reqHeaders)) return;
    // The page's path as the pages of the login space have it: below the login segment.
    if (s.pURLParser && s.pURLParser->LoginPath() && s.pURLParser->SegmentCount() > 0) {
        CURLParser page(*s.pURLParser);
        page.RemoveSegment(0);
        const char* path = page.Range(0, page.SegmentCount());
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path && *path ? path : "/");
    }
    const uint64_t size = ZPGetHandleSize64(s.hPostData);
    uint8_t state = 0;
    const char* body = static_cast<const char*>(ZPLockHandle(s.hPostData, &state));
    if (!body) return;
    std::string text(body, size ? size_t(size - 1) : 0);
    ZPUnlockHandle(s.hPostData, state);
    text.resize(strnlen(text.c_str(), text.size()));
    CURLArgList fields;
    if (fields.Parse(text.c_str(), kCPUTF8) < 0) return;
    for (int32_t i = 0; i < fields.Count() && i < kFormFieldsMax; i++) {
        const URLArg* f = fields.Nth(i);
        if (!f || !f->name || !IsFieldName(f->name)) continue;
        if (strcasecmp(f->name, "VKey") == 0) {
            AcceptPostedKey(s, f->value);
            continue;
        }
        s.templateVars.SetVar(("FORM_" + std::string(f->name)).c_str(), f->value ? f->value : "");
    }
}

void HTTPSetTemplates(HTTPTemplates* templates) { gActionTemplates = templates; }
void HTTPSetActionBodyReader(HTTPActionBodyReader reader) { gActionBodyReader = reader; }
HTTPTemplates* HTTPGetTemplates() { return gActionTemplates; }

ZPErr CICHTTP::StartCGIRequest() {
    bool post = curOp == opPost;
    if (pURLParser && pURLParser->LoginPath() && !isUserLogin) {
        HTTPLog(2, "Need authentication for resource \"%s\"", LogEscapeText(curHTTPPath).c_str());
        HTTPSendResponse(kReplyLoginRequired);
        if (hPostData) ZPDisposeHandle(hPostData);
        return 0;
    }
    // A body left in the stream for a form operation is read whole for the program.
    if (post && !hPostData && !bodyReceived && GetRequestBody(&hPostData)) return 0;
    if (!post) BuildRequestURL();
    std::string work = pURLParser ? pURLParser->PathAndQuery() : std::string(curHTTPPath);
    ZPErr r = RunCGI(post ? "POST" : "GET", work.c_str());
    if (hPostData) ZPDisposeHandle(hPostData);
    if (curOp != opGet) return r;
    // The program named a document of this server: it is served instead.
    origHTTPPath[0] = 0;
    return SendBuiltInPage(200, curHTTPPath);
}

void CICHTTP::StartAction() {
    const bool soap = curOp == opSOAPAction;
    HTTPLog(6, "%s: Event=%d, Result=%d", soap ? "SOAP" : "XML", 0, 0);
    Note(curOp, curStep, "Running action");
    // The action: the "action" argument, else the "soapaction" header, else the last segment.
    std::string action;
    if (pURLArgs)
        if (const char* a = pURLArgs->GetValue("action")) action = a;
    if (action.empty())
        if (const HTTPHeaderPair* h = reqHeaders.Find("soapaction")) action = h->GetValue();
    if (action.empty() && pURLParser)
        if (const char* last = pURLParser->LastSegment()) action = last;
    // A quoted name loses its quotes.
    if (!action.empty() && (action[0] == '"' || action[0] == '\'')) {
        action.resize(std::min(action.size(), kActionMax));
        if (action.size() >= 2 && (action.back() == '"' || action.back() == action[0]))
            action = action.substr(1, action.size() - 2);
    }
    if (action.find('.') == std::string::npos) action = (action + ".action").substr(0, kActionNameMax);
    const char* extension = strchr(action.c_str(), '.') + 1;
    const bool form = strcasecmp(extension, "formaction") == 0;

    // The body of an XML or SOAP post, for the template to read; one that does not parse ends
    // the request.
    const bool xmlBody = IsContentType("text/xml", reqHeaders) || IsContentType("application/soap+xml", reqHeaders);
    if (xmlBody && gActionBodyReader && hPostData && ZPGetHandleSize64(hPostData) > 1) {
        const uint64_t size = ZPGetHandleSize64(hPostData) - 1;
        uint8_t state = 0;
        const void* body = ZPLockHandle(hPostData, &state);
        char error[128] = {};
        ZPErr r = body ? gActionBodyReader(*this, body, size_t(size), error, sizeof error) : ZPErr(1002);
        if (body) ZPUnlockHandle(hPostData, state);
        if (r) {
            HTTPLog(2, "%s body of action \"%s\" refused: %s", soap ? "SOAP" : "XML", LogEscapeText(action).c_str(),
                    error[0] ? error : "out of memory");
            HTTPSendResponse(400, kMsgBadRequestBody, error[0] ? error : nullptr, r, nullptr, true);
            return;
        }
    }
    // The fields of a posted form, for the template to read.
    HTTPTakeActionForm(*this);
    // An action template runs with the rights of the session that posts to it and may send or
    // change what it holds: where the site asks for keys, a signed-in post brings its own.
    if (isUserLogin && strcmp(methodName, "POST") == 0 && !SpendVKey()) {
        HTTPLog(2, "Action \"%s\" refused: no validation key", LogEscapeText(action).c_str());
        HTTPSendResponse(kReplyValidationKeyMissing);
        return;
    }
    HTTPTemplates* templates = gActionTemplates;
    const void* compiled = nullptr;
    if (templates && HTTPIsPlainName(action.c_str(), 255))
        compiled = templates->Load(*this, action.c_str(), form ? HTTPTagTable::kFormMessage : HTTPTagTable::kList);
    if (!compiled) {
        if (logLevel >= 2) HTTPLog(2, "No action template \"%s\"", LogEscapeText(action).c_str());
        HTTPSendResponse(404, kMsgNoPage, nullptr, 0, nullptr, true);
        return;
    }
    ZPErr r = form ? templates->RunForm(*this, compiled, 1, nullptr) : templates->RunPage(*this, compiled, 1, nullptr);
    if (r && logLevel >= 2) HTTPLog(2, "Action template \"%s\" ended with %d", LogEscapeText(action).c_str(), int(r));
    FlushOutput();
    templates->Release(*this, compiled);
    responseState = 2;
    curOp = opDone;
}

bool CICHTTP::HTTPClientPermitted() {
    if (settings.httpClientEnable == 0) {
        HTTPLog(2, "HTTP Client disabled");
        HTTPSendResponse(500, kMsgNotSupported, nullptr, 1114, nullptr, true);
        return false;
    }
    if (pURLParser && pURLParser->LoginPath() && !isUserLogin) {
        HTTPLog(2, "Need authentication for resource \"%s\"", LogEscapeText(curHTTPPath).c_str());
        HTTPSendResponse(403, kMsgForbidden, nullptr, 1010, nullptr, true);
        return false;
    }
    if (settings.httpClientEnable == 2 && !isUserLogin) {
        HTTPLog(2, "Need authentication for HTTP Client Op");
        HTTPSendResponse(403, kMsgForbidden, nullptr, 1010, nullptr, true);
        return false;
    }
    return true;
}

void CICHTTP::StartHTTPClient() {
    if (!HTTPClientPermitted()) return;
    Note(curOp, curStep, "Processing HTTP client op");
    // Without the forms room there are no outbound requests and no results: refused as when the
    // operation is disabled, and nothing is fetched.
    HTTPLog(2, "HTTP Client operations are not available");
    if (hPostData) ZPDisposeHandle(hPostData);
    HTTPSendResponse(500, kMsgNotSupported, nullptr, 1114, nullptr, true);
}

namespace {

// The starts above as operations of the method table. None of them takes a core-server event.
template <void (*Start)(CICHTTP&)>
class StartOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { Start(s); }
    void Event(CICHTTP& s, int32_t event, int32_t, MLItem*) override { HTTPAnswerUnservedEvent(s, event); }
};

void StartCGI(CICHTTP& s) { s.StartCGIRequest(); }
void StartActionTemplate(CICHTTP& s) { s.StartAction(); }
void StartClient(CICHTTP& s) { s.StartHTTPClient(); }

}  // namespace

HTTPOperation* HTTPCGIOperation() {
    static StartOperation<StartCGI> operation;
    return &operation;
}

HTTPOperation* HTTPActionOperation() {
    static StartOperation<StartActionTemplate> operation;
    return &operation;
}

HTTPOperation* HTTPClientOperation() {
    static StartOperation<StartClient> operation;
    return &operation;
}

bool HTTPStartCGI(CICHTTP& s) {
    if (s.pURLParser->LoginPath()) return false;  // runs under the user's login
    s.StartCGIRequest();
    return true;
}

bool HTTPStartPost(CICHTTP& s) {
    s.Note(s.curOp, s.curStep, "Decoding POST request");
    // The media type of the body: XML and SOAP posts are actions, anything else goes to a CGI
    // program.
    char media[80] = {};
    if (const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type")) {
        std::string v = ct->GetValue();
        v = v.substr(0, v.find(';'));
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        size_t start = v.find_first_not_of(" \t");
        snprintf(media, sizeof media, "%s", start == std::string::npos ? "" : v.c_str() + start);
    }
    bool xml = strcasecmp(media, "application/soap+xml") == 0 || strcasecmp(media, "text/xml") == 0;
    // A form posted to an action template (the URL argument "action" names it) runs it too.
    bool form = strcasecmp(media, "application/x-www-form-urlencoded") == 0 && s.pURLArgs &&
                s.pURLArgs->GetValue("action");
    bool empty = !s.hPostData || ZPGetHandleSize64(s.hPostData) <= 1;
    if ((xml || form) && !empty) {
        // The action template runs like any other operation, once logged in.
        s.curOp = strcasecmp(media, "application/soap+xml") == 0 ? opSOAPAction : opXMLAction;
        return false;
    }
    if (s.pURLParser->LoginPath()) return false;
    s.StartCGIRequest();
    return true;
}
