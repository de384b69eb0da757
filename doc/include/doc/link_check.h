// The one check of a link's or a source's URL in HTML that the program writes from text it was
// given (a message's body, a feed's items): whether a browser following or loading it would run
// script or show a page of the sender's making.
#pragma once

#include <string_view>

// True when url, read as a browser reads an attribute's value (character references such as
// "&#106;" and "&colon;" decoded, the blanks and control characters it skips removed, the
// scheme's case ignored), names a script scheme ("javascript:", "vbscript:", any scheme ending in
// "script") or is a "data:" URL of anything but a picture ("data:text/html", an SVG picture).
bool URLRunsScript(std::string_view url);

// What a link the program writes with a target of another window or tab carries: the page opened
// there gets no hold on the page that opened it, nor its address.
inline constexpr char kNewWindowRel[] = " rel=\"noopener noreferrer\"";
