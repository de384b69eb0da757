// Reading a 50 MB file warm through CDiskFile (every block in the read cache) against `cat` of
// the same file from the page cache, and against a plain read() loop in this process.
#include "zp/zp_file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int64_t kFileSize = 50 * 1024 * 1024;

const std::string& TestFile() {
    static std::string path = [] {
        const char* tmp = getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/zr_diskfile_bench.dat";
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char(i * 131);
        for (int64_t done = 0; done < kFileSize; done += int64_t(chunk.size()))
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) abort();
        close(fd);
        atexit([] { unlink(path.c_str()); });
        return p;
    }();
    return path;
}

void ReadThrough(CDiskFile* f, std::vector<char>& buf) {
    for (int64_t off = 0; off < kFileSize; off += int64_t(buf.size())) {
        int64_t n = int64_t(buf.size());
        f->ReadAt(buf.data(), &n, off, kSeekAbs);
        benchmark::DoNotOptimize(buf.data());
    }
}

CDiskFile* OpenTestFile() {
    CDiskFile* f = NewDiskFile();
    if (f->SetFolderPath(TestFile().c_str()) || f->Open(fsRead, 0)) abort();
    return f;
}

// Warm: the first pass fills the cache; the timed passes are served from it.
void BM_DiskFileWarm(benchmark::State& state) {
    CDiskFile* f = OpenTestFile();
    std::vector<char> buf(size_t(state.range(0)));
    ReadThrough(f, buf);
    for (auto _ : state) ReadThrough(f, buf);
    state.SetBytesProcessed(state.iterations() * kFileSize);
    f->Release();
}
BENCHMARK(BM_DiskFileWarm)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every pass loads its blocks anew from the page cache into the read cache.
void BM_DiskFileCacheLoads(benchmark::State& state) {
    std::vector<char> buf(1 << 20);
    CDiskFile* warm = OpenTestFile();
    ReadThrough(warm, buf);  // the blocks exist; from now on they are reused from the free list
    warm->Release();
    for (auto _ : state) {
        // A changed modification time makes the open drop the file's blocks: every block is
        // read again from the page cache into a recycled cache block.
        utimensat(AT_FDCWD, TestFile().c_str(), nullptr, 0);
        CDiskFile* f = OpenTestFile();
        ReadThrough(f, buf);
        f->Release();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_DiskFileCacheLoads)->Unit(benchmark::kMillisecond)->UseRealTime();

// `cat` of the file to /dev/null (the file is in the page cache after the first run).
void BM_CatPageCache(benchmark::State& state) {
    const std::string& path = TestFile();
    int null = open("/dev/null", O_WRONLY);
    auto run = [&] {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, null, 1);
        char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) abort();
        int status;
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&fa);
    };
    run();
    for (auto _ : state) run();
    state.SetBytesProcessed(state.iterations() * kFileSize);
    close(null);
}
BENCHMARK(BM_CatPageCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// read() in 128 KB pieces, as cat does, without starting a process.
void BM_ReadLoopPageCache(benchmark::State& state) {
    std::vector<char> buf(128 * 1024);
    for (auto _ : state) {
        int fd = open(TestFile().c_str(), O_RDONLY);
        while (read(fd, buf.data(), buf.size()) > 0) benchmark::DoNotOptimize(buf.data());
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ReadLoopPageCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
