// Calendar and contact resources stored by CalDAV and CardDAV clients: the kind of item a parsed
// iCalendar or vCard body makes, and the mappings that fill the item's fields from the body.
//
// Both mappings write the current object of the session (the item, created or opened by the PUT)
// through the session's DAV store (dav_store.h) and end by closing it; they read the body from the
// parser of the session's DAV state (HTTPDAVState::calendarParser or cardParser).
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
class CVCardParser;
struct MLItem;

// Forms and icons of the items the resources make.
enum : uint16_t {
    kDAVEventForm = 161,
    kDAVTaskForm = 163,
    kDAVContactForm = 105,
    kDAVContactGroupForm = 106,
    kDAVEventIcon = 23034,
    kDAVTaskIcon = 23035,
    kDAVContactIcon = 23023,
    kDAVContactGroupIcon = 23013,
};

// Status of a calendar that carries a METHOD (a scheduling message, not a resource).
constexpr ZPErr kDAVCalendarHasMethod = -2;

// The item a calendar body makes: an event (161) when its VEVENT has a DTSTAMP or UID, else a task
// (163) when its VTODO has one; 0 (no icon) for a body with neither.
void GetCalendarFormID(uint16_t* form, uint16_t* icon, CVCardParser& parser);
// The item a vCard makes: a contact group (106) when KIND is "group" (any case), else a contact.
void GetContactFormID(uint16_t* form, uint16_t* icon, CVCardParser& parser);
// The group path of the component a calendar body maps into its item (the VEVENT or VTODO that
// GetCalendarFormID chose, as the body spells it); null when there is none.
const char* DAVCalendarComponent(CVCardParser& parser, uint16_t form);
// True when the calendar carries a METHOD.
bool DAVCalendarHasMethod(CVCardParser& parser);

// The event or task of the session's calendar parser into the current object: its form fields,
// list information, recipients, attachments, body text and the properties without a field
// (kept compressed in field 1160); then the object is closed. item is the item's entry (its form,
// icon, date and message id are set from the body and sent); newItem false for an item that the
// body replaces (its old fields, recipients and body are cleared first); resourceName the PUT's
// resource name. 0, -1 without an item, kDAVCalendarHasMethod, 1002 without memory, or the status
// of the last core-server step.
ZPErr PopulateCalendarObject(CICHTTP& s, MLItem* item, bool newItem, const char* resourceName);
// The contact or group of the session's vCard parser into the current object: names, addresses,
// telephones, e-mail addresses as recipients, categories, notes, birthday and photo; then the
// object is closed. -1 without an item, 1002 without a vCard parser, else the status of the last
// idle step.
ZPErr PopulateContactObject(CICHTTP& s, MLItem* item, bool newItem, const char* resourceName);
