// A one-shot name/value request: it sends one request (a name or a client id to resolve), waits
// for the single reply and keeps it for the caller, who then deletes it.
#pragma once

#include <cstdint>

#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"

class CInetNamValSR : public CMGServObject {
public:
    CInetNamValSR(CMGConnObject* conn, InetLogProc log);
    ~CInetNamValSR() override;

    void HandleReply(int cls, uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;

    ObjState State{0, 0, -1};
    uint8_t Reply[1056] = {0};
    InetLogProc LogProc = nullptr;
};
