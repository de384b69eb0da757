// The hooks to the core-protocol layer; it installs them.
#include "data/data_hooks.h"

DataTraceFn DataTraceHook = nullptr;
DataConnBusyCountFn DataConnBusyCountHook = nullptr;
