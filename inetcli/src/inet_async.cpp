// Reports of listing changes as they arrive: the session asks for them per open object.
#include <algorithm>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"

ZPErr CInetClient::RequestAsyncRiveruz(int16_t objID) {
    if (!IsConnValid()) return kInetErrConnGone;
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    if (std::find(o->NotifyClients.begin(), o->NotifyClients.end(), this) == o->NotifyClients.end())
        o->NotifyClients.push_back(this);
    return 0;
}

ZPErr CInetClient::CancelAsyncUpdateRequest(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    std::erase(o->NotifyClients, static_cast<const void*>(this));
    return 0;
}
