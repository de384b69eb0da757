// The one place where dates, time zones and number texts read the program's resources.
#pragma once

#include <cstdint>
#include <string>

namespace zpdate {

// Item `index` (from 1) of string list `listId`; false when absent.
bool ListString(int16_t listId, int16_t index, std::string* out);
// The data of resource type/id; false when absent.
bool ResourceData(uint32_t type, int16_t id, std::string* out);
// The text of string resource `id` (type 'STR ', the length byte dropped); false when absent.
bool StringResource(int16_t id, std::string* out);

}  // namespace zpdate
