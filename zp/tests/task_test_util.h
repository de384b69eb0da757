// Runs a test body as the first-task function of the kernel (the shared helpers, under the
// names the runtime's own tests use).
#pragma once

#include "zr_kernel.h"

namespace tasktest {

using zrtest::RunKernel;
using zrtest::Spawn;

}  // namespace tasktest
