// Reports of listing changes as they arrive: the session asks for them per open object.
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"

ZPErr CInetClient::RequestAsyncRiveruz(int16_t objID) {
    if (!IsConnValid()) return kInetErrConnGone;
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    o->NotifyClients = 1;
    return 0;
}

ZPErr CInetClient::CancelAsyncUpdateRequest(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    o->NotifyClients = 0;
    return 0;
}
