// Special views of a listed entry: its access-control list and its history, each opened as an
// object of its own with an empty listing.
#include "coresrv/core_session.h"
#include "zp/zp_endian.h"

bool CoreSession::HandleSpecialOpen(int cls, const tMGPMsg& rec) {
    int16_t parentObj = int16_t(ZPLoad16(rec.b));
    int16_t index = int16_t(ZPLoad16(rec.b + 2));
    bool linked = false;
    int64_t storeId = ResolveOpen(7, parentObj, index, std::string(), &linked);
    std::optional<CoreObject> entry = storeId > 0 ? fStore->GetObject(storeId) : std::nullopt;
    if (!entry) {
        SendResult(cls, 1005);  // no such entry
        return true;
    }
    CoreObject view = *entry;
    view.id = 0;  // a view has no listing of its own here
    view.type = cls == 55 ? 11 : 13;
    view.subtype = entry->subtype;
    OpenObject oo{0, view.type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(7, id, view, parentObj, index);
    SendEndOfData(id);
    return true;
}
