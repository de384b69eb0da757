// The text/calendar part of a calendar item sent as a message: the invitation (REQUEST or PUBLISH),
// the cancellation, the reply of an invited user and a kept calendar text, as the lines of a mail
// part. The REQUEST and CANCEL parts are quoted-printable: their fixed texts carry "=3D" for "=".
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mime/immime.h"
#include "mime/name_trans.h"
#include "mime/vcal.h"
#include "zp/zp_codepage.h"
#include "zp/zp_tz.h"

namespace {

// Names a reply may copy from the invitation, compared without regard to case. Lines outside the
// list, such as BEGIN, END, VERSION and METHOD, are dropped, because the reply writes its own
// frame. ATTENDEE and STATUS are listed but handled apart in WriteVCalReplyLines: the first is
// rewritten with the answer, the second left out.
const char* const kReplyProps[] = {"ATTENDEE", "CATEGORIES", "CLASS", "CREATED", "DESCRIPTION", "DTEND", "DTSTAMP",
                                   "DTSTART", "DURATION", "GEO", "LAST-MODIFIED", "LOCATION", "ORGANIZER",
                                   "RECURRENCE-ID", "RRULE", "SEQUENCE", "STATUS", "SUMMARY", "TRANSP", "UID"};

// Values whose ";" and "," are structure, not text: written with only line breaks escaped.
bool IsStructured(const std::string& name) {
    // The name must come without parameters, or the comparison fails. "FREQ=WEEKLY;BYDAY=MO" shows
    // why these values are kept apart: with its ";" escaped as text, it would no longer parse as a
    // rule.
    for (const char* n : {"RRULE", "EXRULE", "GEO", "EXDATE", "RDATE", "CATEGORIES", "RESOURCES", "REQUEST-STATUS"})
        if (strcasecmp(n, name.c_str()) == 0) return true;
    return false;
}

void StructuredLine(const VCalLineSink& sink, const std::string& head, const std::string& value) {
    std::string line = head + ":";
    for (size_t i = 0; i < value.size(); i++) {
        // Folds a long value: a piece that has grown past 75 characters goes to the sink, and the
        // next one starts with a space, which a calendar reader takes as a continuation and
        // removes again. An empty value still gives the line "HEAD:".
        if (line.size() > 75) {
            (void)sink(line.c_str());
            line = " ";
        }
        const char c = value[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break, so the LF is skipped and a single "\n" escape is written.
            // A lone CR or a lone LF gives the same escape.
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') i++;
            line += "\\n";
        } else {
            line += c;
        }
    }
    if (!line.empty() && line != " ") (void)sink(line.c_str());
}

// A stored line copied into an 8bit part: text values escaped, structured ones as they are.
void CopyLine(const VCalLineSink& sink, const std::string& head, const std::string& name, const std::string& value) {
    // The bare name makes the choice while the head is what gets written, so a head with
    // parameters, like "EXDATE;TZID=...", is still recognised as structured.
    if (IsStructured(name))
        StructuredLine(sink, head, value);
    else
        (void)WriteVCalRawProperty(sink, head.c_str(), value.data(), uint32_t(value.size()));
}

// The calendar values of the form data, with the defaults that hold when a record is absent: a
// lead of 3600 seconds, an interval of 1 and participation on. The has flags are separate because
// a start record may be present with the value 0, whereas a duration of 0 counts as none.
struct Fields {
    uint32_t seriesID = 0, start = 0, duration = 0, colour = 0, until = 0, lead = 3600, zone = 0, due = 0,
             completed = 0;
    int32_t repeat = 0, alarm = 0, state = 0, participation = 1, interval = 1, dayFlags = 0;
    bool hasStart = false, hasDuration = false;
};

// Dates in the server's zone from the message's UTC date.
uint32_t ServerLocal(uint32_t utc) { return uint32_t(ZPConvertTime(ZPSeconds(utc), kZPTZUTC, GetInetMsgServerZone())); }

std::string Stamp(uint32_t t, uint32_t zone, bool local) {
    char b[32];
    FormatVCalDateTime(t, zone, local, b, sizeof b);
    return b;
}

// "NAME;TZID=3Dtzid:local time" when the zone has a name, else "NAME:time" (UTC, or floating
// local time when asked).
void DateLine(const VCalLineSink& sink, const char* name, const char* tzid, uint32_t t, uint32_t zone,
              bool floatingLocal = false) {
    char line[200];
    // An empty tzid means the zone has no name; the pointer itself must not be null. With a name,
    // floatingLocal has no effect. The "=3D" ties this helper to the quoted-printable parts, so an
    // 8bit part must not use it.
    if (*tzid)
        snprintf(line, sizeof line, "%s;TZID=3D%s:%s", name, tzid, Stamp(t, zone, true).c_str());
    else
        snprintf(line, sizeof line, "%s:%s", name, Stamp(t, zone, floatingLocal).c_str());
    (void)sink(line);
}

void Framing(const VCalLineSink& sink, const VCalMessage& m, const char* contentType, const char* encoding) {
    // The blank line ends the text before the boundary. Boundary and part headers are switched
    // separately by outParts, so a caller can ask for either without the other, and the headers do
    // not depend on MIME mode.
    if (m.mime && (m.outParts & kOutBoundaries) && m.boundary && *m.boundary) {
        (void)sink("");
        (void)sink(("--" + std::string(m.boundary)).c_str());
    }
    if (m.outParts & kOutPartHeaders) {
        (void)sink(contentType);
        (void)sink(encoding);
        (void)sink("");
    }
}

// false: the part stops after its headers (MIME mode without body text).
bool BodyWanted(const VCalLineSink& sink, const VCalMessage& m) {
    if (m.outParts & kOutBodyText) return true;
    // Outside MIME mode the body is written even when its flag is not set, after one blank line.
    if (m.mime) return false;
    (void)sink("");
    return true;
}

// Returns -1 both for a missing text and for one without a SEQUENCE line, so callers can tell
// "none stored" from a stored 0. A value that is not a number reads as 0.
int StoredSequence(const char* text) {
    if (!text) return -1;
    const char *line = nullptr, *params = nullptr, *colon = nullptr;
    size_t len = 0;
    if (!FindVCalLine(text, "SEQUENCE", &line, &params, &colon, &len)) return -1;
    // The value runs from behind the colon to the end of the line. For "SEQUENCE:12" the length is
    // 11 and the colon stands at offset 8, so 11 - 8 - 1 = 2 characters are taken.
    return atoi(std::string(colon + 1, size_t(line + len - colon - 1)).c_str());
}

void ReadFields(const VCalMessage& m, Fields* f) {
    const uint8_t* p = m.formData;
    uint64_t left = m.formDataLength;
    CIMMIME::tFormField r;
    // GetNextFormData moves p and left forward, which is why both are local copies. If an id
    // occurs more than once, the last number record wins.
    while (p && CIMMIME::GetNextFormData(&p, &left, m.swap, &r)) {
        // Only number records carry these values: a text record under one of their ids (a
        // message's subject and sender under 1001 and 1002) is no start, duration or zone.
        if (r.kind != 6 && r.kind != 7 && r.kind != 14) continue;
        const uint32_t v = uint32_t(r.number);
        switch (r.id) {
            case 1001: f->start = v, f->hasStart = true; break;
            case 1002: f->duration = v, f->hasDuration = v != 0; break;
            case 1003: f->colour = v; break;
            case 1004: f->until = v; break;
            case 1005: f->lead = v; break;
            // A value outside its range falls back to 0, which for the repeat means no RRULE and
            // for the alarm no VALARM. The interval below is raised to at least 1 instead.
            case 1007: f->repeat = (r.number >= 0 && r.number <= 16) ? r.number : 0; break;
            case 1008: f->alarm = (r.number >= 0 && r.number <= 2) ? r.number : 0; break;
            case 1012: f->state = (r.number >= 0 && r.number <= 4) ? r.number : 0; break;
            case 1017: f->participation = r.number; break;
            case 1018: f->completed = v; break;
            case 1158: f->interval = r.number < 1 ? 1 : r.number; break;
            case 1159: f->dayFlags = r.number; break;
            case 1162: f->seriesID = v; break;
            case 8030: f->zone = v; break;
            case 8032: f->due = v; break;
            default: break;
        }
    }
}

// Lines that come straight from records in their stored order: CATEGORIES, LOCATION, X-COLOR, EXDATE.
void RecordLines(const VCalLineSink& sink, const VCalMessage& m, const Fields& f, const char* tzid) {
    const uint8_t* p = m.formData;
    uint64_t left = m.formDataLength;
    CIMMIME::tFormField r;
    char line[200];
    // A second pass over the same form data: categories and excluded dates may occur several
    // times, and Fields has no place for them. It relies on f.zone having been replaced by a valid
    // zone before the call, since EXDATE is written in it.
    while (p && CIMMIME::GetNextFormData(&p, &left, m.swap, &r)) {
        if ((r.id == 1000 || r.id == 8021 || r.id == 1009) && r.text && r.textLength)
            (void)WriteVCalTextProperty(sink, m.hdr->CharSet, r.id == 1009 ? "LOCATION" : "CATEGORIES", r.text, r.textLength);
        if (r.id == 1003 && r.number) {
            // The colour sits in the upper three bytes and the lowest byte is dropped: 0xFF800000
            // becomes "X-COLOR:FF8000". A colour of 0 writes no line.
            const uint32_t c = uint32_t(r.number);
            snprintf(line, sizeof line, "X-COLOR:%02X%02X%02X", c >> 24, (c >> 16) & 0xFF, (c >> 8) & 0xFF);
            (void)sink(line);
        }
        if (r.id == 1066 && r.number) {
            DateLine(sink, "EXDATE", tzid, uint32_t(r.number), f.zone);
        }
    }
}

std::string OwnerAddress(const VCalMessage& m) {
    char out[256] = {0};
    // A result other than 1 means the address could not be normalised; the sender's address is
    // then used as it stands, cut to 255 characters.
    if (NormalizeAddress(m.hdr->Sender.fullAddress, out, sizeof out, nullptr, 0) != 1)
        snprintf(out, sizeof out, "%s", m.hdr->Sender.fullAddress);
    return out;
}

void TimeLines(const VCalLineSink& sink, const Fields& f, const char* tzid, bool repeats) {
    if (f.hasStart) {
        // A repeating item without a zone keeps floating local times, so its rule stays on the clock.
        DateLine(sink, "DTSTART", tzid, f.start, f.zone, repeats);
        // The end is the start plus the duration in seconds, both in the item's local time.
        // Without a start there is nothing to add to, so the length is written as DURATION
        // instead.
        if (f.hasDuration) DateLine(sink, "DTEND", tzid, f.start + f.duration, f.zone, repeats);
    } else if (f.hasDuration) {
        char line[200];
        char d[64];
        FormatVCalDuration(f.duration, d, sizeof d);
        snprintf(line, sizeof line, "DURATION:%s", d);
        (void)sink(line);
    }
}

void RRuleLine(const VCalLineSink& sink, const Fields& f) {
    VCalRepeat r;
    r.kind = f.repeat, r.interval = f.interval, r.dayFlags = f.dayFlags, r.start = f.start, r.until = f.until;
    r.zone = f.zone;  // the start is written local to it (with its TZID, or floating)
    char line[256];
    // When no rule can be formed from the values, the line is left out and the rest of the part is
    // still written.
    if (FormatVCalRRule(r, true, line, sizeof line)) (void)sink(line);
}

// The time a VTIMEZONE block describes the zone around (local seconds since 1904): the item's
// start, else the message's date; 1 second past 1904 rather than 0, which means the clock's now.
uint32_t TimezoneReference(const VCalMessage& m, const Fields& f) {
    uint32_t t = f.hasStart && f.start ? f.start : ServerLocal(m.hdr->Date);
    return t ? t : 1;
}

std::string UID(const VCalMessage& m, const Fields& f) {
    char uid[300];
    // The same ids, in the same order, go into the UID that VCalItemWriter::Identity builds for an
    // item without a stored one. Change both together, or a client will take the invitation and
    // the item for two different events.
    BuildVCalUID(uid, sizeof uid, m.hdr->MessageIDHigh, m.hdr->MessageID, m.hdr->ThreadIDHigh, m.hdr->ThreadID,
                 f.seriesID, m.hdr->ItemID, m.domain);
    return uid;
}

// Display name and bare address of a recipient record.
void NameAndAddress(const tResolvedName& r, std::string* name, std::string* address) {
    *address = VCalRecipientAddress(r);
    std::string n = r.userName;
    if (n.find('@') != std::string::npos) n = n.substr(0, n.find('@'));
    // The size test keeps a name that is a single quote mark from matching as both first and last
    // character, which would make size() - 2 wrap around.
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    // The name becomes a quoted parameter value, which cannot hold double quotes or line breaks.
    *name = VCalQuotableName(n);
}

// Opens VCALENDAR and leaves closing it to the caller. The reply puts METHOD before VERSION, the
// request and cancellation put it after PRODID.
void Header(const VCalLineSink& sink, const char* method, bool methodFirst) {
    char line[200];
    (void)sink("BEGIN:VCALENDAR");
    if (methodFirst) {
        snprintf(line, sizeof line, "METHOD:%s", method);
        (void)sink(line);
    }
    (void)sink("VERSION:2.0");
    snprintf(line, sizeof line, "PRODID:%s", kVCalProdId);
    (void)sink(line);
    if (!methodFirst) {
        snprintf(line, sizeof line, "METHOD:%s", method);
        (void)sink(line);
    }
}

}  // namespace

// Writes REQUEST, PUBLISH or CANCEL in one pass: fields and sequence first, then the part headers,
// then the component. Sink results are ignored, so 0 means the lines were offered, not that they
// were accepted. Without a message header it returns 7001 and leaves sequenceOut untouched.
int32_t WriteVCalRequestLines(const VCalLineSink& sink, const VCalMessage& m, bool cancel, int32_t* sequenceOut) {
    if (!m.hdr) return 7001;
    Fields f;
    ReadFields(m, &f);
    // True for a single changed occurrence: the series id is set and names another message. With
    // MessageID 612, a seriesID of 500 is an exception, while 612 or 0 is not.
    const bool exception = f.seriesID && f.seriesID != m.hdr->MessageID;
    const bool task = m.hdr->FormID != 161;
    const char* comp = task ? "VTODO" : "VEVENT";
    const bool empty = !m.recipients || m.recipients->IsEmpty();
    // Cancelling takes precedence over the recipient list; without recipients there is nobody to
    // answer, so the item is published rather than requested.
    const char* method = cancel ? "CANCEL" : empty ? "PUBLISH" : "REQUEST";
    int sequence;
    // A stored 3 gives 4, and a stored text without SEQUENCE gives 1. With no stored text a first
    // request gets 0, an exception 1 and a cancellation 1. The number has to rise, since calendar
    // clients use it to tell a newer version from an older one.
    const int stored = StoredSequence(m.ownText);
    if (cancel)
        sequence = (stored < 0 ? 0 : stored) + 1;
    else if (m.ownText && *m.ownText)
        sequence = (stored < 0 ? 0 : stored) + 1;
    else
        sequence = exception ? 1 : 0;
    // Handed out before the early return below, so the caller gets the number even when just the
    // part headers are written.
    if (sequenceOut) *sequenceOut = sequence;

    char line[600];
    snprintf(line, sizeof line, "Content-Type: text/calendar; method=%s; component=%s; charset=utf-8", method, comp);
    Framing(sink, m, line, "Content-Transfer-Encoding: quoted-printable");
    if (!BodyWanted(sink, m)) return 0;

    uint32_t zone = f.zone;
    if (zone == 0 || !ZPIsValidTZ(zone)) zone = GetInetMsgServerZone();
    // RecordLines and RRuleLine read the zone from f, so the fallback must be stored there before
    // they run.
    f.zone = zone;
    char tzid[80] = {0};
    GetTZRuleName(zone, tzid, sizeof tzid);
    Header(sink, method, false);
    // The zone's rules around the item's start (else the message's date), never around the
    // clock's now: the same message renders to the same bytes whenever it is read.
    if (*tzid) (void)WriteVCalTimezoneLines(sink, zone, tzid, TimezoneReference(m, f));
    snprintf(line, sizeof line, "BEGIN:%s", comp);
    (void)sink(line);
    // The bare address in both forms: "mailto:" cannot take a display name.
    snprintf(line, sizeof line, "ORGANIZER:mailto:%s", OwnerAddress(m).c_str());
    (void)sink(line);
    const uint16_t cs = m.hdr->CharSet;
    (void)WriteVCalTextProperty(sink, cs, "SUMMARY", m.hdr->Subject, uint32_t(strnlen(m.hdr->Subject, sizeof m.hdr->Subject)));
    if (!cancel) {
        // The description is already UTF-8, while the subject used in its place is in the
        // message's character set; hence the different code page arguments.
        if (m.description && m.descriptionLength)
            (void)WriteVCalTextProperty(sink, kCPUTF8, "DESCRIPTION", m.description, uint32_t(m.descriptionLength));
        else
            (void)WriteVCalTextProperty(sink, cs, "DESCRIPTION", m.hdr->Subject,
                                        uint32_t(strnlen(m.hdr->Subject, sizeof m.hdr->Subject)));
    }
    const std::string date = Stamp(ServerLocal(m.hdr->Date), zone, false);
    if (!cancel) {
        (void)sink(("CREATED:" + date).c_str());
        (void)sink(("DTSTAMP:" + date).c_str());
    } else {
        (void)sink(("DTSTAMP:" + date).c_str());
    }
    // Two three-bit numbers in the flags: bits 2 to 4 and bits 5 to 7. Flags of 0x2C give
    // sensitivity 3 (CONFIDENTIAL) and priority 1 (PRIORITY:2). Sensitivities other than 2 and 3
    // write no CLASS.
    const int sensitivity = (m.hdr->Flags >> 2) & 7, priority = (m.hdr->Flags >> 5) & 7;
    if (sensitivity == 2) (void)sink("CLASS:PRIVATE");
    if (sensitivity == 3) (void)sink("CLASS:CONFIDENTIAL");
    if (!cancel) {
        // Calendar priorities run from 1, the highest, to 9, the lowest, so 5 is the middle value,
        // 2 is high and 8 is low.
        if (priority == 0) (void)sink("PRIORITY:5");
        if (priority == 1) (void)sink("PRIORITY:2");
        if (priority == 2) (void)sink("PRIORITY:8");
    }
    RecordLines(sink, m, f, tzid);
    TimeLines(sink, f, tzid, f.repeat != 0);
    if (!cancel && exception && f.hasStart) {
        DateLine(sink, "EXDATE", tzid, f.start, zone);
    }
    if (!cancel && task) {
        snprintf(line, sizeof line, "STATUS:%s", VCalTaskStatus(uint32_t(f.state)));
        (void)sink(line);
        if (f.due) DateLine(sink, "DUE", tzid, f.due, zone);
        // COMPLETED is a UTC time by the iCalendar standard, so it is stamped without TZID, unlike
        // DUE. It needs both the finished state and a known time.
        if (f.state == 1 && f.completed) (void)sink(("COMPLETED:" + Stamp(f.completed, zone, false)).c_str());
    }
    // An exception stands for one occurrence, so a request for it carries no rule; a cancellation
    // keeps the rule.
    if (f.repeat && (cancel || !exception)) RRuleLine(sink, f);

    // The owner, then the participants.
    std::string ownerName, ownerAddr;
    NameAndAddress(m.hdr->Sender, &ownerName, &ownerAddr);
    if (!cancel && !ownerName.empty()) {
        // The property is split after its colon. The next line starts with a space and is
        // therefore a continuation, so a reader joins both into one ATTENDEE and the address does
        // not use up room in the line buffer.
        snprintf(line, sizeof line, "ATTENDEE;ROLE=3DOWNER;PARTSTAT=3DACCEPTED;CN=3D\"%s\":", ownerName.c_str());
        (void)sink(line);
        (void)sink((" mailto:" + ownerAddr).c_str());
    } else {
        snprintf(line, sizeof line, "ATTENDEE;ROLE=3DOWNER;PARTSTAT=3DACCEPTED:mailto:%s", ownerAddr.c_str());
        (void)sink(line);
    }
    if (cancel && m.calMode == 2) (void)sink("STATUS:CANCELLED");
    // Indexed by CalRecipStatus, in the same order as VCalPartStat and as the table in
    // vcal_item.cpp, but with "=3D" for this encoding. Keep the three in step.
    static const char* const kStat[4] = {";PARTSTAT=3DNEEDS-ACTION;RSVP=3DTRUE", ";PARTSTAT=3DACCEPTED",
                                         ";PARTSTAT=3DDECLINED", ";PARTSTAT=3DTENTATIVE"};
    // ListNextItem takes just the list, so the position is kept there: nothing in this loop may
    // walk the same list.
    for (void* p = m.recipients ? ListFirstItem(m.recipients) : nullptr; p; p = ListNextItem(m.recipients)) {
        const auto* r = static_cast<const tResolvedName*>(p);
        std::string name, addr;
        NameAndAddress(*r, &name, &addr);
        if (cancel) {
            if (r->nameType != kCalRecipIndividual) continue;
            snprintf(line, sizeof line, "ATTENDEE;CUTYPE=3DINDIVIDUAL;PARTSTAT=3DNEEDS-ACTION;RSVP=3DFALSE:mailto:%s",
                     addr.c_str());
            (void)sink(line);
            continue;
        }
        if (r->nameType == kCalRecipIndividual) {
            // With participation 0 the attendee is listed without PARTSTAT and RSVP, so no answer
            // is requested.
            const char* stat = f.participation ? kStat[CalRecipStatus(*r)] : "";
            if (!name.empty()) {
                snprintf(line, sizeof line, "ATTENDEE;CUTYPE=3DINDIVIDUAL%s;CN=3D\"%s\":", stat, name.c_str());
                (void)sink(line);
                (void)sink((" mailto:" + addr).c_str());
            } else {
                snprintf(line, sizeof line, "ATTENDEE;CUTYPE=3DINDIVIDUAL%s:mailto:%s", stat, addr.c_str());
                (void)sink(line);
            }
        } else if (r->nameType == kCalRecipResource && r->fullAddress[0]) {
            const char* cutype = VCalResourceCutype(r->flags);
            if (!cutype) continue;
            if (r->userName[0]) {
                snprintf(line, sizeof line, "ATTENDEE;CUTYPE=3D%s;RSVP=3DFALSE;CN=3D\"%s\":", cutype, name.c_str());
                (void)sink(line);
                (void)sink((" mailto:" + addr).c_str());
            } else {
                snprintf(line, sizeof line, "ATTENDEE;CUTYPE=3D%s;RSVP=3DFALSE:mailto:%s", cutype, addr.c_str());
                (void)sink(line);
            }
        }
    }
    (void)sink(("UID:" + UID(m, f)).c_str());
    snprintf(line, sizeof line, "SEQUENCE:%d", sequence);
    (void)sink(line);
    // The trigger is negative, meaning before the start: the default lead gives "-PT3600S", one
    // hour. A cancellation sets no alarm.
    if (!cancel && ((!task && f.alarm == 2) || (task && f.alarm == 1))) {
        (void)sink("BEGIN:VALARM");
        snprintf(line, sizeof line, "TRIGGER:-PT%luS", (unsigned long)f.lead);
        (void)sink(line);
        (void)sink("ACTION:DISPLAY");
        (void)WriteVCalTextProperty(sink, cs, "DESCRIPTION", m.hdr->Subject,
                                    uint32_t(strnlen(m.hdr->Subject, sizeof m.hdr->Subject)));
        (void)sink("END:VALARM");
    }
    snprintf(line, sizeof line, "END:%s", comp);
    (void)sink(line);
    (void)sink("END:VCALENDAR");
    return 0;
}

int32_t WriteVCalReplyLines(const VCalLineSink& sink, const VCalMessage& m, int32_t answerField,
                            const std::function<bool(const char*)>& isOwnerAddress) {
    if (!m.hdr) return 7001;
    int32_t answer = answerField;
    // An answer below 1 counts as not given, and the message's icon decides instead. What is then
    // neither 8 nor 11 is reported as ACCEPTED.
    if (answer < 1) answer = m.hdr->IconID == 23038 ? 8 : m.hdr->IconID == 23051 ? 11 : answer;
    const char* partstat = answer == 8 ? "DECLINED" : answer == 11 ? "TENTATIVE" : "ACCEPTED";
    Framing(sink, m, "Content-Type: text/calendar; method=REPLY; component=VEVENT; charset=utf-8",
            "Content-Transfer-Encoding: 8bit");
    if (!BodyWanted(sink, m)) return 0;
    Header(sink, "REPLY", true);
    (void)sink("BEGIN:VEVENT");
    (void)sink(("DTSTAMP:" + Stamp(ServerLocal(m.hdr->Date), 0, false)).c_str());
    const char* text = m.replySource ? m.replySource : "";
    const char *line = nullptr, *colon = nullptr;
    size_t len = 0;
    // First pass, for the listed standard properties. Lines that cannot be split into name and
    // value are passed over.
    for (const char* p = text; *p; p = NextVCalLine(p)) {
        if (!SplitVCalLine(p, &line, &colon, &len)) continue;
        size_t nameLen = 0;
        while (line + nameLen < colon && line[nameLen] != ';') nameLen++;
        const std::string name(line, nameLen);
        bool listed = false;
        for (const char* r : kReplyProps) listed |= strcasecmp(r, name.c_str()) == 0;
        if (!listed || strcasecmp(name.c_str(), "STATUS") == 0) continue;
        const std::string value(colon + 1, size_t(line + len - colon - 1));
        if (strcasecmp(name.c_str(), "ATTENDEE") == 0) {
            // The prefix is removed in any letter case so that the bare address can be compared,
            // then written back in lower case; the 7 added to the length is that prefix.
            const char* mt = strcasestr(value.c_str(), "mailto:");
            const std::string addr = mt ? std::string(mt + 7) : value;
            // A reply speaks for one user, so the other invitees are dropped. Without the callback
            // no ATTENDEE is written at all.
            if (!isOwnerAddress || !isOwnerAddress(addr.c_str())) continue;
            (void)WriteVCalRawProperty(sink, ("ATTENDEE;PARTSTAT=" + std::string(partstat)).c_str(),
                                       ("mailto:" + addr).c_str(), uint32_t(addr.size() + 7));
            (void)sink("STATUS:CONFIRMED");
            continue;
        }
        CopyLine(sink, name, name, value);
    }
    // Second pass, for the extension properties. Their names are not in kReplyProps, so no line is
    // copied twice. The search continues from the line found, not from p, or it would find the
    // same one again.
    for (const char* p = text; FindNextVCalExtension(p, &line, &colon, &len); p = NextVCalLine(line)) {
        const std::string head(line, size_t(colon - line));
        const std::string value(colon + 1, size_t(line + len - colon - 1));
        CopyLine(sink, head, head, value);
    }
    (void)sink("END:VEVENT");
    (void)sink("END:VCALENDAR");
    return 0;
}

int32_t WriteVCalTextLines(const VCalLineSink& sink, const VCalMessage& m, const char* text) {
    if (!text || !*text) return 0;
    const char *mline = nullptr, *mparams = nullptr, *mcolon = nullptr;
    size_t mlen = 0;
    // The method is needed for the Content-Type header, so a text without one produces nothing and
    // still returns 0.
    if (!FindVCalLine(text, "METHOD", &mline, &mparams, &mcolon, &mlen)) return 0;
    const std::string method(mcolon + 1, size_t(mline + mlen - mcolon - 1));
    // Marks where the copied body begins. It moves on past PRODID and CALSCALE when they are
    // found, so these lines are not repeated by the copy loop below.
    const char* after = NextVCalLine(mline);
    const char *pline = nullptr, *pp = nullptr, *pcolon = nullptr, *cline = nullptr, *cp = nullptr, *ccolon = nullptr;
    size_t plen = 0, clen = 0;
    std::string prodid, calscale;
    if (FindVCalLine(after, "PRODID", &pline, &pp, &pcolon, &plen)) {
        prodid.assign(pcolon + 1, size_t(pline + plen - pcolon - 1));
        after = NextVCalLine(pline);
        if (FindVCalLine(after, "CALSCALE", &cline, &cp, &ccolon, &clen)) {
            calscale.assign(ccolon + 1, size_t(cline + clen - ccolon - 1));
            after = NextVCalLine(cline);
        }
    }
    char line[1200];
    snprintf(line, sizeof line, "Content-Type: text/calendar; method=%s; component=VEVENT; charset=utf-8", method.c_str());
    Framing(sink, m, line, "Content-Transfer-Encoding: 8bit");
    if (!BodyWanted(sink, m)) return 0;
    (void)sink("BEGIN:VCALENDAR");
    (void)sink("VERSION:2.0");
    if (prodid.empty())
        snprintf(line, sizeof line, "PRODID:%s", kVCalProdId);
    else
        snprintf(line, sizeof line, "PRODID:%s", prodid.c_str());
    (void)sink(line);
    if (!calscale.empty()) (void)sink(("CALSCALE:" + calscale).c_str());
    (void)sink(("METHOD:" + method).c_str());
    (void)sink("BEGIN:VEVENT");
    const char *l = nullptr, *c = nullptr;
    size_t len = 0;
    // Everything after the header lines, then the extension lines that stood before them: each
    // extension line once.
    auto emit = [&]() {
        // Works on l, c and len by reference, so it may be called only after a successful split or
        // search has set them.
        const std::string head(l, size_t(c - l));
        const std::string value(c + 1, size_t(l + len - c - 1));
        size_t nameLen = 0;
        while (nameLen < head.size() && head[nameLen] != ';') nameLen++;
        CopyLine(sink, head, head.substr(0, nameLen), value);
    };
    for (const char* p = after; *p; p = NextVCalLine(p)) {
        if (!SplitVCalLine(p, &l, &c, &len)) continue;
        const std::string v(c + 1, size_t(l + len - c - 1));
        size_t nameLen = 0;
        while (l + nameLen < c && l[nameLen] != ';') nameLen++;
        const std::string name(l, nameLen);
        // The outer frame is written here, so the stored one is removed. The value is tested too,
        // which lets inner blocks such as BEGIN:VALARM pass.
        if ((strcasecmp(name.c_str(), "BEGIN") == 0 || strcasecmp(name.c_str(), "END") == 0) &&
            (strcasecmp(v.c_str(), "VCALENDAR") == 0 || strcasecmp(v.c_str(), "VEVENT") == 0))
            continue;
        if (strcasecmp(name.c_str(), "VERSION") == 0) continue;
        emit();
    }
    // Testing l as well as p matters: a search that starts before the mark can land behind it, on
    // a line the loop above has already written.
    for (const char* p = text; p < after && FindNextVCalExtension(p, &l, &c, &len) && l < after; p = NextVCalLine(l))
        emit();
    (void)sink("END:VEVENT");
    (void)sink("END:VCALENDAR");
    return 0;
}

int32_t AddToVCalDDescription(VCalDescription* d, const void* piece, uint32_t length) {
    if (!d) return 0;
    // An empty piece carries no text; it marks that the next piece starts a new run.
    if (!piece || length == 0) {
        d->newRun = true;
        return 0;
    }
    if (d->closed) return 0;
    const auto* p = static_cast<const uint8_t*>(piece);
    if (d->newRun) {
        d->newRun = false;
        // 0xC2 0xA0 is a no-break space in UTF-8. When it is the whole first piece of a run, a
        // plain space is stored instead; inside longer pieces it stays.
        if (length == 2 && p[0] == 0xC2 && p[1] == 0xA0) {
            p = reinterpret_cast<const uint8_t*>(" ");
            length = 1;
        }
    }
    // The handle is created with the first real text, so a description without any keeps a null
    // handle. It stays in d after a failed append.
    if (!d->h) {
        d->h = ZPNewHandle(0);
        if (!d->h) return 1002;
    }
    return ZPAppendToHandle(p, d->h, length) == 0 ? 0 : 1002;
}

std::string VCalRecipientAddress(const tResolvedName& r) {
    char addr[256] = {0}, local[256] = {0};
    // Parsing is tried when the text holds a "<". If that fails or there is none, the stored
    // address is returned unchanged.
    if (strchr(r.fullAddress, '<') && NormalizeAddress(r.fullAddress, addr, sizeof addr, local, sizeof local) == 1)
        return addr;
    return std::string(r.fullAddress, strnlen(r.fullAddress, sizeof r.fullAddress));
}

const char* VCalPartStat(int status) {
    static const char* const kNames[4] = {"NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE"};
    // The mask keeps the index inside the table whatever is passed: 5 is read as 1, ACCEPTED.
    return kNames[status & 3];
}
