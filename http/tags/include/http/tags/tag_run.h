// The tag run time of page and form templates: the dispatch of a tag record to the code of its
// tag, the readers of a tag's arguments, and the buffers that every tag of a connection shares.
//
// A tag's text is written into the connection's result buffer (2,047 characters at most); texts
// that do not fit are cut at a character boundary and the cut is logged. Argument items are read
// as the compiler writes them: kind 1 a word (quotes already removed), kind 2 an assignment
// "name=value" as written, kind 3 a nested compiled template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/template/compiled_template.h"

class CICHTTP;
struct MLItem;

// The buffers of one connection's tags (made on the first tag, kept for the connection's life).
constexpr size_t kTagResultSize = 2048;
constexpr size_t kTagScratchSize = 4096;
constexpr size_t kTagURLSize = 1024;
struct HTTPTagState;
char* TagResult(CICHTTP& session);
char* TagScratch(CICHTTP& session);
char* TagURLScratch(CICHTTP& session);

// The text of one tag record for the current item (null: nothing). Installed as the page run's
// tag runner by HTTPInstallTags.
const char* HTTPRunTag(CICHTTP& session, const TemplateRecord& record, int32_t* argumentCursor, uint8_t trusted,
                   MLItem* item);
void HTTPInstallTags();

// Argument readers: the next item at or after *cursor of the kinds each wants, after expansion
// (back-quoted expressions, then "$" references), or null when none is left; *cursor moves past
// the item taken (to the item count when none is left). A negative cursor starts at the first.
// GetTagWord wants words; GetTagArg words and assignments (*assignment, when given, says which);
// GetTagBlock nested templates (not expanded).
const char* GetTagWord(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* GetTagArg(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, int* assignment);
std::string_view GetTagBlock(const TemplateRecord& record, int32_t* cursor);

// text after the expansion the argument readers apply (back-quoted expressions, then "$"
// references); the result stays valid until the next expansion of the connection.
const char* TagExpandText(CICHTTP& session, const char* text);

// Whether text holds a back quote that no backslash escapes.
bool StrChrUnescapedBackquote(const char* text);

// Copies length bytes of text into out (size bytes, always terminated), cut at a UTF-8 character
// boundary when it does not fit (the cut logged under what). Returns the bytes written.
size_t TagCopyCut(char* out, size_t size, const char* text, size_t length, const char* what);

// Item-data kinds by keyword: the kind of the first entry of the keyword table whose name is a
// case-insensitive prefix of keyword; false when none is. *nameLength (when given) is the length
// of the entry's name.
bool LookupItemDataKind(const char* keyword, int32_t* kind, size_t* nameLength = nullptr);

// The text of one datum (kind) of an item, in the form format names (null: the plain form), in
// the result buffer; null for a null item.
const char* GetMLItemData(CICHTTP& session, const MLItem* item, int32_t kind, const char* format);

// ITEM / LIST-ITEM / ATTACHMENT and LIST-COUNT / ATTACHMENT-COUNT.
const char* RunItemTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
const char* RunListCountTag(CICHTTP& session);
// SCHEMA: NCOLS, ISDEFAULT, or COLUMN[<field id or item-data keyword>].<attribute> and
// NTHCOL[<position>].<attribute> of the schema of the object the page shows (one made for the
// kind of its item when it has none).
const char* RunSchemaTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);

// LAYOUT: one setting of the stored layout of the container the page shows (panes, split,
// explorer options, a pane's columns, sort, font, colour and background). BACKGROUND-PICTURE: the
// page's or a pane's background picture as a URL, an HTML attribute or a CSS declaration.
const char* RunLayoutTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
const char* RunBackgroundPictureTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
// RESOURCE: whether a resource of the session's resource set exists and where, its id, type and
// size, or a list of resources by family, counted or taken by index.
const char* RunResourceTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
// Whether an icon id belongs to the families of filter (1 the program's own icons, 2 the
// Thornmere icons, 3 both).
bool IconFilterMatches(int32_t id, uint32_t filter);
// The connection's icon list (icons) or form list, kept for the connection's life; *built says
// whether it was filled already.
struct HTTPResourceEntry;
std::vector<HTTPResourceEntry>* TagResourceList(CICHTTP& session, bool icons, bool** built);

// Object URLs. Forms: 0 relative (the item's own path element), 1 from the site root below the
// login prefix, 2 absolute path of the open container's URL plus the element, 3 with the site's
// scheme and host. The element is the item's name percent-encoded as UTF-8 ('/' and '?' and '%'
// included), a container's with a final "/". The result goes into out (size bytes); false (and
// an empty text) when it does not fit: a URL is never written cut.
bool MakeObjectURL(CICHTTP& session, const MLItem* item, int form, bool base, char* out, size_t size);

// The icon of an item: the file name of one of the project's own icons for its kind, under
// "/__Icons/", as a URL (format "URL"), or an <img> element (any other format).
const char* ItemIconName(const MLItem* item);
