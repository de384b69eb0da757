// Feed items as HTML: the HTML-bearing values of an item (RSS descriptions, the content module's
// "encoded", Atom content and summaries, enclosures), and what makes them safe for a mailbox.
//
// An RSS description is HTML that the XML layer has already unescaped once. It is not unescaped
// again: its character references are brought to UTF-8 characters (a reference to 128-255 is a
// character, never a raw byte), while those that stand for markup characters stay references, so
// that escaped markup in a feed stays text. Plain text (an Atom text construct) is escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class FeedNode;

// The text with its character references decoded to UTF-8, except those for "<", ">", "&",
// '"' and "'" (written as the named references); unknown named references stay as they are and
// a lone "&" becomes "&amp;".
std::string DecodeFeedEntities(std::string_view text);
// Text as HTML, "&", "<", ">" and both quotes escaped, so that it is text in an element and in an
// attribute value alike.
std::string FeedEscapeHTML(std::string_view text);

// The item values, from their elements: an RSS description (its text, else its first CDATA
// section; none when it has neither), the content module's "encoded" (its first CDATA section,
// else its text), and an Atom content or summary by its type ("html" escaped HTML, "xhtml" the
// elements of its div, plain text otherwise).
std::optional<std::string> FeedDescriptionHTML(FeedNode* element);
std::optional<std::string> FeedEncodedHTML(FeedNode* element);
std::string FeedAtomHTML(FeedNode* element, bool content);

// The RFC 1123 text of a feed time (seconds since 1904, UTC).
std::string FormatFeedDate(uint32_t seconds);

// HTML of a feed made safe for a mailbox: only the elements and attributes of an allow-list of
// text markup survive (links, pictures, lists, tables, audio and video), rebuilt from what was
// parsed, so that no script, frame, form, style, event attribute or script URL gets through,
// whatever the input's spelling. Text stays text; elements whose content is code (script, style
// and their kin) go with their content. URLs must be relative or http, https, ftp or mailto.
std::string SanitizeFeedHTML(std::string_view html);
// Whether a URL may stand in a link or a picture: relative, or of an allowed scheme, once its
// character references are decoded and its blanks and control characters dropped.
bool FeedURLAllowed(std::string_view url);
