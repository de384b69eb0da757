// A scratch buffer of kZPPoolBufferSize (8000) bytes borrowed from the runtime's pool for
// the life of one output call, so formatting front ends keep task stacks small.
#pragma once

#include "zp/zp_mem.h"

class ZPPoolBuffer {
  public:
    ZPPoolBuffer() : fData(ZPGetPoolBuffer(&fToken)) {}
    ~ZPPoolBuffer() {
        if (fData) ZPReleasePoolBuffer(&fToken);
    }
    ZPPoolBuffer(const ZPPoolBuffer&) = delete;
    ZPPoolBuffer& operator=(const ZPPoolBuffer&) = delete;

    char* Data() const { return fData; }
    static constexpr size_t Size() { return kZPPoolBufferSize; }

  private:
    int fToken = -1;
    char* fData;
};
