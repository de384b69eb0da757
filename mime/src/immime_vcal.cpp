// The encoder's calendar and contact lines: the vCard part of a contact and VTIMEZONE blocks,
// written through the encoder's own line writer.
#include "mime/immime.h"
#include "mime/vcal.h"
#include "zp/zp_tz.h"

int32_t CIMMIME::WriteVCardData(const MLItem* fields, const char* fileName, int32_t formID) {
    // The message date is UTC; the card's writer reads item dates as server-local.
    const uint32_t server = GetInetMsgServerZone();
    const uint32_t date = uint32_t(ZPConvertTime(ZPSeconds(mhdr.Date), kZPTZUTC, server));
    (void)WriteMailVCard([this](const char* l) { return WriteLine("%s", l); }, fields, fileName, formID, date, server);
    return 0;
}

int32_t CIMMIME::WriteVCardEmail(const char* type, const char* address, int32_t formID) {
    (void)WriteMailVCardEmail([this](const char* l) { return WriteLine("%s", l); }, type, address, formID);
    return 0;
}

int32_t CIMMIME::EndVCard() {
    (void)WriteLine("END:VCARD");
    return 0;
}

int32_t CIMMIME::WriteVCalTimezone(uint32_t zone, const char* tzid, uint32_t reference) {
    (void)WriteVCalTimezoneLines([this](const char* l) { return WriteLine("%s", l); }, zone, tzid, reference);
    return 0;
}
