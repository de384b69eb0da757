// Runs a test body as the first-task function of the task kernel, and tasks from functions the
// caller keeps alive. Shared by the test programs and benchmarks of every library.
#pragma once

#include <functional>

#include "zp/zp_task.h"

namespace zrtest {

inline std::function<void()>& KernelBody() {
    static std::function<void()> body;
    return body;
}

// body() creates tasks; then scheduling starts and runs until no task is left.
inline ZPErr RunKernel(std::function<void()> body) {
    KernelBody() = std::move(body);
    return ZPTaskRunKernel(0, nullptr, 0,
                           [](void*) -> ZPErr {
                               KernelBody()();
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

}  // namespace zrtest
