// What the HTTP pushes share: one POST through the agent's client with the agent's header bag,
// the fate an answer's status gives an item, and the XML and time texts of the bodies.
#include "push_http_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clients/http_client.h"
#include "clients/notify_push.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

ZPErr DropPushItem(CNotifyPush* agent, const char* why, int32_t status) {
    agent->MutableCount().dropped++;
    PushLog(4, "Error: (%d) Pushing to %s on port %d: %s: dropped", int(status),
            LogEscapeText(agent->Host().value_or("?")).c_str(), int(agent->Port()), why);
    return 0;
}

PushOutcome PushOutcomeOf(int32_t status) {
    if (status >= 200 && status < 300) return PushOutcome::done;
    if (status == 429 || (status >= 500 && status < 600)) return PushOutcome::retry;
    return PushOutcome::drop;
}

ZPErr RunPushPost(CHTTPClient& client, const CHTTPHeaderBag& headers, const PushPost& post, PushAnswer* answer) {
    *answer = PushAnswer();
    ZPHandle body = 0;
    if (ZPPtrToHandle(post.body.data(), &body, post.body.size()) != 0) return 1002;
    client.SetRequireSecure(post.secure);
    const int32_t id = client.AddPostRequest(post.url.c_str(), post.contentType.c_str(), &body);
    if (body) ZPDisposeHandle(body);
    if (id < 0) {
        answer->queued = false;
        return 0;
    }
    std::vector<HTTPClientHeader> list;
    for (size_t i = 0; i < headers.Count(); i++) list.push_back({headers.Nth(i)->GetName(), headers.Nth(i)->GetValue()});
    client.SetRequestStopOnError(id, true);
    if (!post.userAgent.empty()) client.SetRequestUserAgent(id, post.userAgent.c_str());
    if (!client.AddRequestHeaders(id, list.data(), list.size())) {
        client.RemoveRequest(id);
        return 1002;
    }
    ZPErr r = client.RunRequests(true);
    HTTPClientRequest* q = client.FindRequest(id);
    // A 401 without credentials to answer it is the push service's answer, not a failed run.
    if (r == kHTTPClnAuthFailed && q && q->response.status == 401) r = 0;
    if (r == 0 && q) {
        if (q->result) PushLog(4, "HTTP Response Fail: (%d) Pushing to %s", int(q->result), LogEscapeText(post.url).c_str());
        answer->status = q->response.status;
        answer->result = q->result;
        PushLog(8, "HTTP Response Code: (%d) Pushing to %s", int(answer->status), LogEscapeText(post.url).c_str());
        for (size_t i = 0; i < q->response.headers.Count(); i++) {
            const HTTPHeaderPair* h = q->response.headers.Nth(i);
            PushLog(8, "HTTP Response Header: %s: %s", LogEscapeText(h->GetName()).c_str(),
                    LogEscapeText(h->GetValue()).c_str());
        }
        if (q->response.body) {
            const uint64_t n = std::min<uint64_t>(ZPGetHandleSize64(q->response.body), post.keepBytes);
            const char* p = static_cast<const char*>(ZPLockHandle(q->response.body));
            if (p) answer->body.assign(p, size_t(n));
            ZPUnlockHandle(q->response.body);
        }
    }
    client.RemoveRequest(id);
    if (r == 0 && !q) return 1002;
    return r;
}

void XMLEscape(const char* text, char* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = 0;
    for (const char* p = text ? text : ""; *p && n + 1 < size; p++) {
        const char* entity = nullptr;
        switch (*p) {
            case '"': entity = "&quot;"; break;
            case '&': entity = "&amp;"; break;
            case '\'': entity = "&apos;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: break;
        }
        if (!entity) {
            out[n++] = *p;
            continue;
        }
        const size_t len = std::strlen(entity);
        // The entity whole, with one spare character and the terminating zero, or nothing.
        if (n + len + 2 > size) break;
        std::memcpy(out + n, entity, len);
        n += len;
    }
    out[n] = 0;
}

std::string XMLEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                // Controls other than tab and line ends are no XML characters at all.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') out += ' ';
                else out += c;
        }
    }
    return out;
}

std::string FormatISO8601UTC(int64_t unixSeconds) {
    const time_t t = time_t(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}
