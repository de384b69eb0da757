// The encoder's calendar and contact lines: the vCard part of a contact and VTIMEZONE blocks,
// written through the encoder's own line writer.
#include <string>

#include "mime/content_headers.h"
#include "mime/immime.h"
#include "mime/mime_util.h"
#include "mime/vcal.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"

// The card's lines go out through this encoder's WriteLine, passed in as a callback. The writer's
// result is dropped and the return value is 0 in every case, so a caller can't read a failed write
// from it.
int32_t CIMMIME::WriteVCardData(const MLItem* fields, const char* fileName, int32_t formID) {
    // The message date is UTC; the card's writer reads item dates as server-local.
    const uint32_t server = GetInetMsgServerZone();
    const uint32_t date = uint32_t(ZPConvertTime(ZPSeconds(mhdr.Date), kZPTZUTC, server));
    (void)WriteMailVCard([this](const char* l) { return WriteLine("%s", l); }, fields, fileName, formID, date, server);
    return 0;
}

int32_t CIMMIME::BeginContactPart(const char* fileName, const char* type) {
    LogIMRFCe(5, "CIMMIME::BeginContactPart: '%s' as %s", fileName ? fileName : "", type ? type : "");
    return BeginNamedTextPart(fileName, type, "quoted-printable");
}

// Opens the part and writes its headers up to the blank line that ends them; the caller writes the
// body straight after. Without MIME, or when outParts leaves out part headers, only
// BeginAttachedMessagePart runs and its result is returned.
int32_t CIMMIME::BeginNamedTextPart(const char* fileName, const char* type, const char* encoding) {
    int32_t r = BeginAttachedMessagePart();
    if (r || !bMIME || !(outParts & kOutPartHeaders)) return r;
    // The name goes inside quoted parameters: what would end the quotes or the line is replaced.
    char safe[256];
    MakeSafeFileName(fileName ? fileName : "", safe, sizeof safe, kCPUTF8);
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as -61, fall
    // below 0x20 and be replaced. With it, a"b\c becomes a-b-c and non-ASCII letters survive.
    for (char* p = safe; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F || *p == '\\' || *p == '"') *p = '-';
    // The result is a new[] buffer or null. It is copied into name so that it can be released
    // before the writes below, which may return early; on null the cleaned name is used unencoded.
    char* encoded = RFC2047EncodeHeader(safe, kCPUTF8);
    const std::string name = encoded ? encoded : safe;
    delete[] encoded;
    if ((r = WriteLine("Content-Type: %s; charset=UTF-8; name=\"%s\"", type, name.c_str())) ||
        (r = WriteLine("Content-Transfer-Encoding: %s", encoding)) ||
        (r = WriteLine("Content-Disposition: attachment; filename=\"%s\"", name.c_str())) || (r = WriteLine("%s", "")))
        return lastResult = r;
    return 0;
}

// Builds the complete calendar text before it opens the part, so the 1002 returns (no item, no
// handle, no text) leave no half-written part behind. They don't touch lastResult; only an error
// from opening or writing the part is stored there.
int32_t CIMMIME::WriteCalendarItemPart(const MLItem* item, const char* fileName, const std::string& description) {
    LogIMRFCe(5, "CIMMIME::WriteCalendarItemPart: '%s', form %d", fileName ? fileName : "", item ? int(item->FormID) : 0);
    if (!item) return 1002;
    ZPHandle h = ZPNewHandle(0);
    if (!h) return 1002;
    VCalItemContext context;
    context.domain = domain;
    context.itemDate = uint32_t(ZPConvertTime(ZPSeconds(mhdr.Date), kZPTZUTC, GetInetMsgServerZone()));
    ZPHandle desc = 0;
    // The length is handed on as 32 bits, so a description that would not fit is treated like an
    // empty one: desc stays 0 and the item is written without it.
    if (!description.empty() && description.size() < UINT32_MAX) {
        desc = ZPNewHandle(0);
        if (!desc || ZPAppendToHandle(description.data(), desc, description.size()) != 0) {
            ZPDisposeHandle(desc);
            ZPDisposeHandle(h);
            return 1002;
        }
    }
    std::string text;
    if (CalendarObjToVCalendar(h, item, nullptr, nullptr, nullptr, desc, desc ? uint32_t(description.size()) : 0, nullptr,
                               context)) {
        uint8_t state = 0;
        // The bytes are copied out while the handle is locked, because both handles are disposed
        // before the first line is written.
        if (auto* p = static_cast<const char*>(ZPLockHandle(h, &state))) {
            text.assign(p, size_t(ZPGetHandleSize64(h)));
            ZPUnlockHandle(h, state);
        }
    }
    ZPDisposeHandle(h);
    ZPDisposeHandle(desc);
    if (text.empty()) return 1002;
    // The writer folds its lines; they go out as they are, under the same transfer encoding as
    // the message's own calendar part.
    int32_t r = BeginNamedTextPart(fileName, "text/calendar", "8bit");
    // Splits at LF and drops a CR before it, as WriteLine is given lines without their ending. For
    // "A\r\nB", the first pass has end 2 and stop 1 and writes "A"; the second starts at 3 and
    // writes "B". A final line break adds no empty line.
    for (size_t at = 0; r == 0 && at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t stop = end;
        // The test against at keeps an empty line from looking at the character before its own
        // start.
        if (stop > at && text[stop - 1] == '\r') stop--;
        r = WriteLine("%.*s", int(stop - at), text.data() + at);
        at = end + 1;
    }
    return r ? (lastResult = r) : 0;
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

namespace {

// Gathers what the calendar writers below need from the encoder. The form data is pointed to, not
// copied, so the result must be used before formData changes. Empty form data and an empty
// boundary both become null.
VCalMessage Message(const tInetMsgHeader* hdr, const std::vector<uint8_t>& formData, bool swap, uint16_t outParts,
                    bool mime, const char* boundary, const char* domain) {
    VCalMessage m;
    m.hdr = hdr;
    m.formData = formData.empty() ? nullptr : formData.data();
    m.formDataLength = formData.size();
    m.swap = swap;
    m.outParts = outParts;
    m.mime = mime;
    m.boundary = boundary && *boundary ? boundary : nullptr;
    m.domain = domain;
    return m;
}

}  // namespace

int32_t CIMMIME::WriteVCalendarData(CRecipientList* recipients, const char* description, size_t descriptionLength,
                                    const char* ownText, int32_t* sequence) {
    VCalMessage m = Message(&mhdr, formData_, bigEndianFields != 0, outParts, bMIME != 0,
                            outerBoundary, domain);
    m.recipients = recipients;
    m.description = description;
    m.descriptionLength = descriptionLength;
    m.ownText = ownText;
    return WriteVCalRequestLines([this](const char* l) { return WriteLine("%s", l); }, m, false, sequence);
}

// Uses the same line writer as WriteVCalendarData, told apart by the true flag; it also sets
// calMode and takes no sequence number back.
int32_t CIMMIME::WriteVCalCancel(CRecipientList* recipients, const char* ownText, int32_t calMode) {
    VCalMessage m = Message(&mhdr, formData_, bigEndianFields != 0, outParts, bMIME != 0,
                            outerBoundary, domain);
    m.recipients = recipients;
    m.ownText = ownText;
    m.calMode = calMode;
    return WriteVCalRequestLines([this](const char* l) { return WriteLine("%s", l); }, m, true, nullptr);
}

int32_t CIMMIME::WriteVCalReply(const char* replySource, int32_t answerField,
                                const std::function<bool(const char*)>& isOwnerAddress) {
    VCalMessage m = Message(&mhdr, formData_, bigEndianFields != 0, outParts, bMIME != 0, outerBoundary, domain);
    m.replySource = replySource;
    return WriteVCalReplyLines([this](const char* l) { return WriteLine("%s", l); }, m, answerField, isOwnerAddress);
}

int32_t CIMMIME::WriteVCalText(const char* text) {
    VCalMessage m = Message(&mhdr, formData_, bigEndianFields != 0, outParts, bMIME != 0, outerBoundary, domain);
    return WriteVCalTextLines([this](const char* l) { return WriteLine("%s", l); }, m, text);
}
