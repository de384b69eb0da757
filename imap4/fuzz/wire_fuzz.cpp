// The wire grammar on arbitrary bytes: sequence sets, modified UTF-7 both ways, the path parser
// and the wildcard matcher. Encoding a decoded name and decoding it again gives the same name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imap4/imap_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string z = text.substr(0, text.find('\0'));
    tSequenceSet set;
    if (ParseSequenceSet(&set, z.c_str()) == 0) {
        for (const auto& r : set.ranges)
            if (r.low > r.high) abort();
        set.ResolveStar(7);
        (void)set.Contains(7);
    }
    bool valid = false;
    std::string decoded = IMAPDecodeMailboxName(z, &valid);
    std::string encoded = IMAPEncodeMailboxName(decoded);
    if (valid && decoded.find_first_of("\"\\") == std::string::npos) {
        bool again = false;
        if (IMAPDecodeMailboxName(encoded, &again) != decoded || !again) abort();
    }
    char small[16];
    IMAPDecodeMailboxName(z.c_str(), small, sizeof small);
    IMAPEncodeMailboxName(z.c_str(), small, sizeof small);
    CPathParser p;
    p.IPathParser(z.c_str());
    p.Display(0, p.Count() - 1);
    size_t pathSize = 0;
    p.IntPath(0, p.Count() - 1, &pathSize);
    size_t half = z.size() / 2;
    IMAPMatchMailbox(z.substr(0, half).c_str(), z.substr(half).c_str(), '/');
    return 0;
}
