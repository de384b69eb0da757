// Whole responses known by their status: redirects (the configured 404 target, the login page of
// an unauthenticated 401), 204 and 304 answers, the returning page of a 202, and error pages from
// the site's "error" templates or built here from the localised strings.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "charset/charset.h"
#include "doc/htmlencode.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "inetcli/inet_status.h"
#include "svc/error_table.h"
#include "tcpconn/cmd_strm.h"
#include "zp/zp_codepage.h"
#include "zp/zp_tasklist.h"

namespace {

HTTPErrorTemplates* gTemplates = nullptr;

constexpr const char* kDocType =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\"";
const std::string kReturnHead = std::string(kDocType) +
                                "><HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; charset=^4\">"
                                "<META http-equiv=\"refresh\" content=\"0; url=^2^3\"><TITLE>^1</TITLE></HEAD>";
const std::string kErrorHead =
    std::string(kDocType) +
    "><HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; charset=^2\"><TITLE>^1</TITLE></HEAD>";
constexpr const char* kEmptyPage = "<html><head><title></title></head><body></body></html>";

}  // namespace

void HTTPSetErrorTemplates(HTTPErrorTemplates* templates) { gTemplates = templates; }

namespace {

// The core server's result codes that are the request's doing, with the status each answers.
constexpr ErrorReply kResultStatuses[] = {
    {kInetErrNoRights, 403, "no access"},
    {1029, 403, "an administrator's folder"},
    {kInetErrOpenFailed, 404, "not found"},
    {kInetErrNoObject, 404, "no such folder or item"},
    {kInetErrNoCurrent, 404, "no item open"},
    {1062, 404, "none found"},
    {1033, 409, "the name is taken"},
    {kInetErrNoShare, 409, "in use by another session"},
    {1084, 409, "in use"},
    {kAnyError, 0, "the server's own fault"},
};

}  // namespace

HTTPFailure HTTPFailureForResult(int32_t status, int32_t message, int32_t result, bool missingIsNotFound) {
    if ((status != 500 && status != 502) || result == 0) return {status, message};
    // The server's own faults, whatever code they carry: an event no step took, an object lost
    // while it was read, resources run out.
    if (message == kMsgRequestFailed || message == kMsgObjectLost || message == kMsgNoResources)
        return {status, message};
    const ErrorReply& row = FindErrorReply(kResultStatuses, result);
    if (row.reply == 0 || (row.reply == 404 && !missingIsNotFound)) return {status, message};
    if (row.reply == 403) return {403, kMsgForbidden};
    if (row.reply == 404) return {404, kMsgNotFound};
    return {row.reply, message};
}

namespace {

// The target of the returning page of a 202: the page's own jump (SRVR_ERR_JUMP), else the
// request's path without the operation's segments and the item it worked on, with the page state.
void ReturningPageTarget(CICHTTP& s, std::string* jumpPath, std::string* jumpArgs) {
    std::string& path = *jumpPath;
    const char* jump = s.templateVars.GetVar("SRVR_ERR_JUMP");
    std::string prefix = s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string();
    if (jump && jump[0] == '/') {
        path = prefix + jump;
    } else if (s.pURLParser) {
        CURLParser& u = *s.pURLParser;
        int32_t k = u.LoginPath() ? 1 : 0;
        int32_t i = u.SegmentCount() - 1;
        // The operation's own segments, then the item it worked on.
        while (i >= k && IsFormOpName(u.Segment(i), s.methodName, s.legacyURLs ? 1 : 2)) {
            u.RemoveSegment(i);
            i--;
        }
        if (i >= k) {
            // The segment the operation worked on.
            u.RemoveSegment(i);
            i--;
        }
        if (i >= k) {
            const char* seg = u.Segment(i);
            if (seg && (!strcasecmp(seg, "__Open-Item") || !strcasecmp(seg, "__Open-User") ||
                        !strcasecmp(seg, "__Open-MGXIM") ||
                        (s.legacyURLs && (!strcasecmp(seg, "Open-Item") || !strcasecmp(seg, "Open-User"))))) {
                u.RemoveSegment(i);
                i--;
            }
        }
        if (i - 1 >= k) {
            const char* prev = u.Segment(i - 1);
            if (prev && (!strcasecmp(prev, "__Open-User") || (s.legacyURLs && !strcasecmp(prev, "Open-User")))) {
                u.RemoveSegment(i);
                u.RemoveSegment(i - 1);
                i -= 2;
            }
        }
        u.SetTrailingSlash(0);
        const char* range = i >= k ? u.Range(k, i) : "/";
        path = prefix;
        if (range && strcmp(range, "/") != 0) path += range;
        // An empty target would refresh to the operation's own URL and run it again.
        if (path.empty()) path = "/";
        if (path.size() > 2047) path.resize(2047);
        std::string args = "?";
        char enc[256];
        if (s.formID) args += "formID=" + std::to_string(s.formID) + "&";
        if (!s.pageDate.empty()) {
            PercentEncodeN(s.pageDate.data(), s.pageDate.size(), enc, sizeof enc, nullptr, 20000);
            args += std::string("date=") + enc + "&";
        }
        if (!s.pageTime.empty()) {
            PercentEncodeN(s.pageTime.data(), s.pageTime.size(), enc, sizeof enc, nullptr, 20000);
            args += std::string("time=") + enc + "&";
        }
        if (s.templateSet[0]) {
            PercentEncode(s.templateSet, enc, sizeof enc, nullptr, 20000);
            args += std::string("templates=") + enc + "&";
        }
        if (s.settings.plugin[0]) {
            PercentEncode(s.settings.plugin, enc, sizeof enc, nullptr, 20000);
            args += std::string("plugin=") + enc + "&";
        }
        if (args.size() > 253) args.resize(253);
        if (!args.empty() && args.back() == '&') args.pop_back();
        if (args == "?") args.clear();
        *jumpArgs = args;
    }
}

// The built-in page of an answer: the returning page of a 202, else the error page with the
// localised message.
std::string BuiltInPage(CICHTTP& s, int32_t S, uint16_t pageCharset, const char* reason, int32_t messageNumber,
                        const char* resource, int32_t resultCode, const char* resultText, const char* name, const std::string& jumpPath,
                        const std::string& jumpArgs) {
    const char* charsetName = CPToCharsetName(pageCharset);
    if (!charsetName) charsetName = "UTF-8";
    std::string page;
    char piece[16384];
    if (S == 202) {
        char path[4096], args[4096];
        HTMLEncodeText(jumpPath.c_str(), path, sizeof path, kCPUTF8, s.resScratch, sizeof s.resScratch, pageCharset, false);
        HTMLEncodeText(jumpArgs.c_str(), args, sizeof args, kCPUTF8, s.resScratch, sizeof s.resScratch, pageCharset, false);
        s.GetResStringSubst(piece, sizeof piece, kListReturnPage, 1, pageCharset, kReturnHead.c_str(),
                            {reason, path, args, charsetName});
        page += piece;
        bool form = s.curOp == opForm || s.curOp == opFormNew || s.curOp == opFormSave || s.curOp == opFormPost;
        s.GetResStringSubst(piece, sizeof piece, kListReturnPage, form ? 4 : 2, pageCharset,
                            form ? "<BODY><H2>Form saved.</H2>" : "<BODY><H2>Message successfully sent.</H2>", {});
        page += piece;
        s.GetResStringSubst(piece, sizeof piece, kListReturnPage, 3, pageCharset,
                            "<P>Click here to return to <A href=\"^1^2\">^1</A></P></BODY></HTML>", {path, args});
        page += piece;
    } else {
        char res[4096], tmpl[4096];
        HTMLEncodeText(resource ? resource : "", res, sizeof res, kCPUTF8, s.resScratch, sizeof s.resScratch, pageCharset,
                       false);
        HTMLEncodeText(name, tmpl, sizeof tmpl, kCPUTF8, s.resScratch, sizeof s.resScratch, pageCharset, false);
        // The reason of a status without a localised one comes from the table, which holds no markup.
        s.GetResStringSubst(piece, sizeof piece, kListErrorPage, 1, pageCharset, kErrorHead.c_str(), {reason, charsetName});
        page += piece;
        s.GetResStringSubst(piece, sizeof piece, kListErrorPage, 2, pageCharset, "<BODY><H1>^1</H1><P>", {reason});
        page += piece;
        // A page of the server's own words (no message, no code) says them alone.
        s.GetResStringSubst(piece, sizeof piece, messageNumber / 100, messageNumber % 100, pageCharset,
                            messageNumber == 0 && resultCode == 0 ? "^1" : "^1: ^2", {res, resultText, tmpl});
        page += piece;
        s.GetResStringSubst(piece, sizeof piece, kListErrorPage, 3, pageCharset, "</P></BODY></HTML>", {});
        page += piece;
    }
    if (page.size() > sizeof piece - 1) page.resize(sizeof piece - 1);
    return page;
}

// The login space's path in curHTTPPath and fullHTTPPath in place of an unauthenticated 401:
// false when the request is not to be redirected (a logged-in or OAuth request, a site without
// private logins, a path already in the login space, the server's own OPTIONS).
bool LoginRedirectInstead(CICHTTP& s) {
    bool oauth = s.curOp == opOAuth || strcasecmp(s.settings.plugin, "OAuth") == 0;
    if (s.isUserLogin || oauth || !SiteAllowsPrivateSiteLogin(s.siteLoginMode) || !s.pURLParser ||
        s.pURLParser->LoginPath() || (s.curOp == opOptions && strcmp(s.curHTTPPath, "/") == 0))
        return false;
    CURLParser& u = *s.pURLParser;
    const char* first = u.FirstSegment();
    if (!(first && first[0] == '~')) u.InsertSegment(0, "__WWW");
    u.InsertSegment(0, "Login");
    const char* path = u.Range(0, u.SegmentCount() - 1);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path ? path : "/Login");
    s.BuildRequestURL();
    return true;
}

// The variables of an error template.
void SetErrorVariables(CICHTTP& s, int32_t S, uint16_t pageCharset, int32_t messageNumber, const char* resource,
                       int32_t resultCode, const char* resultText, const char* name, const std::string& jumpPath,
                       const std::string& jumpArgs) {
    CHTTPVarTable& vars = s.templateVars;
    vars.SetVar("SRVR_ERR_RESULT", resultText);
    char message[4096];
    s.GetResStringSubst(message, sizeof message, messageNumber / 100, messageNumber % 100, pageCharset, "^1: ^2",
                        {resource ? resource : "", resultText, name});
    vars.SetVar("SRVR_ERR_REASON", message);
    vars.SetVar("SRVR_ERR_RESOURCE", resource ? resource : s.curHTTPPath);
    const char* q = strchr(s.curHTTPPath, '?');
    vars.SetVar("SRVR_ERR_RESOURCE_ARGS", q ? q + 1 : "");
    vars.SetVar("SRVR_ERR_MGPCODE", resultText);
    char mgp[1024] = {};
    if (resultCode) s.GetResString(kListResultTexts, resultCode - 1000, mgp, sizeof mgp, pageCharset, nullptr);
    vars.SetVar("SRVR_ERR_MGPREASON", mgp);
    vars.SetVar("SRVR_ERR_CODE", std::to_string(S).c_str());
    if (S == 202) {
        vars.SetVar("SRVR_ERR_JUMP", jumpPath.c_str());
        vars.SetVar("SRVR_ERR_JUMP_ARGS", jumpArgs.empty() ? "" : jumpArgs.c_str() + 1);
    }
}

// The head is already out, or still in the buffer. A chunked page takes the error page as more
// of itself; a body of announced length cannot, and neither can a file's bytes (the page would end
// the file as if it were whole, its bytes wrong), so the connection ends after what was already
// written, without the end of a chunked body: the client sees a short body, not a second head, a
// body of another length or a file with a page in it. True when the answer ended so.
bool CutAfterSentHead(CICHTTP& s, int32_t status, bool endFlag, ZPErr* sent) {
    if ((s.isChunked || s.compression) && s.curOp != opSendFile) return false;
    HTTPLog(1, "HTTPSendResponse: %d after the head of %s; the connection ends", int(status),
            s.curOp == opSendFile ? "a file" : "a fixed length");
    if (s.statusCode == 0) s.statusCode = status;
    s.keepAliveLeft = 0;
    s.keepAlive = 0;
    *sent = s.SndData(nullptr, 0, 1);
    // Nothing may end the body that was cut as if it were whole.
    s.isChunked = 0;
    s.responseState = 2;
    if (endFlag) s.curOp = opDone;
    return true;
}

}  // namespace

ZPErr CICHTTP::SendBuiltInPage(int status, const char* detail) {
    HTTPSendResponse(status, kMsgNone, detail && *detail ? detail : nullptr, 0, nullptr, true);
    return fLastStatus;
}

void CICHTTP::HTTPSendResponse(int32_t status, int32_t messageNumber, const char* resource, int32_t resultCode,
                               const char* templateName, bool endFlag, void* item) {
    if (responseState == 2) return;
    fLastStatus = 0;
    const HTTPFailure failure = HTTPFailureForResult(status, messageNumber, resultCode, false);
    if (failure.status != status)
        HTTPLog(2, "Result %d answered %d, not %d", int(resultCode), int(failure.status), int(status));
    status = failure.status;
    messageNumber = failure.message;
    // These pages are written whole as text: a requested range would announce a slice of them
    // while the whole page follows.
    rangeActive = 0;
    if (resultCode == kHTTPErrTimeout) {
        if (!pCmdStrm && !stream) return;
        keepAliveLeft = 0;
        if (stream) stream->SetTimeout(uint32_t(connTimeout));
    }
    const HTTPHeaderPair* ua = reqHeaders.Find("user-agent");
    bool nonCompliant = settings.useCompliantErrorCodes == 0 ||
                        (settings.useCompliantErrorCodes == -1 && ua && strstr(ua->GetValue(), "MSIE"));
    if (serverVersion > 256 && (forceHTTP10 || uaForce10)) serverVersion = 256;
    if (serverVersion <= 256) keepAlive = 0;
    bool isHead = strcmp(methodName, "HEAD") == 0;
    bool templateLoaded = false;
    std::string templateType;

    // The head may already be out: the answer follows it as more of a chunked page, or the
    // connection ends.
    if (headersSent) {
        if (CutAfterSentHead(*this, status, endFlag, &fLastStatus)) return;
    } else {
        // Body text made for this request and not sent is dropped.
        sendPending = 0;
    }

    auto finish = [&]() {
        if (!sndDiverted) {
            ZPErr r = SndData(nullptr, 0, 1);
            if (!r && isChunked) r = SndData(nullptr, -1, 1);
            if (r && !fLastStatus) fLastStatus = r;
        }
        if (templateLoaded && gTemplates) gTemplates->Release(*this);
        responseState = 2;
        if (endFlag) curOp = opDone;
    };

    // 404 with a configured target.
    if (status == 404 && !settings.redirect404.empty()) {
        isUserLogin = 0;
        pURLArgs.reset();
        snprintf(curHTTPPath, sizeof curHTTPPath, "%s", settings.redirect404.c_str());
        BuildRequestURL();
        fLastStatus = HTTPSendHeaders(HTTPHead(302));
        curOp = opDone;
        finish();
        return;
    }

    // The final status.
    int32_t S = status;
    if (status == 204) {
        if (settings.response204 > 200 && settings.response204 != 204) {
            S = settings.response204;
        } else if (settings.response204 == -1 && isUserLogin) {
            char name[32];
            snprintf(name, sizeof name, "error%u", 204u);
            if (gTemplates && gTemplates->Load(*this, name, &templateType)) {
                templateLoaded = true;
                S = 202;
            }
        }
    }
    statusCode = S;
    if (fTask.value)
        UpdateTaskEntry(fTask.value, curOp, S, "%s",
                        S == 301 || S == 302                                  ? "Sending redirect"
                        : S == 200 || S == 202 || S == 204 || S == 304 ? "Sending Response"
                                                                        : "Sending Error Message");

    // The page's character set and the reason text.
    uint16_t pageCharset = PickCommonCodePage(GetResCharset(), GetServerCharset(), uint16_t(settings.responseCharset));
    if (!pageCharset || pageCharset == 20000) pageCharset = kCPUTF8;
    char reasonText[256];
    GetResString(kListStatusReasons + S / 100, S % 100 + 1, reasonText, sizeof reasonText, pageCharset, nullptr);
    const char* reason = reasonText[0] ? reasonText : HTTPStatusText(S);

    if (S == 204 || S == 304) {
        if (S == 204 && settings.response204 == 200 && !isHead) {
            statusCode = 200;
            fLastStatus = HTTPSendHeaders(HTTPHead(200).Reason(reasonText).Length(int64_t(strlen(kEmptyPage))));
            if (!fLastStatus) fLastStatus = SndData(kEmptyPage, int64_t(strlen(kEmptyPage)));
        } else if (!headersSent) {
            if (S == 304) {
                fLastStatus = HTTPSendHeaders(HTTPHead(304).Type(cachedModTime ? nullptr : "text/html")
                        .Modified(cachedModTime));
            } else {
                fLastStatus = HTTPSendHeaders(HTTPHead(204).Reason(reasonText));
            }
        }
        finish();
        return;
    }

    char name[64];
    if (templateName && *templateName) snprintf(name, sizeof name, "%s", templateName);
    else snprintf(name, sizeof name, "error%u", unsigned(status));
    char resultText[50];
    snprintf(resultText, sizeof resultText, "%d", int(resultCode));

    // The returning page's target.
    std::string jumpPath, jumpArgs;
    if (S == 202) ReturningPageTarget(*this, &jumpPath, &jumpArgs);

    // The login page in place of an unauthenticated 401 (not for the OAuth end points, whose
    // clients are programs that take the 401 itself, nor for the OAuth login page, whose form
    // names its token and would lose it).
    if (S == 401 && LoginRedirectInstead(*this)) {
        fLastStatus = HTTPSendHeaders(HTTPHead(301));
        finish();
        return;
    }

    if (!templateLoaded && responseState != 1 && gTemplates) {
        templateLoaded = gTemplates->Load(*this, name, &templateType);
        if (!templateLoaded && status == 204) {
            snprintf(name, sizeof name, "error%u", unsigned(S));
            templateLoaded = gTemplates->Load(*this, name, &templateType);
        }
    }

    if (templateLoaded && !isHead) {
        SetErrorVariables(*this, S, pageCharset, messageNumber, resource, resultCode, resultText, name, jumpPath,
                          jumpArgs);
        if (!headersSent)
            HTTPSendHeaders(HTTPHead(S == 401 ? 401 : nonCompliant ? 200 : S).Reason(reasonText)
                    .Type(templateType.c_str()).Streamed());
        responseState = 1;
        fLastStatus = gTemplates->Run(*this, item);
        finish();
        return;
    }

    // The built-in page. Every text that came with the request or from the server is escaped.
    std::string page = BuiltInPage(*this, S, pageCharset, reason, messageNumber, resource, resultCode, resultText, name,
                                   jumpPath, jumpArgs);
    if (!headersSent) fLastStatus = HTTPSendHeaders(HTTPHead(S).Reason(reasonText).Type("text/html")
            .Length(int64_t(page.size())));
    if (!isHead && !fLastStatus) fLastStatus = SndData(page.data(), int64_t(page.size()));
    finish();
}
