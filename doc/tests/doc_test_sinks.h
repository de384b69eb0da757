// Document buffers for tests: one that collects what is written, one that fails on demand.
#pragma once

#include <string>

#include "doc/docbuf.h"

namespace doctest {

class StringDocBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override {
        text.clear();
        return 0;
    }
    DocStatus Write(const void* data, uint64_t len) override {
        ++writes;
        if (failAfter >= 0 && writes > failAfter) return failStatus;
        text.append(static_cast<const char*>(data), len);
        return 0;
    }
    std::string text;
    int writes = 0;
    int failAfter = -1;  // number of writes that succeed; -1 = all
    DocStatus failStatus = 7151;
};

}  // namespace doctest
