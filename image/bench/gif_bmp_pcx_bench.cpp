// GIF, BMP and PCX coding of a 12-Mpixel picture (4000 x 3000), beside the outside tools in the
// same run. Ours are timed in memory; the tools are whole processes on files (reading, writing
// and program start included), so their figures are an upper bound of their coders' cost.
// - GIF: our LZW and run-length writers and our reader on a 256-colour picture; giflib's gif2rgb
//   (decode) and giftool (decode and re-encode), ImageMagick's convert to PPM and to GIF.
// - BMP: our 24-bit reader and writer; netpbm's bmptopnm and ppmtobmp, ImageMagick.
// - PCX: our 8-bit reader and writer; netpbm's pcxtoppm and ppmtopcx -8bit, ImageMagick.
// Counters: Mpixel/s (items per second, in pixels) and the output bytes of each writer.
#include "image/bmppcx.h"
#include "image/gif.h"
#include "image/imagelib.h"

#include "zr_temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Must match the size in the convert command and in the check at the end of the Pictures
// constructor, since the pixel rates are computed from it and not from the bitmaps.
constexpr int64_t kPixels = 4000 * 3000;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The handle's bytes (the handle is disposed); false for no handle.
bool Take(ZPHandle h, std::vector<uint8_t>* out) {
    if (!h) return false;
    // The bytes have to be copied between lock and unlock. The handle is disposed even when the
    // lock gives null, and p is afterwards only compared with null, never read through.
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    if (p) out->assign(p, p + ZPGetHandleSize64(h));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    return p != nullptr;
}

// The inputs shared by all benchmarks, as files for the tools and in memory for our coders. The
// constructor returns at the first failure and leaves ok false, so each benchmark must look at ok
// before it uses anything else.
struct Pictures {
    zrtest::TempDir dir{"zrgifbench"};
    std::string gif, ppm, ppm256, bmp, pcx;
    std::vector<uint8_t> gifData, bmpData, pcxData;
    CDIBitmap indexed;  // 256 colours
    CDIBitmap direct;
    bool ok = false;

    Pictures() {
        ppm = dir / "pic.ppm";
        ppm256 = dir / "pic256.ppm";
        gif = dir / "pic.gif";
        bmp = dir / "pic.bmp";
        pcx = dir / "pic.pcx";
        // The steps build on each other: the full-colour PPM is reduced to a 256-colour GIF
        // without dithering, and pic256.ppm is made from that GIF so that it holds no more colours
        // than a palette can. The fixed seed makes the fractal repeatable, and "&&" turns a
        // failure of any step into a failure of the whole.
        std::string make = "MAGICK_THREAD_LIMIT=1 /usr/bin/convert rose: -resize 4000x3000! \\( -size 4000x3000 -seed 11 "
                           "plasma:fractal \\) -compose overlay -composite " + ppm +
                           " && MAGICK_THREAD_LIMIT=1 /usr/bin/convert " + ppm + " -dither None -colors 256 " + gif +
                           " && MAGICK_THREAD_LIMIT=1 /usr/bin/convert " + gif + " " + ppm256;
        if (std::system(make.c_str()) != 0) return;
        gifData = Slurp(gif);
        // The indexed bitmap comes from our own GIF reader, so if that reader fails, the BMP and
        // PCX benchmarks are skipped as well.
        if (ReadGIF(gifData.data(), gifData.size(), &indexed) != 0) return;
        // The conversion to direct colour is done on a copy because the GIF and PCX writers still
        // need the indexed picture.
        direct = indexed;
        if (!direct.ConvertTo(kDIBDirect)) return;
        if (!Take(WriteBMP(&direct), &bmpData)) return;
        CDIBitmap copy(indexed);
        if (!Take(WritePCX(&copy), &pcxData)) return;
        // The files hold the very bytes our readers get from memory, so both sides decode the same
        // input. Each stream is a temporary, closed at the end of its statement, before a tool can
        // open the file.
        std::ofstream(bmp, std::ios::binary).write(reinterpret_cast<const char*>(bmpData.data()), std::streamsize(bmpData.size()));
        std::ofstream(pcx, std::ios::binary).write(reinterpret_cast<const char*>(pcxData.data()), std::streamsize(pcxData.size()));
        ok = indexed.iWidth == 4000 && indexed.iHeight == 3000;
    }
};

// Built once, on the first call, and kept for all benchmarks. The calls stand before the timed
// loops, so the making of the pictures is not measured; a failed attempt is not repeated.
Pictures& ThePictures() {
    static Pictures p;
    return p;
}

// Three iterations, for example, count as 36,000,000 pixels. A byte count of 0 means that there is
// no output to report, as for the readers, and the counter is then left out.
void Done(benchmark::State& state, uint64_t bytes) {
    state.SetItemsProcessed(state.iterations() * kPixels);
    if (bytes) state.counters["bytes"] = double(bytes);
}

// Runs the command through the shell, which is why callers can use redirections, and holds
// ImageMagick to one thread. The output file is read for its size only after the loop, outside the
// timing; callers that only decode leave its name empty.
void Command(benchmark::State& state, const std::string& cmd, const std::string& output = "") {
    if (!ThePictures().ok) return state.SkipWithError("no pictures");
    for (auto _ : state)
        if (std::system(("MAGICK_THREAD_LIMIT=1 " + cmd).c_str()) != 0) return state.SkipWithError(cmd.c_str());
    Done(state, output.empty() ? 0 : Slurp(output).size());
}

// GIF

void BM_GIFEncodeLZWOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    uint64_t bytes = 0;
    for (auto _ : state) {
        ZPHandle h = p.indexed.SaveGIFLZW();
        if (!h) return state.SkipWithError("no GIF");
        // The size has to be taken before the handle is disposed. Disposal belongs to the timed
        // work, here and in the other writers.
        bytes = ZPGetHandleSize64(h);
        ZPDisposeHandle(h);
    }
    Done(state, bytes);
}

void BM_GIFEncodeRunLengthOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A fresh copy for each iteration gives the writer the same palette every time; without it
        // the second pass would start from the renumbered one. The pause keeps the copying out of
        // the figure.
        state.PauseTiming();
        CDIBitmap copy(p.indexed);  // the writer renumbers the palette
        state.ResumeTiming();
        ZPHandle h = copy.SaveGIFRunLength();
        if (!h) return state.SkipWithError("no GIF");
        bytes = ZPGetHandleSize64(h);
        ZPDisposeHandle(h);
    }
    Done(state, bytes);
}

void BM_GIFDecodeOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    for (auto _ : state) {
        // A new bitmap in each iteration makes the reader set up its pixels anew every time, so
        // that cost is part of the figure.
        CDIBitmap b;
        if (ReadGIF(p.gifData.data(), p.gifData.size(), &b) != 0) return state.SkipWithError("read failed");
    }
    Done(state, 0);
}

void BM_GIFDecodeGif2rgb(benchmark::State& state) {
    Command(state, "gif2rgb -1 -o " + (ThePictures().dir / "out.rgb") + " " + ThePictures().gif);
}
void BM_GIFDecodeEncodeGiftool(benchmark::State& state) {
    // giftool works from standard input to standard output, so the shell's redirections supply
    // both files. The output is named a second time for the byte counter.
    Command(state, "giftool < " + ThePictures().gif + " > " + (ThePictures().dir / "giftool.gif"),
            ThePictures().dir / "giftool.gif");
}
void BM_GIFDecodeMagick(benchmark::State& state) {
    // The "ppm:" prefix fixes the output format. The BMP and PCX readings write to the same m.ppm,
    // so its content does not outlast the next of them.
    Command(state, "/usr/bin/convert " + ThePictures().gif + " ppm:" + (ThePictures().dir / "m.ppm"));
}
void BM_GIFEncodeMagickFromPPM(benchmark::State& state) {
    // A 256-colour PPM: ImageMagick finds the colours exactly, then writes the GIF.
    Command(state, "/usr/bin/convert " + ThePictures().ppm256 + " " + (ThePictures().dir / "m.gif"),
            ThePictures().dir / "m.gif");
}

// BMP

void BM_BMPReadOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    for (auto _ : state) {
        CDIBitmap b;
        if (ReadBMP(p.bmpData.data(), p.bmpData.size(), &b) != 0) return state.SkipWithError("read failed");
    }
    Done(state, 0);
}
void BM_BMPWriteOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The direct bitmap makes this a 24-bit file, the depth that is asked of ppmtobmp below
        // with -bpp 24.
        ZPHandle h = WriteBMP(&p.direct);
        if (!h) return state.SkipWithError("no BMP");
        bytes = ZPGetHandleSize64(h);
        ZPDisposeHandle(h);
    }
    Done(state, bytes);
}
void BM_BMPReadNetpbm(benchmark::State& state) {
    // The tool writes the picture to standard output and its messages to standard error; dropping
    // the latter keeps them out of the benchmark's table.
    Command(state, "bmptopnm " + ThePictures().bmp + " > " + (ThePictures().dir / "n.ppm") + " 2>/dev/null");
}
void BM_BMPWriteNetpbm(benchmark::State& state) {
    Command(state, "ppmtobmp -bpp 24 " + ThePictures().ppm + " > " + (ThePictures().dir / "n.bmp") + " 2>/dev/null",
            ThePictures().dir / "n.bmp");
}
void BM_BMPReadMagick(benchmark::State& state) {
    Command(state, "/usr/bin/convert " + ThePictures().bmp + " ppm:" + (ThePictures().dir / "m.ppm"));
}
void BM_BMPWriteMagick(benchmark::State& state) {
    // "BMP3:" asks for the version 3 header instead of the newer one ImageMagick would choose by
    // itself.
    Command(state, "/usr/bin/convert " + ThePictures().ppm + " BMP3:" + (ThePictures().dir / "m.bmp"),
            ThePictures().dir / "m.bmp");
}

// PCX

void BM_PCXReadOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    for (auto _ : state) {
        CDIBitmap b;
        if (ReadPCX(p.pcxData.data(), p.pcxData.size(), &b) != 0) return state.SkipWithError("read failed");
    }
    Done(state, 0);
}
void BM_PCXWriteOurs(benchmark::State& state) {
    Pictures& p = ThePictures();
    if (!p.ok) return state.SkipWithError("no pictures");
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The indexed bitmap is written with 8 bits a pixel, which the tools below match with
        // -8bit and -type Palette.
        ZPHandle h = WritePCX(&p.indexed);
        if (!h) return state.SkipWithError("no PCX");
        bytes = ZPGetHandleSize64(h);
        ZPDisposeHandle(h);
    }
    Done(state, bytes);
}
void BM_PCXReadNetpbm(benchmark::State& state) {
    Command(state, "pcxtoppm " + ThePictures().pcx + " > " + (ThePictures().dir / "n.ppm") + " 2>/dev/null");
}
void BM_PCXWriteNetpbm(benchmark::State& state) {
    // The 256-colour PPM is needed here: an 8-bit PCX has a palette of 256 entries, which the
    // full-colour picture could exceed.
    Command(state, "ppmtopcx -8bit " + ThePictures().ppm256 + " > " + (ThePictures().dir / "n.pcx") + " 2>/dev/null",
            ThePictures().dir / "n.pcx");
}
void BM_PCXReadMagick(benchmark::State& state) {
    Command(state, "/usr/bin/convert " + ThePictures().pcx + " ppm:" + (ThePictures().dir / "m.ppm"));
}
void BM_PCXWriteMagick(benchmark::State& state) {
    Command(state, "/usr/bin/convert " + ThePictures().ppm256 + " -type Palette PCX:" + (ThePictures().dir / "m.pcx"),
            ThePictures().dir / "m.pcx");
}

}  // namespace

// Fixed iteration counts stop the library from choosing its own, which keeps the run short with
// pictures of this size: three passes for our coders, two for the outside tools. Benchmarks run in
// the order of registration, so ours and the tools for one format stand together in the output.
BENCHMARK(BM_GIFEncodeLZWOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GIFEncodeRunLengthOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GIFDecodeOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GIFDecodeGif2rgb)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GIFDecodeEncodeGiftool)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GIFDecodeMagick)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GIFEncodeMagickFromPPM)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BMPReadOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BMPWriteOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BMPReadNetpbm)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BMPWriteNetpbm)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BMPReadMagick)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BMPWriteMagick)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PCXReadOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PCXWriteOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PCXReadNetpbm)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PCXWriteNetpbm)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PCXReadMagick)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PCXWriteMagick)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
