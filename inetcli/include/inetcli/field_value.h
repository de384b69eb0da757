// Typed values of form and object fields, the sorted field list that holds them, and the kind
// predicates over object types, container subtypes and list items.
#pragma once

#include <cstddef>
#include <cstdint>


// One value of a field. A value owns its data block (a pointer block); clear it before it goes out
// of scope. Short texts (up to 41 characters) and numbers live in the inline area.
struct FieldValue {
    int16_t type;
    int16_t fieldID;
    int32_t index;
    uint32_t attr114;
    int16_t attr132;
    int16_t attr133;
    uint64_t dataLength;
    uint8_t* data;      // owned, or null when the value is inline
    uint8_t inlineArea[42];
};

constexpr int kFieldInlineText = 41;

void ClearFieldValue(FieldValue* value);
void InitFieldValueAttributes(FieldValue* value);
void MoveFieldValue(FieldValue* dest, FieldValue* source);
FieldValue* CopyFieldValue(FieldValue* dest, const FieldValue* source);
int CompareFieldValueKey(const FieldValue* value, int16_t fieldID, int32_t index);
int32_t GetFieldValueNumber(const FieldValue* value, bool parseText);
const uint8_t* GetFieldValueData(const FieldValue* value, uint64_t* length);
uint64_t GetFieldValueLength(const FieldValue* value);
uint64_t GetFieldValueSize(const FieldValue* value);
const uint8_t* GetFieldValueHandle(const FieldValue* value, uint64_t* length);
const uint8_t* GetFieldValueBytes(const FieldValue* value);
bool SetFieldValueString(FieldValue* value, const void* text, uint64_t length, int16_t fieldID, int32_t index);
bool SetFieldValuePString(FieldValue* value, const uint8_t* pstring, int16_t fieldID, int32_t index);
bool SetFieldValueCString(FieldValue* value, const char* text, int16_t fieldID, int32_t index);
void SetFieldValueLong(FieldValue* value, int32_t number, int16_t fieldID, int32_t index);
void SetFieldValueShort(FieldValue* value, int16_t number, int16_t fieldID, int32_t index);
bool SetFieldValueData(FieldValue* value, const void* bytes, uint64_t length, int16_t type, int16_t fieldID,
                       int32_t index);
bool SetFieldValueTyped(FieldValue* value, const void* bytes, uint64_t length, int16_t type, int16_t fieldID,
                        int32_t index);
// Decimal number with an optional leading '-'; stops at the first other character; wraps on
// overflow. 0 for an empty or absent text.
int32_t ParseDecimalText(const void* text, uint64_t length);

// The values of a form, sorted by (field id, index), each key once.
struct FieldList {
    FieldValue* items;
    int32_t count;
    int32_t capacity;
    int32_t cursor;
};

void InitFieldList(FieldList* list, int32_t capacity);
void FreeFieldList(FieldList* list);
void ClearFieldList(FieldList* list);
void CopyFieldList(FieldList* dest, const FieldList* source);
void TakeFieldList(FieldList* dest, FieldList* source);
bool AddFieldValue(FieldList* list, const FieldValue* value);
bool MoveFieldValueIn(FieldList* list, FieldValue* value);
bool PlaceFieldValue(FieldList* list, FieldValue* value);
FieldValue* FindFieldValue(const FieldList* list, int16_t fieldID, int32_t index);
int32_t IndexOfFieldValue(const FieldList* list, int16_t fieldID, int32_t index);
int32_t FindFieldPosition(const FieldList* list, int16_t fieldID, int32_t index);
FieldValue* GetFieldAt(const FieldList* list, int32_t position);
int32_t GetFieldCount(const FieldList* list);
int32_t CountFieldIndexes(const FieldList* list, int16_t fieldID);
int32_t CountFieldIdRange(const FieldList* list, int16_t firstID, int16_t lastID);
int32_t CountFieldRange(const FieldList* list, int16_t id1, int32_t index1, int16_t id2, int32_t index2);
int32_t NextFieldIndex(const FieldList* list, int16_t fieldID);
FieldValue* FirstFieldValue(FieldList* list);
FieldValue* NextFieldValue(FieldList* list);
FieldValue* PeekFirstFieldValue(const FieldList* list);
void RemoveFieldValue(FieldList* list, int16_t fieldID, int32_t index, bool renumber);
void RemoveFieldValue(FieldList* list, int16_t fieldID, int32_t index);
void RemoveFirstFieldValue(FieldList* list);

// ---- object types and list items ----------------------------------------------------------------
bool IsSimpleSortFlags(uint16_t flags);
