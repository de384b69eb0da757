// System information from uname, sysconf, sysinfo and /proc.
#include "zp/zp_sysinfo.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Value of a "Name:  N kB" line of /proc/meminfo in bytes; -1 when absent.
double MemInfo(const char* text, const char* name) {
    size_t n = strlen(name);
    for (const char* p = text; p && *p;) {
        if (strncmp(p, name, n) == 0 && p[n] == ':') return strtod(p + n + 1, nullptr) * 1024.0;
        p = strchr(p, '\n');
        if (p) p++;
    }
    return -1;
}

void ReadSmallFile(const char* path, char* buf, size_t size) {
    buf[0] = 0;
    FILE* f = fopen(path, "re");
    if (!f) return;
    size_t n = fread(buf, 1, size - 1, f);
    buf[n] = 0;
    fclose(f);
}

// PRETTY_NAME of /etc/os-release, without its quotes.
bool DistributionName(char* out, size_t size) {
    char buf[4096];
    ReadSmallFile("/etc/os-release", buf, sizeof buf);
    const char* p = strstr(buf, "PRETTY_NAME=");
    if (!p || (p != buf && p[-1] != '\n')) return false;
    p += 12;
    if (*p == '"' || *p == '\'') p++;
    size_t n = strcspn(p, "\"'\n");
    if (n == 0) return false;
    ZPSNPrintf(out, size, "%.*s", int(n), p);
    return true;
}

} // namespace

ZPSystemInfo::ZPSystemInfo()
    : fRecordVersion(1), fPlatform(kZPPlatformOther), fVersion(0), fFlags(kZPSysFlagAlways) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    fProcessorCount = n > 0 ? int32_t(n) : 1;
    utsname u;
    if (uname(&u) == 0) {
        unsigned major = 0, minor = 0;
        if (sscanf(u.release, "%u.%u", &major, &minor) == 2) {
            while (minor > 1000)
                minor /= 10;
            fVersion = int32_t(major * 1000 + minor);
        }
    }
}

const ZPSystemInfo& ZPSystemInfo::Get() {
    static const ZPSystemInfo info;
    return info;
}

void ZPFormatProcessorText(char* buffer, size_t size, unsigned long count, unsigned long mhz) {
    if (mhz)
        ZPSNPrintf(buffer, size, "%lu processor%s installed running at %lu MHz", count, count == 1 ? "" : "s",
                   mhz);
    else
        ZPSNPrintf(buffer, size, "%lu processor%s installed", count, count == 1 ? "" : "s");
}

void ZPSystemInfo::Describe(char* osText, size_t osSize, char* cpuText, size_t cpuSize) const {
    if (osText && osSize) {
        utsname u;
        if (uname(&u) != 0) {
            ZPSNPrintf(osText, osSize, "%s", "unknown operating system");
        } else {
            char dist[256];
            if (DistributionName(dist, sizeof dist))
                ZPSNPrintf(osText, osSize, "%s (%s %s, %s)", dist, u.sysname, u.release, u.machine);
            else
                ZPSNPrintf(osText, osSize, "%s %s (%s)", u.sysname, u.release, u.machine);
        }
    }
    if (cpuText && cpuSize)
        ZPFormatProcessorText(cpuText, cpuSize, (unsigned long)fProcessorCount, ZPProcessorSpeed(3, false));
}

void ZPSystemInfo::LogDescription() const {
    char os[512], cpu[256];
    Describe(os, sizeof os, cpu, sizeof cpu);
    if (cpu[0])
        ZPDebugPrintf("Running %s [%s]", os, cpu);
    else
        ZPDebugPrintf("Running %s", os);
}

void ZPGetMemoryStatus(ZPMemoryStatus* s) {
    if (!s) return;
    *s = ZPMemoryStatus{};
    char meminfo[8192];
    ReadSmallFile("/proc/meminfo", meminfo, sizeof meminfo);
    struct sysinfo si;
    double unit = 1;
    bool haveSi = sysinfo(&si) == 0;
    if (haveSi) unit = si.mem_unit ? double(si.mem_unit) : 1.0;

    double physTotal = MemInfo(meminfo, "MemTotal");
    if (physTotal < 0 && haveSi) physTotal = double(si.totalram) * unit;
    double physAvail = MemInfo(meminfo, "MemAvailable");
    if (physAvail < 0 && haveSi) physAvail = double(si.freeram + si.bufferram) * unit;
    double commitLimit = MemInfo(meminfo, "CommitLimit");
    double committed = MemInfo(meminfo, "Committed_AS");
    if (commitLimit < 0 && haveSi) commitLimit = double(si.totalram + si.totalswap) * unit;
    if (committed < 0) committed = 0;

    double addrTotal = double(1ull << 47); // user address space of x86-64
    rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) addrTotal = double(rl.rlim_cur);
    double vsize = 0;
    char statm[256];
    ReadSmallFile("/proc/self/statm", statm, sizeof statm);
    vsize = strtod(statm, nullptr) * double(sysconf(_SC_PAGESIZE));

    s->physTotal = physTotal > 0 ? physTotal : 0;
    s->physAvail = physAvail > 0 ? physAvail : 0;
    s->pageTotal = commitLimit > 0 ? commitLimit : 0;
    s->pageAvail = commitLimit > committed ? commitLimit - committed : 0;
    // Unless the kernel keeps to its commit limit (overcommit mode 2), what has been committed
    // beyond it still runs: the room left is the memory and swap still free, not a headroom that
    // the other programs' reservations (a sanitizer's shadow, say) have used up on paper.
    char mode[16];
    ReadSmallFile("/proc/sys/vm/overcommit_memory", mode, sizeof mode);
    if (mode[0] != '2') {
        double swapFree = MemInfo(meminfo, "SwapFree");
        double room = (physAvail > 0 ? physAvail : 0) + (swapFree > 0 ? swapFree : 0);
        if (room > s->pageAvail) s->pageAvail = room;
    }
    s->addressTotal = addrTotal;
    s->addressAvail = addrTotal > vsize ? addrTotal - vsize : 0;
    s->appTotal = s->pageTotal;
    double a = s->pageAvail;
    if (s->physTotal < a) a = s->physTotal;
    if (s->addressAvail < a) a = s->addressAvail;
    s->appAvail = a;
}

bool ZPUserCancelled() {
    return false;
}
void ZPPumpTimerMessage() {}
int ZPGetExitCode() {
    return 0;
}

int32_t ZPMulDiv(int32_t number, int32_t numerator, int32_t denominator) {
    if (denominator == 0) return -1;
    int64_t p = int64_t(number) * numerator;
    int64_t d = denominator;
    bool neg = (p < 0) != (d < 0);
    uint64_t ap = p < 0 ? uint64_t(-p) : uint64_t(p);
    uint64_t ad = d < 0 ? uint64_t(-d) : uint64_t(d);
    uint64_t q = (ap + ad / 2) / ad;
    if (q > uint64_t(INT32_MAX) + (neg ? 1 : 0)) return -1;
    return neg ? int32_t(-int64_t(q)) : int32_t(q);
}
