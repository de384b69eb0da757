// Console text of a test: the console log file in a scratch program folder, read back whole.
// The program folder, the console output switch and the module levels are restored afterwards.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zr_temp_dir.h"

class ConsoleCapture {
public:
    ConsoleCapture() : dir_("console") {
        oldFolder_ = ZPProgramFolder();
        oldOutput_ = ZPConsoleGetOutput();
        memcpy(levels_, gLogModules, sizeof levels_);
        ZPConsoleLogClose();
        ZPConsoleSetOutput(0);
        ZPSetProgramFolder(dir_.path().c_str());
        ZPConsoleLogResetRun();
        ZPConsoleLogOpen(nullptr, false);
    }
    ~ConsoleCapture() {
        ZPConsoleLogClose();
        ZPSetProgramFolder(oldFolder_.c_str());
        ZPConsoleLogResetRun();
        ZPConsoleSetOutput(oldOutput_);
        memcpy(gLogModules, levels_, sizeof levels_);
    }
    // Everything written so far (the log is closed and opened again to flush it), without the
    // byte-order marks.
    std::string Text() {
        ZPConsoleLogClose();
        std::ifstream in(dir_.file("ZaruVevu.LOG"), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        ZPConsoleLogOpen(nullptr, false);
        // Every open of the log starts with a byte-order mark; the text is what lies between.
        std::string text = s.str();
        for (size_t at; (at = text.find("\xEF\xBB\xBF")) != std::string::npos;) text.erase(at, 3);
        return text;
    }
    const zrtest::TempDir& dir() const { return dir_; }

private:
    zrtest::TempDir dir_;
    std::string oldFolder_;
    int oldOutput_;
    LogModule levels_[kLogModuleCount];
};
