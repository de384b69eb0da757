// The form-data part: the decoded bytes become the message's form data.
#include "mime/partdecoders.h"

CMPDMGFormData::CMPDMGFormData(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDMGFormData"); }

CMPDMGFormData::~CMPDMGFormData() { Log(5, "~CMPDMGFormData"); }

int32_t CMPDMGFormData::Decoder(const void* data, uint64_t length) {
    if (!decoder || decoder->CalendarForm) return 0;
    (void)decoder->FormData(data, data ? length : 0);
    return 0;
}
