// Internal to the runtime and its tests.
#pragma once

// Forgets the first reading, so the next ZPMicroseconds starts at 1000000 again.
void ZPClockResetForTesting();
