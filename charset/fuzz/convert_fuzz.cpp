// Arbitrary bytes, pages, modes and capacities through CharsetConvert and its wrappers.
// Checks: nothing is read or written out of bounds (AddressSanitizer), the counts stay within
// their limits, and UTF-8 output is always well-formed.
#include "charset/charset.h"
#include "charset/engine.h"
#include "charset/cptext.h"
#include "charset/utf16text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace {

const uint16_t kPages[] = {
    0,     37,    437,   850,   864,   866,   874,   878,   932,   936,   949,   950,   1006,  1200,  1201,
    1250,  1251,  1252,  1253,  1255,  1256,  1258,  10000, 10001, 10004, 10005, 10007, 10029, 12000,
    12001, 20000, 20002, 20005, 28591, 28592, 28595, 28605, 65000, 65001, 424,   500,   875,   1361,
    10002, 10003, 10025, 20001, 20003, 20004, 20014, 28596, 28598,
};

// The pages of the direct multibyte conversions.
const uint16_t kMultiByte[] = {932, 10001, 20001, 20002, 936, 10025, 20004, 949, 10003, 20003, 20014, 950};

uint16_t Page(uint8_t sel, uint8_t raw) {
    constexpr size_t n = sizeof(kPages) / sizeof(kPages[0]);
    if (sel < 0xF0) return kPages[sel % n];
    return uint16_t(sel << 8 | raw);  // any number at all
}

void Check(bool cond) {
    if (!cond) abort();
}

// Korean and Chinese ISO-2022: 7-bit bytes, no escape but the G1 designation and that outside SO,
// SO and SI in turn, every line end and the end of the text unshifted.
void ShiftForm(const uint8_t* out, uint64_t n, uint16_t cp) {
    const uint8_t g1[4] = {0x1B, '$', ')', uint8_t(cp == 20003 ? 'C' : 'A')};
    bool shifted = false;
    for (uint64_t i = 0; i < n; ++i) {
        Check(out[i] < 0x80);
        if (out[i] == 0x1B) {
            Check(!shifted && i + 4 <= n && memcmp(out + i, g1, 4) == 0);
            i += 3;
        } else if (out[i] == 0x0E || out[i] == 0x0F) {
            Check(shifted == (out[i] == 0x0F));
            shifted = out[i] == 0x0E;
        } else if (out[i] == '\r' || out[i] == '\n') {
            Check(!shifted);
        }
    }
    Check(!shifted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    uint16_t srcCP = Page(data[0], data[1]);
    uint16_t dstCP = Page(data[2], data[1]);
    int32_t mode = data[3] % 7;
    uint8_t flags = data[4] & 0x0F;
    uint64_t cap = data[5] | (uint64_t(data[6] & 3) << 8);
    const uint8_t* src = data + 7;
    size_t srcLen = size - 7;

    // Exact-size copies so that any read past the input is caught.
    std::vector<uint8_t> in(src, src + srcLen);
    std::vector<uint8_t> out(cap ? cap : 1);
    uint16_t s = srcCP, d = dstCP;
    uint64_t len = cap;
    uint64_t used = CharsetConvert(in.data(), in.size(), &s, out.data(), &len, &d, mode, flags, int32_t(data[6] >> 2) % 6 - 1);
    Check(used <= in.size());
    Check(len <= cap);
    // (Escape sequences alone are consumed without output: only a non-empty result is checked,
    // since a length of 0 asks CheckUTF8 to measure a terminated text.)
    if (d == kCPUTF8 && used && len && !(flags & kCSFlagWriteBOM))
        Check(CheckUTF8(reinterpret_cast<char*>(out.data()), uint32_t(len), 0) == 0);

    // Korean and Chinese ISO-2022 output of a real conversion has the standard form.
    bool known = IsUnicodeCP(srcCP);
    for (uint16_t cp : kMultiByte) known = known || cp == srcCP;
    if ((d == 20003 || d == 20004) && known && srcCP != d) ShiftForm(out.data(), len, d);

    // The direct multibyte translator on its own: counts within limits, and an ISO-2022 result
    // never carries 8-bit bytes and always ends back in the single-byte set; Korean and Chinese
    // results use no escape but their G1 designation, outside SO, and end every line unshifted.
    {
        CMultiByteTranslator t;
        uint16_t a = kMultiByte[data[0] % 12], b = kMultiByte[data[2] % 12];
        if (t.SetPages(a, b) == 0 && t.HasConversion()) {
            uint64_t mlen = cap;
            uint64_t mused = t.Translate(in.data(), in.size(), out.data(), &mlen, mode, flags);
            Check(mused <= in.size());
            Check(mlen <= cap);
            if (b == 20002 && a != b) {
                int set = 0;
                for (uint64_t i = 0; i < mlen; ++i) {
                    Check(out[i] < 0x80);
                    if (out[i] == 0x1B && i + 2 < mlen) set = out[i + 1] == '(' && out[i + 2] != 'I' ? 0 : 1;
                }
                Check(set == 0);
            }
            if ((b == 20003 || b == 20004) && a != b) ShiftForm(out.data(), mlen, b);
            // An ISO-2022 source with its shift state kept across calls: the text in two pieces
            // into a room of 7 bytes gives the whole text's result, every call making progress.
            bool isoSource = a == 20002 || a == 20003 || a == 20004;
            bool isoTarget = b == 20002 || b == 20003 || b == 20004;
            if (isoSource && !isoTarget && (flags & kCSFlagComplete)) {
                std::vector<uint8_t> whole(in.size() * 4 + 64), part(7), joined;
                uint64_t wlen = whole.size();
                tMultiByteState st{};
                uint64_t wused = t.Translate(in.data(), in.size(), whole.data(), &wlen, mode, flags, &st);
                tMultiByteState st2{};
                size_t at = 0, cut = in.size() / 2;
                while (at < in.size()) {
                    bool last = at >= cut;
                    size_t end = last ? in.size() : cut;
                    uint64_t plen = part.size();
                    uint64_t pused = t.Translate(in.data() + at, end - at, part.data(), &plen, mode,
                                                 last ? flags : uint8_t(flags & ~kCSFlagComplete), &st2);
                    Check(pused <= end - at && plen <= part.size());
                    joined.insert(joined.end(), part.begin(), part.begin() + plen);
                    at += pused;
                    if (!pused && !plen) {
                        if (last) break;
                        cut = in.size();  // the first piece ends inside a character: go on whole
                    }
                }
                if (wused == in.size()) {
                    Check(at == in.size());
                    Check(joined.size() == wlen && std::equal(joined.begin(), joined.end(), whole.begin()));
                }
            }
        }
    }

    // A NUL-terminated source (pairs with a Unicode side measure it).
    std::vector<uint8_t> z(in);
    z.insert(z.end(), 8, 0);  // a NUL character of any page, at any alignment
    s = srcCP;
    d = dstCP;
    len = cap;
    used = CharsetConvert(z.data(), kCSNulTerminated, &s, out.data(), &len, &d, mode, flags, -1);
    Check(len <= cap);

    // In place, in a buffer of the text's size and in a larger one.
    std::vector<char> buf(z.begin(), z.end());
    CharsetConvertInPlace(buf.data(), int32_t(buf.size()), srcCP, dstCP);
    std::vector<char> big(z.begin(), z.end());
    big.resize(z.size() * 4 + 8);
    CharsetConvertInPlace(big.data(), -1, srcCP, dstCP);

    // Counted string in a buffer of just its size.
    std::vector<unsigned char> p(1 + (srcLen > 255 ? 255 : srcLen));
    p[0] = uint8_t(p.size() - 1);
    memcpy(p.data() + 1, in.data(), p.size() - 1);
    CharsetConvertPString(p.data(), int32_t(p.size()), srcCP, dstCP);
    Check(p[0] <= p.size() - 1);

    // Text functions on the NUL-terminated text.
    StrLenCP(z.data(), srcCP);
    StrSizeCP(z.data(), srcCP);
    HasMultiByteChar(in.data(), uint32_t(in.size()), srcCP);
    HasMultiByteChar(z.data(), 0, srcCP);
    std::vector<char> cs(z.size() + 4);
    CharsetConvertString(reinterpret_cast<const char*>(z.data()), srcCP, cs.data(), uint32_t(cs.size()), dstCP, mode);

    // Case mapping of arbitrary bytes as UTF-8, into a buffer of the input's size and in place.
    std::vector<char> up(in.size() + 1);
    uint64_t n = UTF8ToUpper(reinterpret_cast<const char*>(in.data()), in.size(), up.data(), up.size());
    Check(n <= up.size());
    if (n) Check(CheckUTF8(up.data(), uint32_t(n), 0) == 0);
    std::vector<char> same(in.begin(), in.end());
    if (!same.empty()) UTF8ToLower(same.data(), same.size(), same.data(), same.size());

    // Copying and searching whole characters.
    std::vector<char> copy(z.size() + 4);
    StrNCopyCP(copy.data(), reinterpret_cast<const char*>(z.data()), uint32_t(data[5] % (z.size() + 1)), srcCP);
    static const char kSub[12] = {'a', 'b'};  // NUL-terminated in every page
    StrCaseStrCP(reinterpret_cast<const char*>(z.data()), kSub, srcCP);
    return 0;
}
