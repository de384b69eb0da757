// Values of the configuration loaded from the core server (form, field, index) that the runtime
// itself reads, such as the SMTP log's settings. The configuration loader installs its source at
// run time; until it does, and for a field the source does not hold, every read leaves the
// caller's default in place.
#pragma once

#include <cstddef>
#include <cstdint>

class ZPConfigSource {
public:
    // Set *value or buf (at most size - 1 bytes and a NUL) when the configuration holds the field;
    // leave them as they are otherwise.
    virtual void GetShort(int16_t* value, int form, int field, int index) = 0;
    virtual void GetString(char* buf, size_t size, int form, int field, int index) = 0;

protected:
    ~ZPConfigSource() = default;
};

// Installs the source (null removes it); the source must outlive its installation.
void ZPSetConfigSource(ZPConfigSource* source);

// Reads through the installed source. loader is the loader's own context (unused here).
void GetCfgShort(void* loader, int16_t* value, int form, int field, int index);
void GetCfgString(void* loader, char* buf, size_t size, int form, int field, int index);
