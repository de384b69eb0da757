// The user's preferences: once its fill has ended the object closes itself at the server and keeps
// its fields locally.
#pragma once

#include "inetcli/inet_object.h"

class CPrefsObject : public CInetObject {
public:
    CPrefsObject(CMGConnObject* conn, int16_t parentObjID, InetLogProc log) : CInetObject(conn, parentObjID, log) {}
    void HandleObjData(uint8_t* record) override;
};
