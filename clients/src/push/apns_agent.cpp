// An Apple agent's push of one item: its payload, the exchange on the agent's connection, and
// what the answer's status makes of the item.
#include <string>

#include "clients/notify_push.h"
#include "doc/docbuf.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

std::string Base64(const uint8_t* data, size_t length) {
    std::string out(length * 4 / 3 + 8, '\0');
    out.resize(size_t(Base64Encode(data, length, out.data(), out.size())));
    return out;
}

std::string PayloadOf(const MLItem* item) {
    std::string name, subject, text;
    GetPushField(item, kPushFieldObjectName, &name, 255);
    GetPushField(item, kPushFieldSubject, &subject, 255);
    GetPushField(item, kPushFieldPayload, &text, 255);
    APNSPayloadInput in;
    in.objectName = name;
    in.subject = subject;
    in.payloadText = text;
    in.unread = MLItem::GetFieldLong(item, kPushFieldUnread);
    in.silent = (MLItem::GetFieldLong(item, kPushFieldOptions) & 0x20) != 0;
    return BuildAPNSPayload(in);
}

}  // namespace

ZPErr PushToAPNS(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength) {
    const std::string host = agent->Host().value_or(""), topic = agent->Name().value_or("");
    const std::string b64 = Base64(token, tokenLength);
    if (tokenLength != kAPNSTokenLength) {
        // A token of another length is no device's: trying it again could not help, and would
        // cost the connection each time.
        PushLog(0, "Error: %d Pushing to APNS: %s on port: %d device: %s (a token of %zu bytes): dropped",
                int(kAPNSBadArgument), LogEscapeText(host).c_str(), int(agent->Port()), b64.c_str(), tokenLength);
        agent->MutableCount().dropped++;
        return 0;
    }
    H2Connection* h2 = agent->HTTP2();
    if (!h2) return kAPNSClosed;
    const std::string payload = PayloadOf(item);
    // The :authority the server was dialled by: the port only when it is not the default.
    const std::string authority = agent->Port() == 2197 || agent->Port() == 443
                                      ? host
                                      : (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                            std::to_string(agent->Port());
    APNSAnswer answer;
    ZPErr r = DecodeFrame(h2, token, tokenLength, payload.data(), payload.size(), agent->NextStreamId(), authority,
                          topic, &answer);
    if (r) {
        PushLog(8, "Error: %d Pushing to APNS: %s on port: %d device: %s (%s)", int(r), LogEscapeText(host).c_str(),
                int(agent->Port()), b64.c_str(), LogEscapeText(h2->LastError()).c_str());
        return r;
    }
    const std::string hex = APNSTokenHex(token);
    switch (APNSOutcomeOf(answer.status)) {
        case APNSOutcome::kDone:
            agent->MutableCount().sent++;
            PushLog(8, "Pushed to APNS: %s on port: %d device: %s", LogEscapeText(host).c_str(), int(agent->Port()),
                    b64.c_str());
            return 0;
        case APNSOutcome::kDropped:
            // The device or the request is refused for good (a token no longer valid, a bad
            // topic): the item goes.
            agent->MutableCount().dropped++;
            PushLog(0, "Push to device ...%s dropped: status %d %s", hex.substr(hex.size() - 8).c_str(), answer.status,
                    LogEscapeText(answer.body, 200).c_str());
            return 0;
        case APNSOutcome::kRetryLater:
            PushLog(4, "Push to device ...%s deferred: status %d %s", hex.substr(hex.size() - 8).c_str(), answer.status,
                    LogEscapeText(answer.body, 200).c_str());
            return kAPNSRetryLater;
        default:
            PushLog(4, "Push to device ...%s: status %d, tried again on a new connection", hex.substr(hex.size() - 8).c_str(),
                    answer.status);
            return kAPNSGoAway;
    }
}
