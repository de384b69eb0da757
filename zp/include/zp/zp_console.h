// Framework start-up and the console.
//
// All console text goes through ZPConsoleWrite: to the console log file "ZaruVevu.LOG" in the
// program's folder (UTF-8 with a byte-order mark per open) and to stdout while the console-output
// switch is on. Writes from several threads are serialised by one lock, so texts never mix.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "zp/zp_types.h"

// Console event numbers handed to the console-event callback.
enum : int {
    kZPConsoleEventClose = 1,     // SIGHUP (the terminal went away)
    kZPConsoleEventCtrlC = 2,     // SIGINT
    kZPConsoleEventBreak = 3,
    kZPConsoleEventLogoff = 4,
    kZPConsoleEventShutdown = 5,  // SIGTERM
};

// Answers true when it handled the event; false lets the signal's default action run.
typedef bool (*ZPConsoleEventProc)(int event);

// The program's own entry, called by ZPFrameworkStart once the runtime is up.
typedef int (*ZPProgramEntryProc)();

int ZPProcessMain(int argc, char** argv, ZPProgramEntryProc entry);
int ZPFrameworkStart(void* instance, int reserved, const char* commandLine, int show, ZPProgramEntryProc entry);

void ZPConsoleWrite(const char* format, va_list args) ZP_PRINTF(1, 0);
void ZPConsolePrintf(const char* format, ...) ZP_PRINTF(1, 2);
// Writes an already formatted text (no % processing) the way ZPConsoleWrite does.
void ZPConsoleWriteText(const char* text, size_t len);
int ZPStreamPrintf(FILE* stream, const char* format, ...) ZP_PRINTF(2, 3);
int ZPStreamVPrintf(FILE* stream, const char* format, va_list args) ZP_PRINTF(2, 0);

void ZPConsoleEnable();
void ZPConsoleOpen(int a, int b, const char* title, int d);
void ZPConsoleLogSet(bool on, bool rollover);
void ZPConsoleLogOpen(void* instance, bool rollover);
void ZPConsoleLogClose();
bool ZPConsoleLogIsOpen();
bool ZPConsoleCtrlHandler(int event);

// Console-output switch (console text reaches stdout only while it is not 0).
void ZPConsoleSetOutput(int value);
int ZPConsoleGetOutput();
void ZPSetConsoleEventCallback(ZPConsoleEventProc proc);
// Text-conversion flag: set just before the program entry runs.
void ZPConsoleSetConvert(bool on);

// The program's folder with a trailing '/' (the folder of /proc/self/exe unless set).
const char* ZPProgramFolder();
void ZPSetProgramFolder(const char* folder);
// Full paths of the console log file and of the previous run's copy.
void ZPConsoleLogPaths(char* current, size_t curSize, char* old, size_t oldSize);
// Test hook: forget that the run has opened the log (the next open is a run's first open again).
void ZPConsoleLogResetRun();

// Console-window operations that do nothing here.
void ZPConsoleSetFont(const char* name, int size);
void* ZPConsoleWindow();
void ZPSetBackgroundMode(int flag);
void ZPConsoleIdle();
