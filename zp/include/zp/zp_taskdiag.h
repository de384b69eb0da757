// What a crash report adds about the task that crashed: each kind of session registers a writer
// for the task-list type of its tasks ('POP3', 'POPS', ...), and the report calls the writer of
// the running task with that task's owner object (ZPTaskSetObject).
#pragma once

#include <cstdint>

#include "zp/zp_mem.h"
#include "zp/zp_symbols.h"

// owner is the task's owner object as the session set it; the writer checks it is one of its own
// before it reads it (a task that never set one reports its task number there).
typedef void (*ZPTaskDiagnosticsFn)(void* owner, ZPOutputFn out);

// Sets (or with null removes) the writer for tasks of that task-list type.
void ZPRegisterTaskDiagnostics(uint32_t taskType, ZPTaskDiagnosticsFn fn);
// The running task's diagnostics: its type's writer, called with its owner object, when the task
// has a task-list entry, a writer is registered for its type and an owner object is set. True
// when a writer ran.
bool DumpTaskDiagnostics(ZPOutputFn out);
// The bytes of a handle as two lower-case hex digits each, 32 bytes a line, each line as
// "name: hex" (just "hex" without a name). An invalid handle prints
// "exception caught trying to dump <name> data: p=<handle>, n=0".
void DumpHandleHex(ZPHandle h, const char* name, ZPOutputFn out);
// For tests that read a crash report back: a fault on purpose, a write through a null pointer the
// compiler cannot see (the sanitizers' null check would otherwise stop the process before the
// fault reaches the crash handler, and no report would be written).
void ZPFaultForTest(int32_t value);
