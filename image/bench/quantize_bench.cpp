// Octree reduction of a 12-Mpixel photograph to 256 colours, beside ImageMagick's -colors 256 on
// the same picture in the same run. The picture is ImageMagick's rose, enlarged to 4000 x 3000
// and given fine detail by a plasma fractal laid over it, written once as a binary PPM.
//
// ImageMagick's time is that of a whole convert process: reading the 36 MB PPM, reducing the
// colours (with its default dithering) and discarding the result (null:). Its reading alone is
// timed too, so that its reduction can be told apart.
#include "image/cdibmp.h"

#include "zr_temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 4000, kHeight = 3000;

struct Photo {
    zrtest::TempDir dir{"zrimagebench"};
    std::string path;
    CDIBitmap bitmap;
    bool ok = false;

    Photo() {
        path = dir / "photo.ppm";
        std::string cmd = "/usr/bin/convert rose: -resize " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                          "! \\( -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                          " -seed 11 plasma:fractal \\) -compose overlay -composite -depth 8 " + path;
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        int w, h, maxval;
        in >> magic >> w >> h >> maxval;
        in.get();
        if (magic != "P6" || w != kWidth || h != kHeight || maxval != 255) return;
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
        if (!in || !bitmap.Create(w, h, kDIBDirect)) return;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bitmap.GetRow(y);
            const uint8_t* src = &rgb[size_t(y) * w * 3];
            for (int x = 0; x < w; ++x) {
                row[4 * x] = src[3 * x + 2];
                row[4 * x + 1] = src[3 * x + 1];
                row[4 * x + 2] = src[3 * x];
                row[4 * x + 3] = 255;
            }
        }
        ok = true;
    }
};

Photo& ThePhoto() {
    static Photo photo;
    return photo;
}

void Rate(benchmark::State& state) {
    state.counters["Mpixel"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OctreeQuantize(benchmark::State& state) {
    Photo& photo = ThePhoto();
    if (!photo.ok) {
        state.SkipWithError("no photograph (ImageMagick's convert missing?)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        CDIBitmap work(photo.bitmap);
        state.ResumeTiming();
        if (!work.Quantize()) state.SkipWithError("Quantize failed");
        benchmark::DoNotOptimize(work.pPixels);
    }
    Rate(state);
}
BENCHMARK(BM_OctreeQuantize)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunMagick(benchmark::State& state, const std::string& args) {
    Photo& photo = ThePhoto();
    if (!photo.ok) {
        state.SkipWithError("no photograph (ImageMagick's convert missing?)");
        return;
    }
    std::string cmd = "/usr/bin/convert " + photo.path + args + " null:";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("convert failed");
    Rate(state);
}

void BM_ImageMagickColors256(benchmark::State& state) { RunMagick(state, " -colors 256"); }
BENCHMARK(BM_ImageMagickColors256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageMagickReadOnly(benchmark::State& state) { RunMagick(state, ""); }
BENCHMARK(BM_ImageMagickReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
