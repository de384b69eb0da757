// Property streams: compact, typed, big-endian lists of (id, type, value) entries in one memory
// handle, read from resources and from core-server data.
#pragma once

#include "zp/zp_file.h"
#include "zp/zp_codepage.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

#include <cstdint>
#include <vector>

// Reserved property ids.
enum : int32_t {
    kPropCodePage = 38,
    kPropChecksum = 249,
    kPropClassID = 250,
    kPropListBegin = 251,
    kPropListEnd = 252,
    kPropVersion = 253,
    kPropEnd = 255,
};

// Callback of ParseProps: id, the value in host form, its size, the stored type (0 in untyped
// streams) and the user data. Returning 1 stops the walk.
typedef int (*ZPPropProc)(int32_t id, const void* value, int32_t size, uint8_t type, void* userData);

class CPropertyStream : public CRoot {
public:
    CPropertyStream();
    ~CPropertyStream() override;

    // Replaces the contents by a copy of the handle's data and takes the code page from the
    // first id-38 entry. -1 when the handle cannot be locked.
    ZPErr LoadHandle(ZPHandle h);
    // Walks the entries: 0, -1 without data, 4802 when memory runs out, 4118 when an entry's
    // length does not fit the stream (the walk stops there).
    ZPErr ParseProps(ZPPropProc proc, void* userData);

    // Writers (used to build streams; texts are stored in the stream's code page).
    ZPErr PutShort(int32_t id, int16_t value);
    ZPErr PutLong(int32_t id, int32_t value);  // type 3, narrowed to type 2 when it fits
    ZPErr PutText(int32_t id, const char* text, int32_t length);  // type 8
    ZPErr PutBytes(int32_t id, uint8_t type, const void* bytes, int32_t length);
    ZPErr PutRect(int32_t id, int32_t left, int32_t top, int32_t right, int32_t bottom);  // type 12
    ZPErr PutEnd();

    ZPHandle Data() const { return m_data; }
    int32_t Length() const { return m_length; }
    int32_t ParsePosition() const { return m_parsePos; }
    uint16_t StreamCodePage() const { return m_streamCP; }
    void SetStreamCodePage(uint16_t cp) { m_streamCP = cp; }

private:
    ZPErr PutEntry(int32_t id, uint8_t type, const void* data, int32_t length, bool typed);
    struct tPropValue;
    void ConvertText(const uint8_t* text, int32_t n, bool terminate, bool counted, std::vector<uint8_t>& work,
                     tPropValue& v) const;
    bool DecodeValue(uint8_t type, const uint8_t* data, int64_t d, std::vector<uint8_t>& work, tPropValue& v) const;
    ZPHandle m_data = 0;
    int32_t m_capacity = 0;
    int32_t m_length = 0;
    int32_t m_parsePos = 0;
    uint16_t m_streamCP = 0;
    uint16_t m_internalCP = kCPUTF8;
};
