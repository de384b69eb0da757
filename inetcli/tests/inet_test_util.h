// Helpers of the inetcli tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inettest {

// Bytes from hexadecimal text; blanks separate groups for the reader.
inline std::vector<uint8_t> Hex(const char* h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i];) {
        if (h[i] == ' ') {
            i++;
            continue;
        }
        v.push_back(uint8_t(std::stoi(std::string(h + i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

}  // namespace inettest
