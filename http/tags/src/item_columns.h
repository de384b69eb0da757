// Columns of the item data provider kept apart from item_data.cpp: the state, id, type and date
// columns, and the date rendering they share with it.
#pragma once

#include <cstdint>

class CICHTTP;
struct MLItem;

// The text of column kind of item for format (null: none) in the tag result; false when kind is
// not one of these columns.
bool GetStateColumn(CICHTTP& session, const MLItem* item, int32_t kind, const char* format, const char** text);
bool GetTypeColumn(CICHTTP& session, const MLItem* item, int32_t kind, const char* format, const char** text);

// The columns that no fixed column names: the field of the kind's id as the listing's schema
// describes it, else by its data type.
const char* GetSchemaColumn(CICHTTP& session, const MLItem* item, int32_t kind, const char* format);

// Fields with a rendering of their own (file codes, rights, time zones, dates, colours, the
// attachment summary, member lists, greeting state); false for any other kind.
bool GetSpecialField(CICHTTP& session, const MLItem* item, int32_t kind, const char* format, const char** text);

// Name (7) and Subject (8; title: the caller asked for the Title).
const char* NameColumn(CICHTTP& session, const MLItem* item, const char* format);
const char* SubjectColumn(CICHTTP& session, const MLItem* item, const char* format, bool title);

// A date column's value in the tag result: "0" for 0 when zeroIsZero, else formatted for the
// user's zone with the pattern format names (none: the session's date format).
const char* RenderItemDate(CICHTTP& session, uint32_t date, const char* format, bool zeroIsZero);

// Icon (5), Location (4), Charset (19: a constant text, not the result buffer) and UID (20).
const char* IconColumn(CICHTTP& session, const MLItem* item, const char* format);
const char* LocationColumn(CICHTTP& session, const MLItem* item, const char* format);
const char* CharsetColumn(CICHTTP& session, const MLItem* item, const char* format);
const char* UIDColumn(CICHTTP& session, const MLItem* item, const char* format);
// The project's own icon of an item: an <img> element (no format), its picture's URL ("URL") or
// its name ("NAME"), in the result.
const char* OwnIconText(CICHTTP& session, const MLItem* item, const char* format);
