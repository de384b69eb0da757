// Captures the memory layer's diagnostic and console text during one test.
#pragma once

#include "mem/mem_internal.h"

#include <string>
#include <vector>

namespace memtest {

inline std::vector<std::string>*& DiagLines() {
    static std::vector<std::string>* p = nullptr;
    return p;
}
inline std::vector<std::string>*& ConsoleLines() {
    static std::vector<std::string>* p = nullptr;
    return p;
}
inline void DiagSink(const char* t) {
    if (DiagLines()) DiagLines()->push_back(t);
}
inline void ConsoleSink(const char* t) {
    if (ConsoleLines()) ConsoleLines()->push_back(t);
}

struct Capture {
    std::vector<std::string> diag, console;
    Capture() {
        DiagLines() = &diag;
        ConsoleLines() = &console;
        zpmem::MemSetDiagSink(DiagSink);
        zpmem::MemSetConsoleSink(ConsoleSink);
    }
    ~Capture() {
        zpmem::MemSetDiagSink(nullptr);
        zpmem::MemSetConsoleSink(nullptr);
        DiagLines() = nullptr;
        ConsoleLines() = nullptr;
    }
    static bool In(const std::vector<std::string>& v, const std::string& text) {
        for (auto& l : v)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    bool Diag(const std::string& text) const { return In(diag, text); }
    bool Console(const std::string& text) const { return In(console, text); }
    std::string AllConsole() const {
        std::string s;
        for (auto& l : console) s += l;
        return s;
    }
};

inline std::string Ptr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace memtest
