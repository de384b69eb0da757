// LIST and LSUB wildcards. A table over (pattern position, name position) makes the match
// backtrack correctly ("*sent" matches "sent/old sent") with work bounded by the product of the
// lengths, however many wildcards the pattern holds.
#include <cctype>
#include <cstring>
#include <vector>

#include "imap4/imap_wire.h"

int IMAPMatchMailbox(const char* pattern, const char* name, char delimiter) {
    if (!pattern || !name) return 0;
    size_t P = std::strlen(pattern), N = std::strlen(name);
    if (P > kIMAPNameMax || N > kIMAPNameMax) return 0;
    auto lower = [](char c) { return char(std::tolower(uint8_t(c))); };
    // next[j]: can pattern[i..] match name[j..]; computed from the end of the pattern backwards.
    std::vector<uint8_t> next(N + 1, 0), cur(N + 1, 0);
    next[N] = 1;
    for (size_t i = P; i-- > 0;) {
        char pc = pattern[i];
        if (pc == '*') {
            cur[N] = next[N];
            for (size_t j = N; j-- > 0;) cur[j] = next[j] || cur[j + 1];
        } else if (pc == '%') {
            cur[N] = next[N];
            for (size_t j = N; j-- > 0;) cur[j] = next[j] || (name[j] != delimiter && cur[j + 1]);
        } else {
            cur[N] = 0;
            for (size_t j = 0; j < N; j++) cur[j] = lower(pc) == lower(name[j]) && next[j + 1];
        }
        std::swap(cur, next);
    }
    return next[0] ? 1 : 0;
}
