// What the container layer asks of the core-protocol layer above it, as hooks that layer installs
// when it is linked in: where trace lines go, and the busy count of a core-server connection.
#pragma once

#include <cstdint>

class CMGConnObject;

// Trace lines at a level (2: a column or cell kind that is not known). Null: they are dropped.
typedef int (*DataTraceFn)(int level, const char* format, ...);
extern DataTraceFn DataTraceHook;

// The busy count of a connection: while it is above 0 the connection processes no reply. Null
// hook, or a null answer: there is no count to raise.
typedef int32_t* (*DataConnBusyCountFn)(CMGConnObject* conn);
extern DataConnBusyCountFn DataConnBusyCountHook;
