// Constants of the "Legacy" link keystream. They MUST match the core server's: the stand-in server
// (coresrv/) includes this header, and mgp/README.md records the values for any other peer.
#pragma once

#include <cstdint>

// One step of the keystream per 4-byte group: state := state * multiplier + increment (mod 2^32).
constexpr uint32_t kMGPLegacyMultiplier = 1664525u;
constexpr uint32_t kMGPLegacyIncrement = 1013904223u;

// A new link seeds its sending state from the tick count: ticks * this multiplier (mod 2^32).
constexpr uint32_t kMGPLegacySeedMultiplier = 69069u;

// Byte-stream links set both directions to this state for the handshake frames.
constexpr uint32_t kMGPLegacyInitialState = 0x5EED1E55u;
