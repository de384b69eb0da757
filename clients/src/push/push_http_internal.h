// The one POST of an HTTP push and its answer.
#pragma once

#include <cstdint>
#include <string>

#include "clients/push_http.h"
#include "http/header_bag.h"
#include "zp/zp_types.h"

struct PushPost {
    std::string url, contentType, body, userAgent;
    bool secure = true;
    size_t keepBytes = 4096;  // of the answer's body
};
struct PushAnswer {
    bool queued = true;
    int32_t status = 0;  // 0: no answer
    int32_t result = 0;
    std::string body;
};
// Queues the post with the headers, runs it (keeping the connection) and removes it: the run's
// failure, 1002 when the request could not be made; 0 with answer->queued false when the client
// refused the URL.
ZPErr RunPushPost(CHTTPClient& client, const CHTTPHeaderBag& headers, const PushPost& post, PushAnswer* answer);
// Counts the item dropped and logs why (status: the answer's, or 0): 0, the push is done.
class CNotifyPush;
ZPErr DropPushItem(CNotifyPush* agent, const char* why, int32_t status);
