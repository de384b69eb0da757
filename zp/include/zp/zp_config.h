// Values of the configuration loaded from the core server (form, field, index) that the runtime
// itself reads, such as the SMTP log's settings. The runtime cannot see the configuration loader,
// so the loader installs itself here as the source at start-up; until it does, and for a field the
// source does not hold, every read answers false and leaves the caller's default in place. These
// two readers are the program's only definitions of GetCfgShort and GetCfgString.
#pragma once

#include <cstddef>
#include <cstdint>

class CCfgLoader;

class ZPConfigSource {
public:
    // Set *value or buf (at most size - 1 bytes and a NUL) and answer true when the configuration
    // holds the field; leave them as they are and answer false otherwise. loader names the loader
    // asked (null: the program's own).
    virtual bool GetShort(CCfgLoader* loader, int16_t* value, int16_t form, int16_t fieldID, int32_t index) = 0;
    virtual bool GetString(CCfgLoader* loader, char* buf, size_t size, int16_t form, int16_t fieldID,
                           int32_t index) = 0;

protected:
    ~ZPConfigSource() = default;
};

// Installs the source (null removes it); the source must outlive its installation.
void ZPSetConfigSource(ZPConfigSource* source);
ZPConfigSource* ZPGetConfigSource();

// Reads through the installed source: true when the value exists. A string read with size 0
// answers true without writing; a null buffer answers false.
bool GetCfgShort(CCfgLoader* loader, int16_t* value, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgString(CCfgLoader* loader, char* buf, size_t size, int16_t form, int16_t fieldID, int32_t index);
