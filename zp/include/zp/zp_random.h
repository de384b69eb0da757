// Random numbers.
//
// Two kinds, for two purposes:
// - ZPRandom16/32/64: fast linear congruential generators that now and then mix a digest of the
//   microsecond clock into their state. For small choices only (transient message identifiers,
//   characters of generated names, UDP source ports, back-off jitter). Their output can be
//   predicted by anyone who sees a few values: never use them for anything a peer must not guess.
//   Process-wide, unlocked state: call them from the task kernel's thread.
// - ZPRandomSecure*: the kernel's CSPRNG (getrandom). Use these for session ids, cookies, tokens,
//   nonces, challenges, MIME boundaries, keys. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// A bound of 0 or all ones means no bound; any other bound n gives a value from 0 to n inclusive.
uint16_t ZPRandom16(uint16_t bound);
uint32_t ZPRandom32(uint32_t bound);
uint64_t ZPRandom64(uint64_t bound);

// Fills buf with len bytes from the kernel's random source. Returns false only when the kernel
// refuses (then buf holds no usable bytes and the caller must fail the operation).
[[nodiscard]] bool ZPRandomSecureBytes(void* buf, size_t len);
// One value from the kernel's random source; the process aborts if the kernel has none to give
// (a guessable value is never returned).
uint32_t ZPRandomSecure32();
uint64_t ZPRandomSecure64();
// Uniform in 0 .. n - 1 (no modulo bias); 0 when n is 0.
uint64_t ZPRandomSecureBelow(uint64_t n);
// Writes `chars` characters of the URL- and header-safe alphabet A-Z a-z 0-9 - _ (6 random bits each)
// and a NUL; out needs chars + 1 bytes.
void ZPRandomSecureToken(char* out, size_t chars);
