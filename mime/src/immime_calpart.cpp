// The calendar part of an invitation sent as a message: chosen and written once per message from
// the state the encoder gathered (recipients, the text as DESCRIPTION, the calendar texts of the
// form data), and the parsed calendar kept for the sent item.
#include <cstring>
#include <new>
#include <strings.h>

#include "mime/immime.h"
#include "mime/name_trans.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "zp/zp_log.h"

bool CIMMIME::IsOwnerAddress(const char* address) const {
    if (!address || !*address) return false;
    char a[256] = {0}, s[256] = {0};
    if (NormalizeAddress(address, a, sizeof a, nullptr, 0) != 1 || !a[0]) return false;
    if (NormalizeAddress(mhdr.Sender.fullAddress, s, sizeof s, nullptr, 0) != 1 || !s[0]) return false;
    return strcasecmp(a, s) == 0;
}

std::string CIMMIME::CalDescription() const {
    std::string text;
    if (!calDesc_ || !calDesc_->h) return text;
    uint8_t state = 0;
    if (auto* p = static_cast<const char*>(ZPLockHandle(calDesc_->h, &state))) {
        text.assign(p, ZPGetHandleSize64(calDesc_->h));
        ZPUnlockHandle(calDesc_->h, state);
    }
    return text;
}

int32_t CIMMIME::WriteCalendarPart() {
    const bool invitation = mhdr.FormID == 161 || mhdr.FormID == 163;
    if (calWritten_ || !bMIME || !outerBoundary[0]) return 0;
    if (!invitation && calReplySource.empty()) return 0;
    calWritten_ = true;
    CRecipientList none;
    CRecipientList* recipients = calRecipients_ ? calRecipients_.get() : &none;
    const char* own = calOwnText.empty() ? nullptr : calOwnText.c_str();
    if (invitation && calMode) return WriteVCalCancel(recipients, own, calMode);
    if (!calReplySource.empty()) {
        // The answer of the reply: form field 1163 when present.
        int32_t answer = -1;
        const uint8_t* p = formData_.data();
        uint64_t left = formData_.size();
        tFormField f;
        while (p && GetNextFormData(&p, &left, bigEndianFields != 0, &f))
            if (f.id == 1163) {
                answer = f.number;
                break;
            }
        return WriteVCalReply(calReplySource.c_str(), answer, [this](const char* a) { return IsOwnerAddress(a); });
    }
    if (!calStoredText.empty()) return WriteVCalText(calStoredText.c_str());
    const std::string description = CalDescription();
    int32_t sequence = 0;
    int32_t r = WriteVCalendarData(recipients, description.empty() ? nullptr : description.data(), description.size(),
                                   own, &sequence);
    if (r) return r;
    // The calendar kept with the sent item: the stored one (or a new one) with the SEQUENCE just
    // written and the attendees invited.
    std::unique_ptr<CVCalendarParser> cal(new (std::nothrow) CVCalendarParser());
    if (!cal) return 1002;
    cal->SetLenient(true);
    int32_t parsed = own ? cal->vCardParse(own, strlen(own)) : 0;
    if (own && parsed == 0) parsed = cal->vCardParse(nullptr, 0);
    if (parsed != 0) {
        LogIMRFCe(2, "CIMMIME::WriteCalendarPart: the stored calendar does not parse");
        pVCard.reset();
        return 0;
    }
    char seq[16];
    snprintf(seq, sizeof seq, "%d", int(sequence));
    (void)cal->SetProperty("SEQUENCE", nullptr, seq, nullptr);
    AddKeptAttendees(cal.get(), recipients);
    pVCard = std::move(cal);
    return 0;
}

// The invited attendees as the kept calendar holds them, with the parameters the part gave
// them: participants as CUTYPE=INDIVIDUAL with their PARTSTAT (when the invitation asks for
// answers, field 1017), resources, groups and rooms with their CUTYPE and RSVP=FALSE. Every
// participant with an address is kept, whether or not its record carries the Internet-address
// flag (the name lookup does not set it). Resources of no known kind are not attendees.
void CIMMIME::AddKeptAttendees(CVCalendarParser* cal, CRecipientList* recipients) {
    int32_t participation = 1;
    const uint8_t* p = formData_.data();
    uint64_t left = formData_.size();
    tFormField f;
    while (p && GetNextFormData(&p, &left, bigEndianFields != 0, &f))
        if (f.id == 1017) {
            participation = f.number;
            break;
        }
    for (auto* n = static_cast<tResolvedName*>(ListFirstItem(recipients)); n;
         n = static_cast<tResolvedName*>(ListNextItem(recipients))) {
        if (!n->fullAddress[0]) continue;
        tVCardParam* params = nullptr;
        bool made = true;
        auto add = [&](const char* name, const char* value) {
            tVCardParam* q = NewVCardParam(name, value);
            if (!q) {
                made = false;
                return;
            }
            tVCardParam** end = &params;
            while (*end) end = &(*end)->next;
            *end = q;
        };
        if (n->nameType == kCalRecipIndividual) {
            add("CUTYPE", "INDIVIDUAL");
            if (participation) {
                const int status = CalRecipStatus(*n);
                add("PARTSTAT", VCalPartStat(status));
                if (status == 0) add("RSVP", "TRUE");
            }
        } else if (n->nameType == kCalRecipResource) {
            const char* cutype = VCalResourceCutype(n->flags);
            if (!cutype) continue;
            add("CUTYPE", cutype);
            add("RSVP", "FALSE");
        } else {
            continue;
        }
        if (made) {
            const std::string value = "mailto:" + VCalRecipientAddress(*n);
            (void)cal->AddProperty("ATTENDEE", nullptr, value.c_str(), params);
        }
        DisposeParamList(params);
    }
}
