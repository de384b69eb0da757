// Configuration accessors of the loaded configuration (form, field, index), read by the SMTP
// log. This is a stand-in over an in-memory table until the configuration loader exists; the
// loader replaces this file and its .cpp.
#pragma once

#include <cstddef>
#include <cstdint>

void GetCfgShort(void* loader, int16_t* value, int form, int field, int index);
void GetCfgString(void* loader, char* buf, size_t size, int form, int field, int index);

void CfgStandInSetShort(int form, int field, int16_t value);
void CfgStandInSetString(int form, int field, const char* value);
void CfgStandInClear();
