// The one place where dates, time zones and number texts read the program's resources.
#pragma once

#include <cstdint>
#include <string>

namespace zpdate {

// Item `index` (from 1) of string list `listId` through the resource chain; false when absent.
bool ListString(int16_t listId, int16_t index, std::string* out);
// The data of resource type/id through the resource chain; false when absent.
bool ResourceData(uint32_t type, int16_t id, std::string* out);
// The same from the resources built into the program only.
bool BuiltinResourceData(uint32_t type, int16_t id, std::string* out);
// The text of string resource `id` in UTF-8; false when absent.
bool StringResource(int16_t id, std::string* out);

}  // namespace zpdate
