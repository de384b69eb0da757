#include "zp/zp_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// "%#s" is the runtime's counted-string flag, which the compiler's checker does not know.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

std::string Z(const char* fmt, ...) {
    char buf[kZPFormatMax + 1];
    va_list ap;
    va_start(ap, fmt);
    ZPVSNPrintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The standard conversions must read exactly as the C library's snprintf does.
#define SAME(...)                                                                                            \
    do {                                                                                                     \
        char ours[1024], theirs[1024];                                                                       \
        int n = ZPSNPrintf(ours, sizeof ours, __VA_ARGS__);                                                  \
        int m = snprintf(theirs, sizeof theirs, __VA_ARGS__);                                                \
        EXPECT_STREQ(ours, theirs) << "format: " << #__VA_ARGS__;                                            \
        EXPECT_EQ(n, m) << "format: " << #__VA_ARGS__;                                                       \
    } while (0)

TEST(Format, StandardConversionsMatchSnprintf) {
    SAME("plain text");
    SAME("%d|%i|%u", 0, -1, 4000000000u);
    SAME("%d %d", INT_MIN, INT_MAX);
    SAME("[%5d] [%-5d] [%05d] [%+d] [% d] [%+05d]", 42, 42, 42, 42, 42, -42);
    SAME("[%.3d] [%8.3d] [%-8.3d] [%08.3d] [%.0d] [%5.0d]", 7, -7, 7, 7, 0, 0);
    SAME("%x %X %o %x", 0xdeadbeefu, 0xdeadbeefu, 0755u, 0u);
    SAME("[%08x] [%-8X] [%.5o]", 0xabcu, 0xabcu, 8u);
    SAME("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x123456789abcdefUL);
    SAME("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ULL);
    SAME("%zu %zd %zx", size_t(-1), ptrdiff_t(-5), size_t(0x1234567890));
    SAME("%td %jd %ju", ptrdiff_t(-77), intmax_t(INT64_MIN), uintmax_t(UINT64_MAX));
    SAME("%hd %hu %hx", 70000, 70000, 0x12345);
    SAME("%hhd %hhu %02hhX", 200, 300, -96);
    SAME("[%c] [%3c] [%-3c]", 'a', 'b', 'c');
    SAME("[%s] [%10s] [%-10s] [%.2s] [%8.3s] [%-8.3s]", "abc", "abc", "abc", "abc", "abcdef", "abcdef");
    SAME("[%*d] [%-*d] [%*d] [%.*d] [%*.*s]", 6, 42, 6, 42, -6, 42, 4, 7, 8, 2, "hello");
    SAME("[%.*s]", -1, "negative precision means none");
    SAME("%p %p", (void*)0x1234, (void*)&errno);
    SAME("[%20p] [%-20p]", (void*)0xabc, (void*)0xabc);
    SAME("%f %e %g %E %G", 3.14159, 31415.9, 0.0001, 1e-10, 1e20);
    SAME("[%10.3f] [%-10.2e] [%+.0f] [%010.4f] [% g]", 2.5, -1234.5, 2.5, -3.25, 7.0);
    SAME("%a %A", 1.0, -0.5);
    SAME("%Lf %Lg", 1.5L, 123456789.0L);
    SAME("%f %f %f", 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0);
    SAME("100%% %5%|%-5%|", 0);
    SAME("%s and %d and %s", "one", 2, "three");
}

TEST(Format, IntegerSweepMatchesSnprintf) {
    // Every digit count, both signs, each base, around each power of ten and of two.
    std::vector<long long> values = {0, 1, -1, LLONG_MIN, LLONG_MAX};
    for (long long p = 1; p < LLONG_MAX / 10; p *= 10)
        for (long long d : {-1LL, 0LL, 1LL}) {
            values.push_back(p + d);
            values.push_back(-(p + d));
        }
    for (int b = 0; b < 63; b++)
        values.push_back((1LL << b) - 1);
    for (long long v : values) {
        SAME("%lld|%llu|%llx|%llo|%20lld|%-+20lld|%.15lld", v, (unsigned long long)v, (unsigned long long)v,
             (unsigned long long)v, v, v, v);
        SAME("%d|%u|%X|%hd|%hhu", int(v), unsigned(v), unsigned(v), int(v), int(v));
    }
}

struct Case {
    const char* name;
    std::string got;
    const char* want;
};

TEST(Format, RuntimeExtensions) {
    const unsigned char hello[] = {5, 'h', 'e', 'l', 'l', 'o', 'X'};
    const unsigned char empty[] = {0};
    const Case cases[] = {
        {"counted string", Z("%#s", hello), "hello"},
        {"counted string null", Z("%#s", (const unsigned char*)nullptr), "(null)"},
        {"counted string empty", Z("[%#s]", empty), "[]"},
        {"counted string width", Z("[%#8s][%-#7s]", hello, hello), "[   hello][hello  ]"},
        {"counted string precision", Z("[%#.3s]", hello), "[hel]"},
        {"null string", Z("%s", (const char*)nullptr), "(null)"},
        {"hash is no alternate form", Z("%#x %#o", 255u, 8u), "ff 10"},
        {"I64", Z("%I64d %I64u", (long long)INT64_MIN, (unsigned long long)UINT64_MAX),
         "-9223372036854775808 18446744073709551615"},
        {"I32", Z("%I32d", -5), "-5"},
        {"I pointer size", Z("%Iu %Id", size_t(1) << 40, ptrdiff_t(-1) << 40),
         "1099511627776 -1099511627776"},
        {"I16 and w", Z("%I16d %wd %I8u", 70000, 70000, 65537), "4464 4464 1"},
        {"h prints low 16 bits", Z("%hd", 70000), "4464"},
        {"l is long", Z("%lu", 0x100000001UL), "4294967297"},
        {"ll and z", Z("%llu %zu", 18446744073709551615ULL, size_t(18446744073709551615ULL)),
         "18446744073709551615 18446744073709551615"},
        {"star", Z("%*d", 6, 42), "    42"},
        {"percent with width", Z("%5%%d", 9), "%9"},
        {"unknown conversion stays", Z("50%y done %d", 3), "50%y done 3"},
        {"format ends inside conversion", Z("abc%-5"), "abc"},
        {"wide string", Z("%ls|%S", L"gr\u00fc\u00dfe", L"\u20ac"),
         "gr\xc3\xbc\xc3\x9f"
         "e|\xe2\x82\xac"},
        {"wide char", Z("%lc%C", wint_t(0xe9), wint_t(0x1F600)), "\xc3\xa9\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Format, PercentNStoresNothingAndKeepsArgumentsInPlace) {
    int count = 12345;
    char buf[64];
    int n = ZPSNPrintf(buf, sizeof buf, "hello world %n%d-%s", &count, 7, "x");
    EXPECT_STREQ(buf, "hello world 7-x");
    EXPECT_EQ(n, 15);
    EXPECT_EQ(count, 12345);
}

TEST(Format, SizeCountsTheTerminator) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ZPSNPrintf(buf, 10, "%s", "0123456789abcdef"), 9);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(buf[10], '#'); // nothing beyond size bytes

    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ZPSNPrintf(buf, 1, "abc"), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], '#');

    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ZPSNPrintf(buf, 0, "abc"), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(ZPSNPrintf(nullptr, 10, "abc"), 0);

    // Cut in the middle of padding, a number and a float.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ZPSNPrintf(buf, 6, "[%8d]", 12345), 5);
    EXPECT_STREQ(buf, "[   1");
    EXPECT_EQ(ZPSNPrintf(buf, 6, "%d", 1234567890), 5);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(ZPSNPrintf(buf, 6, "ab%f", 3.25), 5);
    EXPECT_STREQ(buf, "ab3.2");
    EXPECT_EQ(buf[6], '#');
}

TEST(Format, ResultIsCutAt7999Characters) {
    std::string big(9000, 'a');
    std::string out(10000, '#');
    int n = ZPSNPrintf(out.data(), out.size(), "%s", big.c_str());
    EXPECT_EQ(n, 7999);
    EXPECT_EQ(out[7999], 0);
    EXPECT_EQ(out[8000], '#');

    n = ZPSNPrintf(out.data(), out.size(), "%9000d", 5);
    EXPECT_EQ(n, 7999);

    n = ZPSPrintf(out.data(), "%s%s", big.c_str(), big.c_str());
    EXPECT_EQ(n, 7999);
    EXPECT_EQ(out[7999], 0);

    char small[11];
    n = ZPSNPrintf(small, 11, "%s", big.c_str());
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(small), std::string(10, 'a'));

    // A float conversion at the very end of the room.
    std::string pre(7995, 'b');
    n = ZPSNPrintf(out.data(), out.size(), "%s%f", pre.c_str(), 1.5);
    EXPECT_EQ(n, 7999);
    EXPECT_EQ(out.substr(7995, 5), std::string("1.50\0", 5));
}

TEST(Format, FormatIntoBuffer) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(FormatIntoBuffer(buf, 1, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], '#');
    EXPECT_EQ(FormatIntoBuffer(nullptr, 8, "%s", "abc"), 0);
    EXPECT_EQ(FormatIntoBuffer(buf, sizeof buf, "%d-%d", 12, 34), 5);
    EXPECT_STREQ(buf, "12-34");

    std::string big(3000, 'z');
    std::string out(4000, '#');
    EXPECT_EQ(FormatIntoBuffer(out.data(), out.size(), "%s", big.c_str()), 1024);
    EXPECT_EQ(out[1024], 0);
}

TEST(Format, ParamText) {
    auto P = [](const char* s) {
        std::string r(1, char(strlen(s)));
        return r + s;
    };
    struct {
        const char* text;
        const char* p0;
        const char* p1;
        size_t cap;
        const char* want;
    } cases[] = {
        {"File ^0 not found^1", "a.txt", nullptr, 255, "File a.txt not found"},
        {"^9", nullptr, nullptr, 255, "9"},
        {"^1 and ^0 and ^0", "x", "yy", 255, "yy and x and x"},
        {"abc^", nullptr, nullptr, 255, "abc^"},
        {"Long ^0", "0123456789", nullptr, 9, "Long 0123"},
    };
    for (auto& c : cases) {
        std::string t = P(c.text);
        t.resize(256);
        std::string p0 = c.p0 ? P(c.p0) : "", p1 = c.p1 ? P(c.p1) : "";
        ZPParamText(reinterpret_cast<unsigned char*>(t.data()), c.cap,
                    c.p0 ? reinterpret_cast<const unsigned char*>(p0.data()) : nullptr,
                    c.p1 ? reinterpret_cast<const unsigned char*>(p1.data()) : nullptr, nullptr, nullptr);
        EXPECT_EQ(t.substr(1, uint8_t(t[0])), c.want) << c.text;
    }
}

} // namespace
