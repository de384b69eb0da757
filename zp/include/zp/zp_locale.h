// Date and time texts in the user's locale, locale-aware comparison, the system's UTC offset and
// 12-hour times of day. Texts are UTF-8.
//
// The locale comes from LC_ALL, else LANG ("de_DE.UTF-8" is German in Germany; "C", "POSIX" or
// nothing give en_US); ZPSetLocaleName overrides it. Formatting and collation use ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_date.h"

// Date forms.
enum : int { kZPShortDate = 0, kZPLongDate = 1, kZPAbbrevDate = 2 };

// Sets the locale by name ("en_US", "de-DE", "fr_FR.UTF-8"); null or "" returns to LC_ALL/LANG.
void ZPSetLocaleName(const char* name);
// The ICU name of the locale in use ("en_US").
std::string ZPGetLocaleName();
// The user's locale name, "en-US" form, from LC_ALL / LC_MESSAGES / LANG; "en-US" when unknown
// (the name that picks the program's localised resources). Copies at most max characters and
// terminates (out needs max + 1 bytes).
void GetUserLocaleName(char* out, uint32_t max);

// The date (form 0 short with the full year, 1 long, 2 long with every run of one repeated pattern
// letter cut to three: "EEEE, MMMM d, y" becomes "EEE, MMM d, y") in at most size - 1 bytes (255 when
// size is 0) and a NUL. Returns the length.
size_t ZPDateStringN(ZPSeconds s, int form, char* out, size_t size);
void ZPDateString(ZPSeconds s, int form, unsigned char* out);  // counted string, 256 bytes
// The time of day, with seconds when asked.
size_t ZPTimeStringN(ZPSeconds s, bool withSeconds, char* out, size_t size);
void ZPTimeString(ZPSeconds s, bool withSeconds, unsigned char* out);
// The date, two blanks, the time; each piece appended only up to maxLen characters in all.
void ZPDateTimeString(ZPSeconds s, int dateForm, bool withSeconds, unsigned char* out, size_t maxLen);

// The system's current offset of local time east of UTC in seconds, daylight saving included.
int32_t ZPGetUTCOffset();

// Compares two UTF-8 texts the way the locale sorts them, ignoring case, accents, kana type and
// character width: -1, 0 or 1. Called with no texts and zero lengths it frees its cached collators.
int ZPCompareUTF8Text(const char* a, size_t lenA, const char* b, size_t lenB);
int ZPCompareUTF8PStr(const unsigned char* a, const unsigned char* b);

// True when the locale's time format uses a 24-hour clock.
bool ZPUses24HourClock();
// Today's date at hour:minute, as ZPTimeString without seconds.
void ZPTimeTodayText(unsigned char* out, int hour, int minute);
// Reads (seconds == -1) or sets (seconds of the day) a time of day in 12-hour form ("3:05 PM").
// text is a counted string of 256 bytes that may be rewritten. Results: 0 invalid, 1 no text,
// 2 valid and the text rewritten, 3 valid and the text left as it is. threshold: a bare hour below
// it (and not 0) is taken for the afternoon in a 12-hour locale ("3" with 7 is 3 PM).
int ZPParseTime12(unsigned char* text, int* hour, int* minute, bool rewrite, int32_t seconds, int threshold);
