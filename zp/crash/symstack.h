// libdw's line-table and DWARF readers need far more stack than a task's fiber has. Symbol work
// called from a small or unknown stack runs on a private per-thread stack instead.
#pragma once

#include <utility>

namespace zpcrash {

void RunOnSymbolStack(void (*fn)(void*), void* arg);

template <typename F> void OnSymbolStack(F&& f) {
    RunOnSymbolStack([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

} // namespace zpcrash
