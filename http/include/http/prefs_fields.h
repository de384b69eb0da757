// Preference fields of a web request: the user's own preferences over those of the site the
// request was matched to, and the site's over the server's defaults. The sessions' members are in
// http/http_session.h (CICHTTP::GetPrefsField, CountPrefsField, FindSitePrefs).
#pragma once

#include <cstdint>

#include "inetcli/field_value.h"

class CICHTTP;

// How the configuration hands over a site's preferences record: the record of the site that serves
// host in language (empty: the site's default) or, for a site without preferences of its own, the
// server's default preferences (form 49), copied into *out (which the caller frees) with its code
// page; false when there is neither. Installed from above; without a source no site has
// preferences.
typedef bool (*tHTTPSitePrefsRecordSource)(const char* host, const char* language, FieldList* out,
                                           uint16_t* codePage);
void HTTPSetSitePrefsRecordSource(tHTTPSitePrefsRecordSource source);

// True for the field ids that are taken from the user's preferences before the site's: below
// 5599, 6000 to 6999 and above 7500.
bool PrefsFieldUserFirst(int16_t fieldID);

// A field of the session's site preferences (CICHTTP::FindSitePrefs); null without a record or
// field. *codePage (may be null) gets the record's code page. Valid while the session keeps the
// record (until its site or language changes).
const FieldValue* GetSitePrefsField(CICHTTP& session, int16_t fieldID, int32_t index, uint16_t* codePage);

// The fields of a listing's sort, relative to its base field (13000 or 13100).
enum : int16_t {
    kSortFieldColumns = 0,       // the column definitions (byte string)
    kSortFieldPrimary = 65,      // 0-based, top bit descending, 0x7FFFFFFF none
    kSortFieldSecondary = 75,    // 0-based, -1 none
    kSortFieldFlags = 84,        // bit 0x2: the secondary sort is descending
};
// SetListSortOrder's flag bits: where the sort is kept, and the three ways to clear it.
enum : uint32_t {
    kSortStoreMask = 0x0F, kSortStoreNowhere = 0, kSortStoreHere = 1, kSortStoreServer = 2,
    kSortClear = 0x10, kSortClearUnsorted = 0x20, kSortClearUnsortedAscending = 0x40,
};
