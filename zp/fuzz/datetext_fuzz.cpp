// Untrusted texts into the date, zone, number and settings parsers: none may crash, hang or read
// outside its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zp/zp_date.h"
#include "zp/zp_keyvalue.h"
#include "zp/zp_numtext.h"
#include "zp/zp_tz.h"

// Spends the first input byte on choosing one of five parser groups and passes the remaining bytes
// to it as text. The same byte also supplies flags and numeric arguments, so one input fixes both
// the path and its options. Results are dropped, since only the run itself matters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 5) {
        case 0: {  // zone data text with a small zone list
            static const char kList[] = "A=1;B=2;C=3;";
            (void)ZPTZLoadText(text.data(), text.size(), kList, sizeof kList - 1);
            for (ZPTZId id : {1u, 2u, 3u}) {
                // The last time lies 5 seconds below the maximum, so zone offsets are applied at
                // the very top of the range.
                for (ZPSeconds t : {ZPSeconds(3000000000LL), ZPSeconds(4500000000LL), kZPSecondsMax - 5}) {
                    (void)ZPConvertTime(t, id, kZPTZUTC);
                    (void)ZPConvertTime(t, kZPTZUTC, id);
                }
            }
            break;
        }
        case 1: {
            std::vector<uint8_t> out(text.size());
            // Half the room is offered on purpose: 8 characters can decode to 6 bytes but only 4
            // may be written, which makes the decoder meet its capacity limit.
            size_t n = ZPBase64Decode(text.data(), text.size(), out.data(), out.size() / 2);
            (void)n;
            break;
        }
        case 2: {
            ZPDateTimeRec r;
            // Selectors 2 and 12 both lead here, the first with the flag off and the second with
            // it on.
            if (ZPParseDateTime(text.c_str(), &r, selector & 8)) {
                ZPSeconds s;
                (void)ZPDateToSeconds(&r, &s);
                (void)ZPWeekOfYear(s);
            }
            break;
        }
        case 3: {
            const char* end;
            bool ovf;
            (void)ZPStrToSignedNumN(text.c_str(), selector >> 4, &end, selector % 65, &ovf);
            (void)ZPNameListCount(text.data(), text.size());
            break;
        }
        case 4: {
            struct Rec {
                unsigned char s[41];
                int16_t a;
                int32_t b;
            } rec;
            // The offsets and the 40 must follow Rec: s has one length byte plus 40 characters.
            static const ZPSettingsKey kKeys[] = {{"S", kZPSettingPStr, offsetof(Rec, s), 40, 1},
                                                  {"A", kZPSettingInt16, offsetof(Rec, a), 0, 2},
                                                  {"B", kZPSettingInt32, offsetof(Rec, b), 0, 3},
                                                  {"", 0, 0, 0, 0}};
            ZPParseSettings(text.c_str(), kKeys, &rec, selector & 8, nullptr);
            break;
        }
    }
    return 0;
}
