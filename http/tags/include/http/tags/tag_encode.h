// HTML text of the tags that never ends inside a character or an entity: a text that does not fit
// its room is cut before it is encoded, at the last whole character whose encoding still fits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// text HTML-encoded ("<", ">", "&", the double quote and the apostrophe as entities), at most max
// bytes: the encodings of whole UTF-8 characters only, as many as fit. *cut (when given) tells
// whether some of text was left out.
std::string TagEncodeText(std::string_view text, size_t max, bool* cut = nullptr);

// The same into out (size bytes, always terminated); a cut is logged under what. The bytes written.
size_t TagEncodeCut(char* out, size_t size, std::string_view text, const char* what);

// The longest start of html, at most max bytes, that ends neither inside a UTF-8 character nor
// inside an entity ("&" up to its ";") nor inside a tag ("<" up to its ">").
size_t TagHTMLCutPoint(std::string_view html, size_t max);

// html copied into out (size bytes, always terminated), cut at TagHTMLCutPoint when it does not
// fit; the cut is logged under what. The bytes written.
size_t TagCopyCutHTML(char* out, size_t size, std::string_view html, const char* what);
