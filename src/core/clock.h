#pragma once
// Elapsed-time services. The millisecond clock is monotonic wall time: the
// recorder measures waiting for sound, so processor time would be wrong.
#include <cstdint>

namespace sorvane {

// Milliseconds since an arbitrary fixed point (the first call), as a 32-bit count.
int32_t ClockMs();

// Microseconds on the same monotonic clock, since an arbitrary fixed point, as a
// 64-bit count: for spans that may outlast the 32-bit milliseconds (24 days).
int64_t ClockUs();

void SleepMs(int milliseconds);

}  // namespace sorvane
