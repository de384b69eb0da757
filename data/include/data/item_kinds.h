// Kinds of object types, container subtypes and list items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"

bool IsContainerType(uint16_t type);
bool IsMessageType(uint16_t type);
bool IsDocumentType(uint16_t type);
bool IsFileType(uint16_t type);
bool IsItemType(uint16_t type);
bool IsBinaryFileType(uint16_t type);
bool IsChatType(uint16_t type);
bool IsListType(uint16_t type, uint8_t subType);
bool IsContainerLikeType(uint16_t type);
bool IsCacheableType(uint16_t type);
bool IsMessageOrListType(uint16_t type);
bool IsCalendarContainer(uint16_t type, uint8_t subType);
// The calendar fields a form of a container of that kind has: 0 none (not a calendar), 1 those
// of a user's own calendar (subtype 21), 3 those of a calendar kept for resources, locations or a
// group (subtypes 22, 23, 28), whose entries are scheduled for others as well.
uint8_t CalendarFieldsMode(uint16_t type, uint8_t subType);
bool IsVoiceGreetingsFolder(uint16_t type, uint8_t subType);
bool IsContentContainer(uint16_t type, uint8_t subType);

bool IsSpecialDocument(const MLItem* item);
bool IsStationery(const MLItem* item);
bool IsCountedItem(const MLItem* item);
// Entries that listings do not show (embedded attachments and the like).
bool IsHiddenMLItem(const MLItem* item);
bool IsContainerView(const MLItem* item, bool allow);
bool IsItemView(const MLItem* item, bool allow);
int GetItemViewKind(const MLItem* item, bool allow);
