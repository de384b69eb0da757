#pragma once
// ZR_TEST_ASAN is defined when the test program runs under AddressSanitizer: GCC announces it with
// __SANITIZE_ADDRESS__, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_TEST_ASAN 1
#endif
#endif
