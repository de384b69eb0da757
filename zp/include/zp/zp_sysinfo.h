// What the runtime knows of the machine: the system-information record, a readable
// description of the system and processors, the memory status, and small platform helpers.
#pragma once

#include "zp/zp_types.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    kZPSysFlagAlways = 0x08,  // always set
    kZPSysFlagWindows = 0x10, // a Windows platform (never here)
    kZPSysFlagNT = 0x20,      // the Windows NT family (never here)
};

// Platform codes: 5 Windows NT family, 4 Windows 95/98, 3 Win32s, -1 any other (Linux).
enum : int32_t { kZPPlatformOther = -1 };

class ZPSystemInfo {
  public:
    int32_t GetRecordVersion() const { return fRecordVersion; }
    int32_t GetPlatform() const { return fPlatform; }
    // Kernel version as major x 1000 + minor (6.1 reads 6001); 0 when unknown.
    int32_t GetVersion() const { return fVersion; }
    int32_t GetProcessorCount() const { return fProcessorCount; }
    uint32_t TestFlags(uint32_t mask) const { return fFlags & mask; }

    // Fills the system text and the processor text; either buffer may be null, each is cut
    // to its size - 1 characters.
    void Describe(char* osText, size_t osSize, char* cpuText, size_t cpuSize) const;
    // "Running %s" (and "[%s]" with the processor text) on the diagnostic output.
    void LogDescription() const;

    // The process-wide record, filled on first use.
    static const ZPSystemInfo& Get();

  private:
    ZPSystemInfo();

    int32_t fRecordVersion;
    int32_t fPlatform;
    int32_t fVersion;
    int32_t fProcessorCount;
    uint32_t fFlags;
};

// The processor text of ZPSystemInfo::Describe for a count and a speed (0: unknown).
void ZPFormatProcessorText(char* buffer, size_t size, unsigned long count, unsigned long mhz);

// Memory figures in bytes.
struct ZPMemoryStatus {
    double appTotal; // commit limit
    double appAvail; // least of commit room, physical total and address space left
    double physTotal;
    double physAvail;    // MemAvailable
    double pageTotal;    // commit limit (RAM and swap as the kernel counts them)
    double pageAvail;    // commit limit less what is committed
    double addressTotal; // the process's address space (RLIMIT_AS or the user space size)
    double addressAvail; // less the process's virtual size
};
void ZPGetMemoryStatus(ZPMemoryStatus* status);

// True while the user's cancel request is pending. There is no cancel key here: false.
bool ZPUserCancelled();
inline bool ZPUserAbort() {
    return ZPUserCancelled();
}
// No timer messages here: does nothing.
void ZPPumpTimerMessage();
// number x numerator / denominator through 64 bits, rounded half away from zero; -1 when
// the denominator is 0 or the result does not fit in 32 bits.
int32_t ZPMulDiv(int32_t number, int32_t numerator, int32_t denominator);
// The exit code of a normal end: 0.
int ZPGetExitCode();
