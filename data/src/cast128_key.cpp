// Small operations on CAST-128 keys held as four words.
#include "data/cast128_key.h"

#include <openssl/crypto.h>

void tCAST128Key::Wipe(tCAST128Key* key) {
    if (key) OPENSSL_cleanse(key->words, sizeof key->words);
}

uint8_t* tCAST128Key::BytePtr(void* storage, int32_t n) {
    // Pointer arithmetic on the address as an integer: n outside 0-15 names a place outside the key,
    // which is only computed, never dereferenced here.
    int64_t offset = 4 * int64_t(n / 4) + 3 - int64_t(n % 4);
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(storage) + uintptr_t(offset));
}

tCAST128Key* tCAST128Key::Self(tCAST128Key* key) { return key; }
