// Arbitrary patterns and subjects through the rule documents' regular-expression engine. The first
// byte picks the buffer size and the case folding, the pattern runs to the first NUL and the rest
// is the subject. What is checked: compiling never writes past the buffer, a match lies inside the
// subject, and matching writes no group slot past the twenty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/rules/rule_regex.h"
#include "zp/zp_mem.h"

using namespace RuleRegex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string pattern = rest.substr(0, nul);
    std::string subject = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    const size_t room = 1 + (mode >> 1) * 9;  // 1 to 1144 bytes
    std::vector<uint8_t> code(room + 16, 0xEE);
    RegStatus r = (mode & 1) ? RegCompNoCase(pattern.c_str(), code.data(), room) : RegComp(pattern.c_str(), code.data(), room);
    for (size_t i = room; i < code.size(); i++)
        if (code[i] != 0xEE) abort();  // written past the buffer
    if (r != kRegOK) return 0;
    if (!memchr(code.data(), 0, room)) abort();  // compiled code always ends inside the buffer
    const char* text = subject.c_str();
    const char* end = text + subject.size();
    const char* start = nullptr;
    const char* last = (mode & 1) ? RegSearchNoCase(text, code.data(), &start) : RegSearch(text, code.data(), &start);
    if (last && (last < text || last > end || start < text || start > end)) abort();
    int64_t groups[kRegGroupSlots + 2];
    for (int64_t& g : groups) g = -7;
    const char* at = RegMatchAt(text, subject.size(), code.data(), text, groups);
    if (at && (at < text || at > end)) abort();
    if (groups[kRegGroupSlots] != -7 || groups[kRegGroupSlots + 1] != -7) abort();
    for (int i = 0; i < kRegGroupSlots; i++)
        if (groups[i] != -7 && (groups[i] < 0 || groups[i] > int64_t(subject.size()))) abort();
    if (char* rx = WildcardToRegex(subject.c_str(), mode & 2)) {
        std::vector<uint8_t> wcode(strlen(rx) * 2 + 8);
        if (RegComp(rx, wcode.data(), wcode.size()) == kRegOK) RegSearchN(text, subject.size(), wcode.data(), nullptr);
        ZPDisposePtr(rx);
    }
    return 0;
}
