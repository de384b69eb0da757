// What the message operations share: the request's validation key checked for a change, a URL
// argument taken out, and the posted form received into the item the operation made current, or
// the browser sent to it.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// True when the site asks no validation key, or the request brought one (marked used then).
bool MessageKeyAccepted(CICHTTP& session);
// The request's URL argument of that name taken out (when there is one).
void RemoveURLArg(CICHTTP& session, const char* name);
// A new reply or forward (the current object) finished: the browser sent to it for anything but
// a POST, else the posted form received into it (and sent).
ZPErr FinishMadeMessage(CICHTTP& session);
// Whether a new item made in a container of that type and subtype, of that form, is a calendar
// entry, and the first values of one (the current object) written: its zone, start, duration and
// reminder, from the request's arguments (taken out), the preferences and the form's resources.
bool NewItemIsCalendarEntry(uint16_t containerType, uint8_t containerSubtype, uint32_t formID);
void WriteCalendarDefaults(CICHTTP& session, uint32_t formID);
