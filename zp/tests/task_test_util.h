// Runs a test body as the first-task function of the kernel.
#pragma once

#include <functional>

#include "zp/zp_task.h"

namespace tasktest {

inline std::function<void()>& Body() {
    static std::function<void()> body;
    return body;
}

// body() creates tasks; then scheduling starts and runs until no task is left.
inline ZPErr RunKernel(std::function<void()> body) {
    Body() = std::move(body);
    return ZPTaskRunKernel(0, nullptr, 0,
                           [](void*) -> ZPErr {
                               Body()();
                               ZPTaskLeaveCritical(false);
                               ZPTaskYield();
                               ZPTaskEnterCritical(false);
                               return 0;
                           },
                           nullptr);
}

// A task from a capture-less lambda or a std::function kept alive by the caller.
inline ZPTaskID Spawn(std::function<void()>* fn, uint32_t stack = 65536) {
    return ZPTaskCreate(stack, [](ZPTaskID) { (*static_cast<std::function<void()>*>(ZPTaskOwnerData(nullptr)))(); },
                        fn);
}

}  // namespace tasktest
