// A CAST-128 key as the cipher holds it: four 32-bit words, word i holding key bytes 4i to 4i + 3
// as a big-endian number, stored in the machine's order. Keys are secret: a copy that is no longer
// needed is wiped before its storage is given up.
#pragma once

#include <cstdint>

struct tCAST128Key {
    uint32_t words[4];

    // Sets the four words to 0 in a way the compiler may not drop.
    static void Wipe(tCAST128Key* key);
    // The place of key byte n in the key's storage: byte 4 * (n / 4) + 3 - (n % 4), with division
    // that truncates toward zero. Nothing is read or written; any n is accepted.
    static uint8_t* BytePtr(void* storage, int32_t n);
    // The key itself, unchanged.
    static tCAST128Key* Self(tCAST128Key* key);
};
static_assert(sizeof(tCAST128Key) == 16, "a CAST-128 key is 16 bytes");

// Wipes a temporary key when its scope is left, by return or by exception.
class CCAST128KeyWiper {
public:
    explicit CCAST128KeyWiper(tCAST128Key* key) : fKey(key) {}
    ~CCAST128KeyWiper() { tCAST128Key::Wipe(fKey); }
    CCAST128KeyWiper(const CCAST128KeyWiper&) = delete;
    CCAST128KeyWiper& operator=(const CCAST128KeyWiper&) = delete;

private:
    tCAST128Key* fKey;
};
