// New-item notices for users' devices: the gateway link keeps a notification object (ObjID -11)
// on its connection, which takes list items (object data of data type 44) and hands each one to
// its push service.
#include <string>

#include "core_session_internal.h"

using namespace coresess;

namespace {

constexpr int16_t kNotifyObjId = -11;

}  // namespace

void CoreSession::SendPushNotice(const std::vector<CoreField>& fields) {
    std::string records;
    for (const CoreField& f : fields) records += FieldRecord(f.id, f.kind, f.value);
    // A fresh Index each time: the gateway's object keeps its rows, and data for a row it holds
    // would be merged into that row.
    const int16_t index = int16_t(fPushNotices++ & 0x7FFF);
    SendFieldStream(kNotifyObjId, index, records, 44);
    Log("new-item notice " + std::to_string(index) + " sent (" + std::to_string(fields.size()) + " fields)");
}
