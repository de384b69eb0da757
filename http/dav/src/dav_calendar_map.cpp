// An iCalendar event or to-do into the calendar entry a CalDAV client stores: times and the
// reminder, the repetition, the descriptive fields and the entry's list information, attendees,
// attachments and the description as the body; the properties that no field holds go into the
// entry's stored calendar text (field 1160), from which the calendar writer gives them back.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset/crc.h"
#include "data/ml_item.h"
#include "http/dav/dav_calcard.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/http_session.h"
#include "mime/calform.h"
#include "mime/content_headers.h"
#include "mime/partdecoder.h"
#include "mime/partdecoders.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "dav_vcard_fields.h"
#include "zp/zp_mem.h"
#include "zp/zp_tz.h"

namespace {

// Core-server versions: attendees are mapped from this one on; the resource name is kept from
// this build on.
constexpr uint32_t kAttendeesVersion = 13532, kResourceNameVersion = 12147;
// Type codes handed to the store: kShortField marks a 16-bit value in SetFormField, while kPeople
// and kResources tell AddRecipient which of the two attendee lists an address belongs to.
constexpr int16_t kShortField = 6;
constexpr int16_t kPeople = 4, kResources = 5;
constexpr size_t kParamTextMax = 4096;

// A time of the parser as a stored 32-bit time; 0 outside 1904 to 2040.
uint32_t Stored(int64_t t) {
    // Zero, negative and unrepresentable times all become 0, which the callers read as "no time";
    // a stored 0 is therefore never a usable date here.
    uint32_t out = 0;
    return t > 0 && ZPSecondsToStored32(t, &out) ? out : 0;
}

// The vector starts zero-filled, so a property without parameters gives an empty text even if
// FormatParams writes nothing.
std::string ParamText(const tVCardParam* params) {
    std::vector<char> text(kParamTextMax);
    CVCardParser::FormatParams(params, text.data(), text.size());
    return text.data();
}

// The calendar's own group: the part of the component's path before its first '.'.
std::string CalendarGroup(const char* path) {
    // "VCALENDAR.VEVENT" gives "VCALENDAR", the group in which PropertyRecord looks up the
    // properties of the calendar as a whole. A path without a dot is returned unchanged.
    const char* dot = strchr(path, '.');
    return dot ? std::string(path, size_t(dot - path)) : std::string(path);
}

// Maps one component into the store's open entry and is used for a single Run. The steps pass
// results through the members: ReadAlarm feeds Times and Reminder, Times feeds Reminder and
// Repetition, and Attendees collects what Complete writes. Moving a step ahead of the one that
// feeds it makes it work on defaults.
class CalendarMapping {
  public:
    // Parser, path and item are borrowed, not copied, so they must outlive the mapping. The path
    // must have at least five characters, because the body steps back five from its end.
    CalendarMapping(CICHTTP& s, CVCalendarParser& p, const char* path, MLItem* item, bool newItem)
        : fS(s), fStore(DAVSessionStore()), fP(p), fPath(path), fItem(item), fNew(newItem) {
        // The last five characters decide the kind: "VCALENDAR.VTODO" ends in "VTODO", whereas
        // "VCALENDAR.VEVENT" ends in "EVENT" and leaves the mapping an event.
        fTask = strcasecmp(path + strlen(path) - 5, "VTODO") == 0;
        fCalendar = CalendarGroup(path);
    }
    ZPErr Run(const char* resourceName);

  private:
    // Lookups are bound to the component's own path, so properties of a nested group such as its
    // VALARM need their own path, as ReadAlarm builds it.
    const char* Prop(const char* name, tVCardParam** params = nullptr) { return fP.Lookup(name, fPath, params); }
    // The value goes out as four native bytes. Store errors are dropped here and in Text, so one
    // field that cannot be written does not stop the mapping.
    void Number(int16_t field, uint32_t value) {
        (void)fStore.SetFormField(fS, field, kDAVNumberField, &value, sizeof value, true);
    }
    void Text(int16_t field, const char* text) {
        if (text) (void)fStore.SetFormField(fS, field, kDAVTextField, text, strlen(text), true);
    }
    // Each call replaces fStatus, the value Run returns when PropertyRecord reports no error.
    void Idle() { fStatus = fStore.IdleStep(fS); }
    void ReadAlarm();
    void Times();
    void Reminder();
    void Descriptive();
    void Repetition();
    void Attendees();
    void Attachments();
    void ListInformation();
    ZPErr PropertyRecord();
    void Complete(const char* resourceName);

    CICHTTP& fS;
    DAVStore& fStore;
    CVCalendarParser& fP;
    const char* fPath;
    MLItem* fItem;
    bool fNew, fTask = false;
    std::string fCalendar;
    ZPErr fStatus = 0;
    // The start (and the parameters of the property it came from), the end and the duration.
    uint32_t fStart = 0, fEnd = 0;
    // True when a property supplied the start, even if its value converted to 0. An event that
    // falls back to the current time has fStart set and this still false, so no end or duration is
    // read for it.
    bool fHaveStart = false;
    uint32_t fStartZone = 0;  // the zone the start is written in (0: floating or UTC)
    // Points into the parser's own parameter list; Repetition needs it to read the rule in the
    // same terms as the start.
    tVCardParam* fStartParams = nullptr;
    // The reminder: RELATED, an absolute time or a signed offset (negative before its reference).
    std::string fRelated;
    // At most one of these two carries the reminder: an absolute time leaves the offset at 0, and
    // an offset is only parsed when no absolute time was used or RELATED was given.
    uint32_t fAlarmTime = 0;
    int64_t fOffset = 0;
    // Filled by Attendees and written by Complete, after the fields and the attachments.
    std::vector<std::string> fPeople, fResourceList;
};

// Must run before Times, which checks for an offset relative to the end, and before Reminder. An
// alarm with another action, such as EMAIL, or without a trigger leaves the three reminder members
// at their defaults, and Reminder then sets nothing.
void CalendarMapping::ReadAlarm() {
    const std::string alarm = std::string(fPath) + ".VALARM";
    const char* action = fP.Lookup("ACTION", alarm.c_str());
    if (!DAVSameWord(action, "AUDIO") && !DAVSameWord(action, "DISPLAY")) return;
    tVCardParam* params = nullptr;
    const char* trigger = fP.Lookup("TRIGGER", alarm.c_str(), &params);
    if (!trigger) return;
    bool related = false;
    // The first parameter that decides the trigger's form ends the search: RELATED means an
    // offset, VALUE=DATE-TIME an absolute time.
    for (const tVCardParam* p = params; p; p = p->next) {
        if (p->name && DAVSameWord(p->name, "RELATED")) {
            fRelated = p->value ? p->value : "";
            related = true;
            break;
        }
        if (p->name && DAVSameWord(p->name, "VALUE") && DAVSameWord(p->value, "DATE-TIME")) {
            fAlarmTime = Stored(fP.ParseDateTime(trigger, params));
            break;
        }
    }
    // A trigger without either parameter is an offset from the start, the iCalendar default:
    // "-PT15M" gives fOffset -900 and fRelated "START". A date-time that converted to 0 also comes
    // through here.
    if (related || !fAlarmTime) {
        fOffset = CVCalendarParser::ParseDuration(trigger);
        if (!related) fRelated = "START";
    }
    HTTPLog(8, "PopulateCalendarObject: valarm: related=%d, dtAlarm=%u, reminder=%d", related ? 1 : 0, fAlarmTime,
            int(fOffset));
}

// Sets fStart and fEnd and writes the end (8032) and the length in seconds (1002). The start
// itself is written later, by Reminder.
void CalendarMapping::Times() {
    const char* start = nullptr;
    // An event starts at its DTSTART, else its stamp or creation; a to-do without DTSTART has no
    // start (it is not given the time it was written).
    for (const char* name : {"DTSTART", "DTSTAMP", "CREATED"}) {
        // Cleared for each candidate, so that the parameters kept belong to the property that was
        // found.
        fStartParams = nullptr;
        if ((start = Prop(name, &fStartParams)) != nullptr) break;
        if (fTask) break;
    }
    if (start) fStart = Stored(fP.ParseDateTime(start, fStartParams, &fStartZone));
    fHaveStart = start != nullptr;
    // An event with none of the three properties starts now, because Reminder and Repetition both
    // work from fStart.
    if (!fHaveStart && !fTask) fStart = fStore.Now(fS);
    Idle();
    // A to-do with only a due date gets its end and a length of 0. fStart stays 0, so Reminder
    // later returns without writing a start or a lead time.
    if (!fHaveStart && fTask) {
        tVCardParam* dueParams = nullptr;
        const char* due = Prop("DUE", &dueParams);
        fEnd = due ? Stored(fP.ParseDateTime(due, dueParams)) : 0;
        Number(8032, fEnd);
        Number(1002, 0);
        if (!fEnd) Number(1004, 0);
    }
    if (fHaveStart) {
        tVCardParam* endParams = nullptr;
        const char* end = Prop(fTask ? "DUE" : "DTEND", &endParams);
        // A negative duration counts as none, which keeps the conversion to unsigned from turning
        // it into a huge length.
        const uint32_t duration = uint32_t(std::max<int64_t>(0, CVCalendarParser::ParseDuration(Prop("DURATION"))));
        // The assignment sits inside the test on purpose: an end that converts to 0 is treated
        // like a missing one, and the duration gets its chance.
        if (end && (fEnd = Stored(fP.ParseDateTime(end, endParams))) != 0) {
            HTTPLog(8, "PopulateCalendarObject: dtEnd=%u", fEnd);
            Number(8032, fEnd);
            // An end before the start is still stored as the end, but no length is written, since
            // the unsigned difference would wrap.
            if (fEnd >= fStart) Number(1002, fEnd - fStart);
            // A reminder before the end that lies before the start too: before the start.
            const uint32_t length = fEnd >= fStart ? fEnd - fStart : 0;
            // The lead is re-based from the end to the start. For an event of 3600 seconds and an
            // offset of -4500 from its end, the reminder falls 4500 - 3600 = 900 seconds before
            // the start.
            if (!fTask && fOffset <= 0 && DAVSameWord(fRelated.c_str(), "END") && uint64_t(-fOffset) >= length) {
                Number(1008, 2);
                Number(1005, uint32_t(-fOffset - int64_t(length)));
            }
        } else if (duration && fStart) {
            // Added in 64 bits, so a sum beyond the stored range becomes 0 instead of wrapping to
            // an early date.
            fEnd = Stored(int64_t(fStart) + duration);
            Number(8032, fEnd);
            Number(1002, duration);
        } else if (fTask) {
            // A to-do that has a start but neither due date nor duration has its end, length and
            // field 1004 written as 0.
            Number(8032, 0);
            Number(1002, 0);
            Number(1004, 0);
        }
    }
    Idle();
}

// Writes the start and at most one reminder. It needs the results of both ReadAlarm and Times.
void CalendarMapping::Reminder() {
    if (!fStart) return;
    HTTPLog(8, "PopulateCalendarObject: dtStart=%u", fStart);
    Number(1001, fStart);
    // The three fields belong together: 1202 switches the reminder on, 1008 names its reference (2
    // the start, 1 the end) and 1005 holds the distance in seconds.
    auto set = [&](uint32_t reference, uint32_t lead) {
        Number(1202, 1);
        Number(1008, reference);
        Number(1005, lead);
    };
    // The order of the cases matters. An offset of -900 from the start gives a lead of 900, and an
    // offset of 0 a reminder at the start itself. An absolute time leaves fRelated unset, so it
    // passes on to the later tests: at or before the start it counts from the start; after it,
    // only a to-do with a due date still gets one, counted from that date. An event's alarm time
    // after its start sets nothing.
    if (fOffset <= 0 && DAVSameWord(fRelated.c_str(), "START")) set(2, uint32_t(-fOffset));
    else if (fAlarmTime && fAlarmTime <= fStart) set(2, fStart - fAlarmTime);
    else if (fOffset > 0) set(2, uint32_t(fOffset));
    else if (fTask && fAlarmTime && fEnd && fAlarmTime <= fEnd) set(1, fEnd - fAlarmTime);
    Idle();
}

void CalendarMapping::Descriptive() {
    unsigned red = 0, green = 0, blue = 0;
    const char* colour = Prop("X-COLOR");
    // All three pairs of hex digits must be read or the colour is left alone. They fill the upper
    // bytes and leave the lowest at 0: "FF8000" becomes 0xFF800000.
    if (colour && sscanf(colour, "%02X%02X%02X", &red, &green, &blue) == 3)
        Number(1003, red << 24 | green << 16 | blue << 8);
    if (const char* location = Prop("LOCATION")) {
        HTTPLog(8, "PopulateCalendarObject: location set to '%s'", LogEscapeText(location).c_str());
        Text(1009, location);
    }
    const char* busy = Prop("X-MICROSOFT-CDO-BUSYSTATUS");
    // A value that is present but not listed, plain "BUSY" included, stores 0. Without the
    // property a to-do gets 10, the same as "FREE", and an event gets nothing written.
    if (busy) {
        uint32_t kind = DAVSameWord(busy, "BUSY-TENTATIVE") ? 1 : DAVSameWord(busy, "BUSY-UNAVAILABLE") ? 2 : DAVSameWord(busy, "FREE") ? 10 : 0;
        Number(1010, kind);
    } else if (fTask) {
        Number(1010, 10);
    }
    if (fTask) {
        // A 16-bit variable, because the field is sent with kShortField and its size; Number would
        // send four bytes.
        const uint16_t marker = 1;
        (void)fStore.SetFormField(fS, 1011, kShortField, &marker, sizeof marker, true);
        const char* st = Prop("STATUS");
        // Any other status, such as NEEDS-ACTION, stores 0.
        Number(1012, DAVSameWord(st, "COMPLETED") ? 1 : DAVSameWord(st, "IN-PROCESS") ? 2 : DAVSameWord(st, "CANCELLED") ? 5 : 0);
        tVCardParam* params = nullptr;
        if (const char* done = Prop("COMPLETED", &params))
            if (uint32_t t = Stored(fP.ParseDateTime(done, params))) Number(1018, t);
    }
    Idle();
}

// Reads the rule against the start, its parameters and its zone, so Times must have run. A kind of
// 0 means no repetition, and nothing of the rule's kind or intervals is then written.
void CalendarMapping::Repetition() {
    const char* rule = Prop("RRULE");
    if (rule) {
        HTTPLog(8, "PopulateCalendarObject: rrule found: %s", LogEscapeText(rule).c_str());
        tVCalRecurrence r = ReadRecurrenceRule(fP, rule, fStart, fStartParams, fStartZone);
        // Every so many weeks keeps its interval and its days (the calendar's weekly kind has
        // neither).
        if (r.kind == 2 && r.interval > 1) {
            // A rule for every second week arrives as kind 2 with interval 2 and leaves as kind 12
            // with repeat 2 and the weekday mask as its days.
            r.kind = 12;
            r.repeat = r.interval;
            r.days = r.mask;
            if (r.count > 1) {
                // Counting is done in the zone the start was written in, since the weekday can
                // differ between zones: Monday 23:00 there may already be Tuesday in the server's
                // zone. The result is converted back, except for 0 and kZPSecondsMax, which are
                // markers and not times to be shifted.
                const int64_t local = fStartZone ? ZPConvertTime(fStart, GetInetMsgServerZone(), fStartZone) : fStart;
                int64_t end = RecurrenceEnd(local, r.count, r.kind, r.repeat, r.days);
                if (fStartZone && end && end != kZPSecondsMax) end = ZPConvertTime(end, fStartZone, GetInetMsgServerZone());
                r.end = end;
            }
        }
        // An end before the start leaves nothing to repeat; so does a count of one.
        if (r.until) {
            // The end must lie strictly after the start; one equal to it also cancels the
            // repetition.
            const uint32_t until = Stored(r.until);
            if (until > fStart) (void)fStore.SetFormField(fS, 1004, kDAVNumberField, &until, sizeof until, false);
            else r.kind = 0;
        }
        if (r.count == 1) r.kind = 0;
        // The interval is capped so that it still fits a signed 32-bit field.
        const uint32_t custom1 = uint32_t(std::min<int64_t>(r.repeat, 0x7FFFFFFF)), custom2 = uint32_t(r.days);
        HTTPLog(8, "PopulateCalendarObject: rrule: repeat=%d, custom1=%d, custom2=%d", int(r.kind), int(custom1),
                int(custom2));
        if (r.kind != 0) {
            Number(1007, uint32_t(r.kind));
            // Only kinds above 10 carry the custom fields. Kinds 15 and 16 keep the interval but
            // never write a day value, and for the others a day value of 0 is left out.
            if (r.kind > 10) Number(1158, custom1);
            if (r.kind > 10 && r.kind != 15 && r.kind != 16 && custom2) Number(1159, custom2);
            // A count past the stored range repeats to its end.
            if (r.count > 1 && r.end) Number(1004, r.end >= kZPStored32Max ? uint32_t(kZPStored32Max) : Stored(r.end));
        }
    }
    // Runs with or without a rule. An existing entry loses its stored recipients here, before
    // Complete adds the new ones; otherwise each update would append the attendees again.
    if (!fNew) (void)fStore.DeleteRecipients(fS, -1);
    Idle();
}

// Only sorts the attendees into the two lists; nothing but field 1170 is written yet. Servers
// before kAttendeesVersion are left without attendees.
void CalendarMapping::Attendees() {
    if (fStore.ServerVersion(fS) < kAttendeesVersion) return;
    tVCardParam* params = nullptr;
    const char* first = Prop("ATTENDEE");
    // Set as soon as there is one ATTENDEE, even if the loop below then accepts none of them.
    if (first) Number(1170, 1);
    for (const char* v = fP.FindFirst("ATTENDEE", fPath, &params); v; v = fP.FindNext("ATTENDEE", fPath, &params)) {
        // CUTYPE is the standard parameter; TYPE is read in its place when it is missing.
        const char* cutype = DAVParamValue(params, "CUTYPE");
        if (!cutype) cutype = DAVParamValue(params, "TYPE");
        // Only mail addresses can become recipients, so attendees given by another kind of URI are
        // passed over.
        if (strncasecmp(v, "mailto:", 7) != 0) continue;
        std::string address(v + 7);
        // Anything from a semicolon on is cut: "mailto:a@b;x" leaves "a@b". Without a semicolon
        // find returns npos and the whole text stays.
        address = address.substr(0, address.find(';'));
        std::string text = address;
        if (const char* cn = DAVParamValue(params, "CN")) text = "\"" + VCalQuotableName(cn) + "\" <" + address + ">";
        if (text.size() > kDAVRecipientMax) text.resize(kDAVRecipientMax);
        // An attendee without a type counts as a person, as iCalendar's default is INDIVIDUAL. A
        // type in neither list is dropped.
        if (!cutype || DAVSameWord(cutype, "INDIVIDUAL") || DAVSameWord(cutype, "GROUP")) fPeople.push_back(text);
        else if (DAVSameWord(cutype, "RESOURCE") || DAVSameWord(cutype, "ROOM") || DAVSameWord(cutype, "UNKNOWN")) fResourceList.push_back(text);
    }
}

// Stores each inline attachment as a file of the entry. A failure ends that attachment's upload
// only; the loop goes on with the next.
void CalendarMapping::Attachments() {
    tVCardParam* params = nullptr;
    for (const char* v = fP.FindFirst("ATTACH", fPath, &params); v; v = fP.FindNext("ATTACH", fPath, &params)) {
        const char* type = DAVParamValue(params, "FMTTYPE");
        const char* encoding = DAVParamValue(params, "ENCODING");
        // A plain ATTACH is by default a URI, a link with no content to store, so a value without
        // ENCODING or VALUE is skipped.
        if (!encoding && !DAVParamValue(params, "VALUE")) continue;
        std::string data;
        if (DAVSameWord(encoding, "BASE64")) {
            const size_t n = strlen(v);
            // Room for the largest possible result, cut to the decoded length afterwards. Ten
            // characters reserve 10 / 4 * 3 + 3 = 9 bytes, and the extra 3 cover a last incomplete
            // group of four.
            data.resize(n / 4 * 3 + 3);
            data.resize(Base64Decode(v, n, reinterpret_cast<uint8_t*>(data.data()), data.size(), nullptr));
        } else {
            // Without BASE64 the text of the value itself becomes the file's content.
            data = v;
        }
        tMIMEInTypeEntry entry;
        const bool known = MIMEInEntryByType(type && *type ? type : "application/octet-stream", &entry);
        // Adding the comparison to the pointer steps over a leading dot, so an extension of ".pdf"
        // or "pdf" gives "attach.pdf" either way. An unknown type gives "attach.bin".
        std::string name = std::string("attach.") + (known ? entry.extension + (entry.extension[0] == '.') : "bin");
        if (name.size() > 23) name.resize(23);
        tAttachFileInfo info;
        memset(&info, 0, sizeof info);
        ZPStore32(&info.fileType, known ? entry.macType : 0);
        ZPStore32(&info.creator, known ? entry.creator : 0);
        // The name is stored with its length in the first byte and no terminator: "attach.pdf" is
        // 10 followed by its ten characters.
        info.name[0] = uint8_t(name.size());
        memcpy(info.name + 1, name.data(), name.size());
        const uint32_t now = fStore.Now(fS);
        ZPStore32(&info.created, now);
        ZPStore32(&info.modified, now);
        // Remembered because creating the attachment can change the current object. It is restored
        // after the upload so that the fields written later still reach the entry.
        const int16_t item = fS.CoreCurrentObjID();
        ZPErr r = fStore.NewAttachment(fS, name.c_str(), reinterpret_cast<const uint8_t*>(&info));
        // Each step runs only if the one before succeeded. The data goes first, then an empty call
        // whose last argument is true; CloseUpload follows in every case, failed or not.
        if (!r) r = fStore.UploadFile(fS, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 12, false);
        if (!r) r = fStore.UploadFile(fS, nullptr, 0, 12, true);
        if (!r) {
            (void)fStore.UploadFile(fS, nullptr, 0, 13, true);
        }
        (void)fStore.CloseUpload(fS);
        if (fS.CoreCurrentObjID() != item) fS.CoreSetOpenObject(item);
        fStatus = r;
        (void)fS.CoreYield();
    }
}

// Prepares the item in memory as well as some fields; Complete sends the item with SendListInfo,
// so changes to it must be made before that.
void CalendarMapping::ListInformation() {
    fItem->FormID = fTask ? kDAVTaskForm : kDAVEventForm;
    fItem->icon = fTask ? kDAVTaskIcon : kDAVEventIcon;
    // The icon is held twice, in its own member and in the type block, and both must agree.
    ZPStore16(fItem->typeBlock + 12, fItem->icon);
    if (const char* summary = Prop("SUMMARY")) {
        HTTPLog(8, "PopulateCalendarObject: subject set to '%s'", LogEscapeText(summary).c_str());
        Text(7, summary);
    }
    tVCardParam* params = nullptr;
    if (const char* created = Prop("CREATED", &params))
        if (uint32_t t = Stored(fP.ParseDateTime(created, params))) ZPPutBE32(fItem->typeBlock + 2, t);
    // A public or missing class writes nothing. CONFIDENTIAL stores 3, and any other value,
    // PRIVATE among them, stores 2.
    if (const char* cls = Prop("CLASS"); cls && !DAVSameWord(cls, "PUBLIC")) Number(34, DAVSameWord(cls, "CONFIDENTIAL") ? 3 : 2);
    int32_t priority = 0;
    if (const char* p = Prop("PRIORITY")) {
        const int n = atoi(p);
        priority = n >= 1 && n <= 4 ? 1 : n >= 6 && n <= 9 ? 2 : 0;
    } else if (const char* importance = Prop("X-MICROSOFT-CDO-IMPORTANCE")) {
        priority = DAVSameWord(importance, "0") ? 1 : DAVSameWord(importance, "2") ? 2 : 0;
    }
    if (priority) Number(36, uint32_t(priority));
    // The low half of the message ID is the checksum of the UID and the high half stays as it was,
    // so the same UID gives the same low half on every update.
    if (const char* uid = Prop("UID"))
        MLItem::SetMessageID64(fItem, CalcCRC32(uid, strlen(uid)), MLItem::GetMessageIDHigh(fItem));
}

// Collects the lines in one growing handle and writes them as a single field. Any line that could
// not be added makes the whole record fail with 1002, so no partial text is stored.
ZPErr CalendarMapping::PropertyRecord() {
    ZPHandle h = 0;
    bool ok = true;
    // Adds the property with its parameters if it exists. The call stands before "&& ok", so it is
    // made even after an earlier failure, while ok stays false once it has been false.
    auto keep = [&](const char* name, const char* group) {
        tVCardParam* params = nullptr;
        const char* v = fP.Lookup(name, group, &params);
        if (v) ok = AddVCalLine(&h, name, v, ParamText(params).c_str()) && ok;
    };
    keep("PRODID", fCalendar.c_str());
    keep("CALSCALE", fCalendar.c_str());
    for (const char* name : {"UID", "URL", "GEO", "COLOR", "TRANSP"}) keep(name, fPath);
    // A sequence of 0 is the iCalendar default and is not kept.
    if (const char* seq = Prop("SEQUENCE"); seq && atoi(seq) != 0) keep("SEQUENCE", fPath);
    // The form keeps a priority's class (field 36); the number itself (0 to 9) is kept here.
    if (const char* p = Prop("PRIORITY"); p && p[0] >= '0' && p[0] <= '9' && !p[1]) keep("PRIORITY", fPath);
    const char *xname = nullptr, *xgroup = nullptr;
    tVCardParam* xparams = nullptr;
    for (const char* v = fP.FirstExtension(&xname, &xgroup, &xparams); v;
         v = fP.NextExtension(&xname, &xgroup, &xparams)) {
        std::string name = xname;
        // An extension of the component itself keeps its name. One from another group gets that
        // group's last part added: X-A in "VCALENDAR.VEVENT.VALARM" becomes "X-A.VALARM". One
        // directly under "VCALENDAR" has no dot in its group and is skipped.
        if (!xgroup || !DAVSameWord(xgroup, fPath)) {
            const char* dot = xgroup ? strrchr(xgroup, '.') : nullptr;
            if (!dot) continue;
            name += std::string(".") + (dot + 1);
        }
        const std::string params = ParamText(xparams);
        HTTPLog(6, "Saving event property: '%s,%s'", LogEscapeText(v).c_str(), LogEscapeText(params).c_str());
        ok = AddVCalLine(&h, name.c_str(), v, params.c_str()) && ok;
    }
    // No line was kept, so there is nothing to dispose of and field 1160 is not touched.
    if (!h) return 0;
    ZPErr r = 0;
    std::string text;
    if (const void* bytes = ok ? ZPLockHandle(h) : nullptr) {
        text.assign(static_cast<const char*>(bytes), size_t(ZPGetHandleSize64(h)));
        ZPUnlockHandle(h);
    } else {
        r = 1002;
    }
    // Disposed of on both paths; the text was copied out while the handle was locked.
    ZPDisposeHandle(h);
    // The terminating zero is counted in the size passed to MakeCalFormData.
    text.push_back('\0');
    std::string value;
    if (!r && MakeCalFormData(text.data(), text.size(), &value))
        (void)fStore.SetFormField(fS, 1160, kDAVBytesField, value.data(), value.size(), true);
    return r;
}

// Writes what had to wait, then sends the list information and closes the object. Nothing may be
// written to the entry after this.
void CalendarMapping::Complete(const char* resourceName) {
    for (const std::string& t : fPeople) (void)fStore.AddRecipient(fS, kPeople, t.c_str());
    if (!fPeople.empty()) Idle();
    for (const std::string& t : fResourceList) (void)fStore.AddRecipient(fS, kResources, t.c_str());
    if (!fResourceList.empty()) Idle();
    if (const char* description = Prop("DESCRIPTION")) {
        // An existing body is emptied first, so that the new description replaces it and is not
        // added behind it.
        if (!fNew) (void)fStore.ClearBody(fS);
        (void)fStore.AddBody(fS, description, strlen(description));
    }
    if (fStore.ServerVersion(fS) >= kResourceNameVersion && resourceName && *resourceName) Text(1165, resourceName);
    (void)fStore.SendListInfo(fS, *fItem);
    (void)fStore.IdleStep(fS);
    (void)fStore.SendEnvInfo(fS);
    (void)fStore.IdleStep(fS);
    (void)fS.CoreCloseObject(0);
    (void)fStore.IdleStep(fS);
}

// Runs the steps in the order their shared members require. Complete runs even if PropertyRecord
// failed, so the object is closed in either case, and that error takes precedence over fStatus in
// the result.
ZPErr CalendarMapping::Run(const char* resourceName) {
    HTTPLog(8, "PopulateCalendarObject: formID=%d, iconID=%d", fTask ? kDAVTaskForm : kDAVEventForm,
            fTask ? kDAVTaskIcon : kDAVEventIcon);
    // An existing entry starts from empty form data, so fields whose property has gone from the
    // new text do not survive. This has to come before the first field is written.
    if (!fNew) (void)fStore.ClearFormData(fS);
    if (const char* categories = Prop("CATEGORIES")) {
        HTTPLog(8, "PopulateCalendarObject: categories set to '%s'", LogEscapeText(categories).c_str());
        Text(8021, categories);
    }
    ReadAlarm();
    Times();
    Reminder();
    Descriptive();
    Repetition();
    Attendees();
    Attachments();
    ListInformation();
    ZPErr r = PropertyRecord();
    Complete(resourceName);
    return r ? r : fStatus;
}

}  // namespace

// A component counts only if it has a DTSTAMP or a UID. An event wins over a to-do when both are
// present, and with neither both outputs are 0, for which DAVCalendarComponent returns null.
void GetCalendarFormID(uint16_t* form, uint16_t* icon, CVCardParser& parser) {
    *form = 0;
    *icon = 0;
    auto has = [&](const char* group) { return parser.Lookup("DTSTAMP", group) || parser.Lookup("UID", group); };
    if (has("VCALENDAR.VEVENT")) {
        *form = kDAVEventForm;
        *icon = kDAVEventIcon;
    } else if (has("VCALENDAR.VTODO")) {
        *form = kDAVTaskForm;
        *icon = kDAVTaskIcon;
    }
}

// Returns the path as the parser holds it, in the spelling of the body, so the pointer is good
// only as long as the parser's items. The whole path must match: "VCALENDAR.VEVENT.VALARM" is not
// taken for an event.
const char* DAVCalendarComponent(CVCardParser& parser, uint16_t form) {
    const char* want = form == kDAVEventForm ? "VCALENDAR.VEVENT" : form == kDAVTaskForm ? "VCALENDAR.VTODO" : nullptr;
    if (!want) return nullptr;
    for (const tVCardItem* item : parser.Items())
        if (item->group && strcasecmp(item->group, want) == 0) return item->group;
    return nullptr;
}

// METHOD marks a scheduling message, which CalDAV does not allow in a stored calendar object.
bool DAVCalendarHasMethod(CVCardParser& parser) { return parser.Lookup("METHOD", "VCALENDAR") != nullptr; }

// The entry point: all checks come before the mapping, so a rejected body leaves the entry
// unchanged. A missing item returns -1, a missing parser or component 1002, and a METHOD its own
// code, so the caller can tell them apart.
ZPErr PopulateCalendarObject(CICHTTP& s, MLItem* item, bool newItem, const char* resourceName) {
    if (!item) return -1;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    // The session state keeps ownership of the parser; the mapping only borrows it for the length
    // of this call.
    CVCalendarParser* p = d ? d->calendarParser.get() : nullptr;
    if (!p) return 1002;
    if (DAVCalendarHasMethod(*p)) {
        HTTPLog(1, "Invalid calendar data in PUT request: METHOD not allowed in CalDAV");
        return kDAVCalendarHasMethod;
    }
    uint16_t form = 0, icon = 0;
    GetCalendarFormID(&form, &icon, *p);
    const char* path = DAVCalendarComponent(*p, form);
    if (!path) return 1002;
    // Each component is mapped once, however often the body returns to its lines.
    CalendarMapping m(s, *p, path, item, newItem);
    return m.Run(resourceName);
}
