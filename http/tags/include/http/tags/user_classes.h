// User classes of directory entries: their names and the tests the tags make on them.
#pragma once

#include <cstdint>

// The name of a class (0 to 23), "" for any other.
const char* UserClassName(int32_t userClass);
// The class a name gives (any case), -1 for none.
int32_t UserClassByName(const char* name);
// Entries whose client id serves as an address.
bool IsCIDUserClass(int32_t userClass);
// Entries that can receive mail.
bool IsMailableUserClass(int32_t userClass);
// Entries of this server's own directory.
bool IsLocalUserClass(int32_t userClass);
