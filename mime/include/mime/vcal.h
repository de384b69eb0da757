// Calendar and contact text: iCalendar and vCard content lines written into growing text handles
// (escaped and folded), the property filters of CalDAV and CardDAV requests, the scanners of the
// stored calendar text that a calendar item keeps (content lines separated by the byte 0x01 and
// ended by a NUL), the recipient and exclusion lists of the calendar writers, the date, duration and
// recurrence texts, VTIMEZONE blocks from the runtime's zone rules, and the writers that turn a
// calendar item into a VCALENDAR object and a contact into a vCard.
//
// Times are 32-bit server-local seconds since 1904 unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "data/ml_item.h"
#include "doc/docbuf.h"
#include "mime/calform.h"
#include "mime/inet_msg.h"
#include "zp/zp_list.h"
#include "zp/zp_mem.h"
#include "zp/zp_version.h"

// ---- content lines into a text handle --------------------------------------------------------

// One content line: name, ";" and the params when given (a leading ";" of the params is kept, not
// doubled), ":", then the value escaped (";" "," "\" get a backslash, CR, LF and CR LF become "\n",
// a NUL ends the value) and folded so that no physical line exceeds 77 bytes plus one escape pair;
// continuation lines start with one space. length 0 means the value up to its first NUL. False
// without writing anything for a null or empty name; false when an append failed.
bool AddVCalProperty(ZPHandle h, const char* name, const char* value, const char* params, uint32_t length);
// AddVCalProperty with the bytes of a length-prefixed value.
bool AddVCalPStrProperty(ZPHandle h, const char* name, const uint8_t* value, const char* params);
// "name:value" CR LF with the formatted value (at most 1023 characters), neither escaped nor folded.
// With a filter that lacks "VCALENDAR.name" nothing is written and the result is true.
bool AddVCalFormattedProperty(ZPHandle h, CListBase* filter, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The line and CR LF as they are; false for a null or empty line.
bool AddVCalRawLine(ZPHandle h, const char* line);
// One line of stored calendar text: creates the handle when *h is 0; a 0x01 separator goes before
// every line but the first; name, params (the caller supplies their leading ";"), ":" and value,
// unescaped. The new handle stays in *h even when a later append fails.
bool AddVCalLine(ZPHandle* h, const char* name, const char* value, const char* params);

// ---- property filters ------------------------------------------------------------------------
// A filter is a CList of NUL-terminated names ("VCALENDAR.VEVENT", "VCALENDAR.VEVENT.UID", ...),
// compared without case. Each test resets the cursor and walks the whole list.
bool HasVCalComponent(CListBase* filter, const char* component);
bool HasVCalProperty(CListBase* filter, const char* component, const char* property);
bool HasVCalPath(CListBase* filter, const char* path, const char* name);
// Builds a filter entry (a ZPNewPtr copy of the text); false when out of memory.
bool AddFilterName(CList* filter, const char* name);

// ---- stored calendar text --------------------------------------------------------------------
// A line ends at 0x01 or at the NUL; *length excludes the separator.
bool SplitVCalLine(const char* text, const char** line, const char** colon, size_t* length);
bool FindNextVCalExtension(const char* text, const char** line, const char** colon, size_t* length);
bool FindVCalLine(const char* text, const char* name, const char** line, const char** params, const char** colon,
                  size_t* length);
// The start of the line after the one at text (the NUL when none follows).
const char* NextVCalLine(const char* text);

// The stored calendar text of form field 1160 is read by ReadCalFormDataText (mime/calform.h).

// ---- recipient and exclusion lists -----------------------------------------------------------
enum : int32_t { kCalRecipIndividual = 1, kCalRecipResource = 2, kCalRecipOwner = 5 };
enum : uint16_t {
    kCalRecipInternet = 0x0002,
    kCalRecipFromText = 0x0020,
    kCalRecipResourceFlag = 0x0080,
    kCalRecipGroupFlag = 0x0100,
    kCalRecipRoomFlag = 0x0200,
};
// Participation status in bits 12-13 of the flags: 0 needs action, 1 accepted, 2 declined, 3 tentative.
inline int CalRecipStatus(const tResolvedName& r) { return (r.flags >> 12) & 3; }

// Owns heap copies of recipient records (nameType holds the kind).
class CRecipientList final : public CList {
public:
    CRecipientList() = default;
    ~CRecipientList();
    bool AddRecipient(const tResolvedName& record);
    // Frees the record at the cursor and unlinks it; the cursor moves to the node before it, so that
    // ListNextItem continues with the record after the removed one. Returns 0.
    int32_t RemoveCurrent();
};
void DeleteRecipientList(CRecipientList** list);
void* ListFirstItem(CListBase* list);
void* ListNextItem(CListBase* list);

struct ExclusionPair {
    uint32_t objectID;  // MessageID (low word) of the series
    uint32_t value;     // the excluded occurrence's start
};
void ClearExclusionPair(ExclusionPair* pair);

class CExclusionList final : public CListBase {
public:
    CExclusionList() = default;
    ~CExclusionList();
    bool Add(uint32_t objectID, uint32_t value);
    ExclusionPair* First();
    void DisposeItem(void* item) override;
};

// A document buffer that appends whole lines to a text handle (not owned) and drops bare writes.
class CHandleDocBuf : public CDocBuf {
public:
    explicit CHandleDocBuf(ZPHandle h = 0) : h_(h) {}
    DocStatus IDocBuf() override { return 0; }
    int32_t Detach() {
        h_ = 0;
        return 0;
    }
    DocStatus Write(const void* data, uint64_t len) override;
    DocStatus WriteLine(const void* text, uint64_t len) override;
    ZPHandle Handle() const { return h_; }

private:
    ZPHandle h_;
};

// ---- small formatters ------------------------------------------------------------------------

// The product identifier the server writes into the calendars and cards it makes.
inline constexpr char kVCalProdId[] = "-//Kestrove Corp.//Rivorovovu Server v" ZR_VERSION_TEXT "//EN";
// A task's STATUS value for its state (0-4; other states count as 0, NEEDS-ACTION).
const char* VCalTaskStatus(uint32_t state);
// The CUTYPE of a resource recipient from its flags; null when none of the kinds is set.
const char* VCalResourceCutype(uint32_t flags);
// The bare Internet address of a recipient record (cleaned when it holds "<").
std::string VCalRecipientAddress(const tResolvedName& r);
// The participation status names of a recipient's status bits (CalRecipStatus).
const char* VCalPartStat(int status);
// A display name as a quoted parameter value: without double quotes and line breaks.
std::string VCalQuotableName(std::string_view name);
// The text of field id: a counted text (kind 0) or a NUL-ended one; empty when absent.
std::string MLItemFieldText(const MLItem* m, uint16_t id);

// Copies at most min(size - 1, length) bytes of text into out without cutting a multi-byte
// character of the code page (UTF-8 65001, or the double-byte pages 932, 936, 949, 950), and ends
// out with a NUL. Returns the bytes copied.
size_t CopyCharsN(char* out, const char* text, size_t length, size_t size, uint16_t codePage);

// The start's week of the month and weekday ("2TU", "-1FR" in the last seven days), taken after
// converting the time from the server's zone to UTC.
// zone: the zone whose calendar date counts (the zone the start is written in).
char* FormatByDayPosition(uint32_t time, char* buffer, size_t size, uint32_t zone = 0x0ACE0000);
// YYYYMMDDTHHMMSS of the time in zone (local) or YYYYMMDDTHHMMSSZ in UTC. Returns the length.
size_t FormatVCalDateTime(uint32_t time, uint32_t zone, bool local, char* buffer, size_t size);
// "P2W", "P8D", "PT1H30M0S", "P1DT0H0M1S"; a zero duration is "PT0S".
void FormatVCalDuration(uint32_t seconds, char* buffer, size_t size);
// The zone's name as the TZID of VTIMEZONE blocks; false (empty buffer) for fixed offsets and
// unknown zones.
bool GetTZRuleName(uint32_t zone, char* buffer, size_t size);

// The repeat pattern of a calendar item as an RRULE line.
struct VCalRepeat {
    int32_t kind = 0;      // field 1007, 0..16
    int32_t interval = 1;  // field 1158 (0 counts as 1)
    int32_t dayFlags = 0;  // field 1159
    uint32_t start = 0;    // field 1001
    uint32_t until = 0;    // field 1004, 0 = open
    uint32_t zone = 0x0ACE0000;  // the zone DTSTART is written in: weekdays, days and UNTIL follow its dates
};
// "RRULE:FREQ=..." into buffer (quoted: every "=" written as "=3D" for a quoted-printable part).
// The rule gives the calendar's own occurrences: month days past the 28th fall back to the
// month's last day, custom weeks start on Sunday, yearly weekday rules stay in the start's month.
// UNTIL, the until's day at the start's time of day in r.zone (minute and hour series: the until
// itself), is added only when it lies after the start, in UTC. False (empty buffer) when the kind has no rule: 0, out of range,
// or the custom daily kind with day flags other than 0, 1 and 2.
bool FormatVCalRRule(const VCalRepeat& r, bool quoted, char* buffer, size_t size);

// "mg.%08lx%08lx%08lx%08lx.%lx@%s": the one identifier builder of invitations and VCALENDAR text.
// An item of a series (seriesID not 0) takes the series id in place of the MessageID low word,
// the ThreadID low word and the item id, so the series and its exceptions share one UID wherever
// it is written.
void BuildVCalUID(char* buffer, size_t size, uint32_t messageHigh, uint32_t messageLow, uint32_t threadHigh,
                  uint32_t threadLow, uint32_t seriesID, uint32_t itemID, const char* domain);

// A VTIMEZONE block for zone around the reference time (0 = now), into a text handle. False and
// nothing written for unknown zones, fixed offsets and zones without transitions.
bool AddVCalTimezone(ZPHandle h, uint32_t zone, const char* tzid, uint32_t reference);
// The same block as lines for a quoted-printable mail part ("=" as "=3D" in the RRULE texts).
using VCalLineSink = std::function<int32_t(const char* line)>;
bool WriteVCalTimezoneLines(const VCalLineSink& sink, uint32_t zone, const char* tzid, uint32_t reference);

// ---- mail-part content lines (quoted-printable calendar and vCard parts) ----------------------
// A property whose value is message text in codePage: converted to UTF-8, ";" "," "\" escaped,
// line breaks as "\n", bytes outside 0x20..0x7F as "=XX", folded after 70 characters.
int32_t WriteVCalTextProperty(const VCalLineSink& sink, uint16_t codePage, const char* name, const char* text,
                              uint32_t length);
// Several values joined by ";" (null texts count as empty); a trailing ";" is dropped.
struct VCardValue {
    uint32_t length;
    const char* text;
};
int32_t WriteVCardProperty(const VCalLineSink& sink, uint16_t codePage, const char* name, int32_t count,
                           const VCardValue* values);
// A value already in the output character set: only ";" and "," (unless after a backslash) and
// line breaks escaped, folding after 70 characters (names after 75).
int32_t WriteVCalRawProperty(const VCalLineSink& sink, const char* name, const char* value, uint32_t length);

// The DESCRIPTION text of an invitation, collected from the body text as it is written.
struct VCalDescription {
    ZPHandle h = 0;        // created with the first piece; the owner disposes of it
    bool newRun = true;    // the next piece starts a run
    bool closed = false;   // pieces are no longer taken
    ~VCalDescription() { ZPDisposeHandle(h); }
};
// Appends a piece (a null piece or length 0 starts a new run; nothing once closed). A run that
// begins with the UTF-8 no-break space C2 A0 as a piece of its own stores one space. 0, or 1002
// when the handle cannot be made or grown.
int32_t AddToVCalDDescription(VCalDescription* d, const void* piece, uint32_t length);

// ---- the text/calendar part of a calendar message -------------------------------------------

// What the part writers read of the message being encoded.
struct VCalMessage {
    const tInetMsgHeader* hdr = nullptr;       // FormID 161 event, else task; Date is UTC
    const uint8_t* formData = nullptr;         // the message's form field records
    uint64_t formDataLength = 0;
    bool swap = false;                         // the records' byte order (the encoder's field walker)
    CRecipientList* recipients = nullptr;      // the invitation's recipients
    const char* description = nullptr;         // the collected DESCRIPTION text (UTF-8)
    size_t descriptionLength = 0;
    const char* ownText = nullptr;             // the organiser's stored calendar text
    const char* replySource = nullptr;         // the request a reply answers (stored calendar text)
    int32_t calMode = 0;                       // cancellation: non-zero; 2 cancels the meeting itself
    const char* domain = "";                   // generated identifiers
    uint16_t outParts = 0x3F;                  // the encoder's output-part switches
    bool mime = true;                          // MIME mode
    const char* boundary = nullptr;            // the boundary line of the part, if any
};
// The invitation (METHOD PUBLISH without recipients, else REQUEST) or, with cancel, the
// cancellation. *sequenceOut receives the SEQUENCE written. 0, or 7001 without a header.
int32_t WriteVCalRequestLines(const VCalLineSink& sink, const VCalMessage& m, bool cancel, int32_t* sequenceOut);
// The answer of an invited user (field 1163, or -1 when absent) to m.replySource; the only
// ATTENDEE kept is the one that isOwnerAddress accepts.
int32_t WriteVCalReplyLines(const VCalLineSink& sink, const VCalMessage& m, int32_t answerField,
                            const std::function<bool(const char*)>& isOwnerAddress);
// A kept calendar text sent with its own METHOD; nothing for an empty text or one without METHOD.
int32_t WriteVCalTextLines(const VCalLineSink& sink, const VCalMessage& m, const char* text);

// ---- calendar items --------------------------------------------------------------------------

// What the VCALENDAR writer needs besides the item: the site's domain for generated UIDs and the
// item's date (DTSTAMP).
struct VCalItemContext {
    const char* domain = "";
    uint32_t itemDate = 0;
};
// One calendar item (item: list row with its ids; fields: its form fields, or null to read them
// from the item) as a VCALENDAR object appended to h. True when written, or when the filter excludes
// the component (nothing written); false when an append failed.
bool CalendarObjToVCalendar(ZPHandle h, const MLItem* item, const MLItem* fields, CRecipientList* recipients,
                            CListBase* filter, ZPHandle description, uint32_t descriptionLength,
                            CExclusionList* exclusions, const VCalItemContext& context);
// Adds one participant row (object types 4 user, 5 conference, 34 owner; others skipped with true)
// to *list, creating the list when null. False when the list cannot be made, a directory name does
// not resolve, or memory runs out.
bool AddCalendarRecipient(CRecipientList** list, const MLItem* participant);

// ---- contacts --------------------------------------------------------------------------------
struct VCardContext {
    const char* domain = "";
    uint32_t itemDate = 0;
    uint32_t serverZone = 0;
};
// A contact (form fields in fields, or null to use the list item's own fields) or a group as a vCard
// appended to h. addresses: records of kind 1 (work) or 2 (home) with the address in fullAddress.
// filter: property names (an empty or null list allows all). kind 3 forces 3.0, 4 the 4.0 forms.
bool ContactObjToVCard(ZPHandle h, const MLItem* fields, const MLItem* item, CRecipientList* addresses,
                       CListBase* filter, int32_t kind, const VCardContext& context);
// True when the list is null or empty, or holds name (without case).
bool FilterHasName(CListBase* list, const char* name);
// "NAME[;params]:value" CR LF, unescaped and unfolded (value at most 1023 characters); true without
// writing when the filter excludes the name; false for a null format or a failed append.
bool AddVCardFormattedProperty(ZPHandle h, CListBase* filter, const char* name, const char* params,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));
// "NAME:" and every component followed by ";" (the last too): line breaks as "\n", ";" "," "\"
// escaped, other control bytes as "\x" and two hex digits. No folding.
bool AddVCardStructuredProperty(ZPHandle h, const char* name, int32_t count, const VCardValue* values);
// The vCard of a mail part (quoted-printable): BEGIN to the last contact property, as lines.
int32_t WriteMailVCard(const VCalLineSink& sink, const MLItem* fields, const char* fileName, int32_t formID,
                       uint32_t itemDate, uint32_t serverZone);
// One address line of the mail vCard: MEMBER for groups, EMAIL for contacts.
int32_t WriteMailVCardEmail(const VCalLineSink& sink, const char* type, const char* address, int32_t formID);
