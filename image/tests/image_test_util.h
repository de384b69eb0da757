// Helpers of the image tests that compare with outside tools: files, commands, PPM and raw RGBA
// images, test pictures and the peak signal-to-noise ratio.
#pragma once

#include "image/cdibmp.h"
#include "zp/zp_mem.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace imgtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

inline bool WriteHandle(const std::string& path, ZPHandle h) {
    const void* p = ZPLockHandle(h);
    if (!p) return false;
    bool ok = WriteFile(path, p, ZPGetHandleSize64(h));
    ZPUnlockHandle(h);
    return ok;
}

inline Bytes HandleBytes(ZPHandle h) {
    Bytes b;
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    if (p) b.assign(p, p + ZPGetHandleSize64(h));
    if (p) ZPUnlockHandle(h);
    return b;
}

// The exit status of a command (ImageMagick limited to one thread: the tests share the machine).
inline int RunTool(const std::string& cmd) {
    int rc = std::system(("MAGICK_THREAD_LIMIT=1 " + cmd).c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// A heap block of exactly these bytes, so that a read past the end is caught under
// AddressSanitizer.
struct Exact {
    explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.size() ? b.size() : 1]) {
        if (size) std::memcpy(data.get(), b.data(), size);
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Any bitmap as red, green, blue and alpha bytes, row by row (alpha 255 for the palette types).
inline Bytes ToRGBA(const CDIBitmap& b) {
    Bytes out;
    out.reserve(size_t(b.iWidth) * size_t(b.iHeight) * 4);
    for (int32_t y = 0; y < b.iHeight; ++y)
        for (int32_t x = 0; x < b.iWidth; ++x) {
            uint8_t r = 0, g = 0, bl = 0, a = 255;
            if (b.iType == kDIBDirect) {
                b.GetRGBA(x, y, &r, &g, &bl, &a);
            } else {
                uint8_t i = 0;
                if (b.iType == kDIBMono)
                    b.GetBit(x, y, &i);
                else
                    b.GetIndex(x, y, &i);
                r = b.aPalette[i][0], g = b.aPalette[i][1], bl = b.aPalette[i][2];
            }
            out.insert(out.end(), {r, g, bl, a});
        }
    return out;
}

// The colour 0x00RRGGBB of a 32-bit bitmap's pixel; 0xFFFFFFFF outside it.
inline uint32_t RGBAt(const CDIBitmap& b, int32_t x, int32_t y) {
    uint8_t r, g, bl, a;
    if (!b.GetRGBA(x, y, &r, &g, &bl, &a)) return 0xFFFFFFFF;
    return uint32_t(r) << 16 | uint32_t(g) << 8 | bl;
}

// A 32-bit bitmap from RGBA bytes.
inline bool FromRGBA(const Bytes& rgba, int32_t w, int32_t h, CDIBitmap* b) {
    if (rgba.size() != size_t(w) * size_t(h) * 4 || !b->Create(w, h, kDIBDirect)) return false;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            b->SetRGBA(x, y, p[0], p[1], p[2], p[3]);
        }
    return true;
}

inline bool WritePPM(const std::string& path, const CDIBitmap& b) {
    Bytes rgba = ToRGBA(b);
    std::string head = "P6\n" + std::to_string(b.iWidth) + " " + std::to_string(b.iHeight) + "\n255\n";
    Bytes out(head.begin(), head.end());
    for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return WriteFile(path, out.data(), out.size());
}

// A binary PPM (P6, maxval 255) or PGM (P5) into a 32-bit bitmap with alpha 255.
inline bool ReadPNM(const std::string& path, CDIBitmap* b) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    int n = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    if (!n || maxval != 255 || !b->Create(w, h, kDIBDirect)) return false;
    Bytes px(size_t(w) * size_t(h) * size_t(n));
    in.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
    if (!in) return false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * size_t(n)];
            b->SetRGBA(x, y, p[0], p[n > 1 ? 1 : 0], p[n > 1 ? 2 : 0], 255);
        }
    return true;
}

// Peak signal-to-noise ratio over red, green and blue of two images of one size; 99 when equal,
// -1 when the sizes differ.
inline double PSNR(const CDIBitmap& a, const CDIBitmap& b) {
    if (a.iWidth != b.iWidth || a.iHeight != b.iHeight) return -1;
    Bytes x = ToRGBA(a), y = ToRGBA(b);
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (i % 4 == 3) continue;
        double d = double(x[i]) - double(y[i]);
        sum += d * d;
        ++n;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A picture with smooth gradients, hard edges and fine detail, like a small photograph.
inline void TestPicture(CDIBitmap* b, int32_t w, int32_t h) {
    b->Create(w, h, kDIBDirect);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            double fx = double(x) / w, fy = double(y) / h;
            uint8_t r = uint8_t(255 * fx);
            uint8_t g = uint8_t(127 + 120 * std::sin(fx * 9 + fy * 4));
            uint8_t bl = uint8_t(255 * fy);
            if ((x / 16 + y / 16) % 5 == 0) r = 240, g = 30, bl = 40;  // blocks with sharp edges
            if (x % 7 == 3 && y % 3 == 0) g = 255;                       // fine detail
            b->SetRGBA(x, y, r, g, bl, 255);
        }
}

}  // namespace imgtest
