// The simpler data forms of styled text: plain text in a code page, the URL list and the link
// name, and the length check of compact style data.
#pragma once

#include <cstdint>
#include <vector>

class tStyledDoc;

// Plain text (kinds 5, 6 and 39) into an emptied document: the text converted to UTF-8 (cp 20000
// means UTF-16 for kind 6, UTF-8 for kind 39, the resource page for kind 5), one text style and
// one run over it. True when the text is not empty.
bool ReadPlainText(tStyledDoc* doc, const uint8_t* data, uint64_t len, int32_t kind, uint16_t cp);
// The text in code page cp: table and closing-cell runs give line ends in place of their texts,
// list paragraphs get their bullet and a TAB at each line. True when bytes were produced.
bool WritePlainText(const tStyledDoc* doc, std::vector<uint8_t>* out, uint16_t cp);
// As WritePlainText, with a LF after every CR.
bool WritePlainTextCRLF(const tStyledDoc* doc, std::vector<uint8_t>* out, uint16_t cp);
// NUL-ended URLs (the last may lack its NUL) into an emptied document: a link run and its text
// per URL, between single spaces.
bool ReadUrlList(tStyledDoc* doc, const uint8_t* data, uint64_t len, uint16_t cp);
// The URL of a one-link document (without NUL); of a one-marker document with a base URL, the base
// URL, "#" and the name; of any document with a base URL, that URL with its NUL.
bool WriteUrlList(const tStyledDoc* doc, std::vector<uint8_t>* out);
// Makes the document one link to its current URL named by the data (the default link text when the
// name is empty). False, the document unchanged, when the document has no URL.
bool ReadLinkName(tStyledDoc* doc, const uint8_t* data, uint64_t len, uint16_t cp);
// The title of a one-link document with its NUL.
bool WriteLinkName(const tStyledDoc* doc, std::vector<uint8_t>* out);
// The byte length of compact style data, -1 when its first byte is not 0, it has 256 styles or
// more, 65535 runs or more, or a part runs past len.
int64_t CheckStyleData(const uint8_t* data, uint64_t len);
