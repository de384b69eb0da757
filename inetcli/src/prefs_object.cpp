// The preferences object closes itself at the server once everything has arrived.
#include "inetcli/prefs_object.h"

#include "zp/zp_endian.h"

void CPrefsObject::HandleObjData(uint8_t* record) {
    uint16_t kind = uint16_t(ZPLoad16(record + 2));
    CInetObject::HandleObjData(record);
    if (kind == 24) SendObjClose();
}
