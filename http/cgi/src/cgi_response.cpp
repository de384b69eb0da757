// The output of a CGI program as the HTTP response.
#include <cstdio>
#include <string>

#include "http/cgi/cgi_env.h"
#include "http/http_session.h"

void CICHTTP::ReturnCGIContent(const char* cgiapp, const char* data, size_t size, bool embedded) {
    Note(curOp, curStep, "Returning CGI content");
    if (!data || size == 0) {
        if (embedded) {
            SndLinef("Gateway %s did not return content", cgiapp);
            return;
        }
        HTTPSendHeaders(HTTPHead(204).Reason("No response"));
        return;
    }
    CGIOutputHead head;
    CGIReadOutputHead(cgiapp, std::string_view(data, size), curHTTPPath, &head);
    if (head.localRedirect) {
        snprintf(curHTTPPath, sizeof curHTTPPath, "%s", head.localPath.c_str());
        curOp = opGet;
        return;
    }
    const char* body = data + head.bodyOffset;
    size_t length = size - head.bodyOffset;
    if (!head.raw && !embedded) {
        // A program's answer is whole: a requested range does not cut it.
        rangeActive = 0;
        if (HTTPSendHeaders(HTTPHead(head.status).Reason(head.reason.empty() ? nullptr : head.reason.c_str())
                .Type(head.contentType.c_str()).Length(int64_t(length))
                .Location(head.location.empty() ? nullptr : head.location.c_str()).Extra(&head.headers)))
            return;
        // The body the head announced and no more (a redirect, 204 and 304 carry none): bytes past
        // it would be read as the start of the next answer on the connection.
        bool none = head.status == 204 || head.status == 304 || head.status < 200;
        if (none) length = 0;
        else if (headFixedLength >= 0 && int64_t(length) > headFixedLength) length = size_t(headFixedLength);
    }
    // Every byte as the program wrote it: no range trimming, whatever the type.
    if (length) SndData(body, int64_t(length));
}
