// Feeds arbitrary bytes to the property-stream reader and to the profile-text reader.
#include "zp/zp_mem.h"
#include "zp/zp_profile.h"
#include "zp/zp_propstream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Gives the same bytes to two readers in turn, first as a property stream held in a handle, then
// as profile text read straight from the input. The second part runs whether or not the stream
// loaded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZPHandle h = 0;
    if (ZPPtrToHandle(data, &h, size)) return 0;
    {
        // The inner scope destroys s before the handle it was loaded from is disposed.
        CPropertyStream s;
        s.SetStreamCodePage(0);
        if (s.LoadHandle(h) == 0) {
            uint64_t sum = 0;
            s.ParseProps(
                [](int32_t id, const void* value, int32_t length, uint8_t, void* user) {
                    uint64_t* acc = static_cast<uint64_t*>(user);
                    const uint8_t* p = static_cast<const uint8_t*>(value);
                    // Touches up to 64 bytes of each value, so a bad pointer or length shows up
                    // here.
                    for (int32_t i = 0; i < length && i < 64; i++) *acc += p[i];
                    *acc += uint32_t(id);
                    return 0;
                },
                &sum);
        }
    }
    ZPDisposeHandle(h);

    ProfileText p;
    ProfileTextInit(&p);
    // A size beyond 32 bits signed becomes 0 instead of a negative length.
    if (ProfileTextOpenBytes(&p, data, int32_t(size > 0x7FFFFFFF ? 0 : size)) == 0) {
        char out[256];
        static const char* const kSections[] = {nullptr, "Debug", "Config", "x"};
        static const char* const kKeys[] = {"DBG_InetSvc", "Port", "a", "key"};
        for (const char* sec : kSections)
            for (const char* key : kKeys) {
                ProfileTextGet(&p, sec, key, out, 255);
                ProfileTextGetInt(&p, sec, key, 0);
                ProfileTextGetString(&p, sec, key, "d", out, 10);
            }
        ProfileTextClose(&p, false);
    }
    return 0;
}
