// Previews and resampling of large photographs, beside the outside tools in the same run:
// - a 64 x 64 preview (MakeImagePreview: JPEG decode, Lanczos resampling, JPEG encode, resource
//   file) of a 24-Mpixel JPEG, beside ImageMagick's -thumbnail 64x64 and djpeg -scale 1/8 on the
//   same file (whole processes: reading the file and writing the result included);
// - a 4000 x 3000 to 1024 x 768 Lanczos resampling, beside ImageMagick's -filter Lanczos -resize
//   on the same picture read from a PPM (its reading alone is timed too, so that its resize can
//   be told apart).
// The picture is ImageMagick's rose enlarged and given fine detail by a plasma fractal.
#include "image/imagelib.h"

#include "zr_temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Pictures {
    zrtest::TempDir dir{"zrcodecbench"};
    std::string jpeg, ppm;
    ZPHandle jpegHandle = 0;
    CDIBitmap photo;  // 4000 x 3000
    bool ok = false;

    static bool Make(const std::string& size, const std::string& out) {
        std::string cmd = "MAGICK_THREAD_LIMIT=1 /usr/bin/convert rose: -resize " + size + "! \\( -size " + size +
                          " -seed 11 plasma:fractal \\) -compose overlay -composite -quality 90 " + out;
        return std::system(cmd.c_str()) == 0;
    }

    Pictures() {
        jpeg = dir / "photo24.jpg";
        ppm = dir / "photo12.ppm";
        if (!Make("6000x4000", jpeg) || !Make("4000x3000", ppm)) return;
        std::ifstream in(jpeg, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (ZPPtrToHandle(data.data(), &jpegHandle, data.size()) != 0) return;
        std::string tmp = dir / "photo12.jpg";
        if (std::system(("MAGICK_THREAD_LIMIT=1 /usr/bin/convert " + ppm + " -quality 100 " + tmp).c_str()) != 0)
            return;
        std::ifstream in12(tmp, std::ios::binary);
        std::vector<uint8_t> d12((std::istreambuf_iterator<char>(in12)), std::istreambuf_iterator<char>());
        if (LoadImage(d12.data(), d12.size(), kFormatJPEG, &photo) != 0) return;
        ok = photo.iWidth == 4000 && photo.iHeight == 3000;
    }
};

Pictures& ThePictures() {
    static Pictures p;
    return p;
}

void Command(benchmark::State& state, const std::string& cmd) {
    if (!ThePictures().ok) return state.SkipWithError("no pictures");
    for (auto _ : state)
        if (std::system(("MAGICK_THREAD_LIMIT=1 " + cmd).c_str()) != 0) return state.SkipWithError(cmd.c_str());
}

void BM_PreviewOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    for (auto _ : state) {
        ZPHandle preview = MakeImagePreview(64, 64, p.jpegHandle, nullptr, 0);
        if (!preview) return state.SkipWithError("no preview");
        ZPDisposeHandle(preview);
    }
}

void BM_PreviewMagickThumbnail(benchmark::State& state) {
    Command(state, "/usr/bin/convert " + ThePictures().jpeg + " -thumbnail 64x64 " + (ThePictures().dir / "t.jpg"));
}

void BM_PreviewDjpegScale8(benchmark::State& state) {
    Command(state, "djpeg -scale 1/8 -outfile " + (ThePictures().dir / "s.ppm") + " " + ThePictures().jpeg);
}

void BM_ResampleOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    CDIBitmap out;
    if (!out.Create(1024, 768, kDIBDirect)) return state.SkipWithError("no destination");
    for (auto _ : state)
        if (!p.photo.Resample(&out)) return state.SkipWithError("resample failed");
}

void BM_ResampleMagick(benchmark::State& state) {
    Command(state, "/usr/bin/convert " + ThePictures().ppm + " -filter Lanczos -resize 1024x768 null:");
}

void BM_ResampleMagickReadOnly(benchmark::State& state) {
    Command(state, "/usr/bin/convert " + ThePictures().ppm + " null:");
}

}  // namespace

BENCHMARK(BM_PreviewOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewMagickThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewDjpegScale8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResampleOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResampleMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResampleMagickReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
