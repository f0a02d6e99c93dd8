#pragma once
// Elapsed-time services, all on the system's monotonic clock (the performance
// counter on Windows): a step of the wall clock (NTP, a manual change) must neither
// drop frames, stall the sampler nor move the sound. Processor time would be wrong
// too: the recorder measures waiting.
#include <cstdint>

namespace sorvane {

// Microseconds on the monotonic clock, from a fixed point before the process began
// (never 0): the clock the recording's timeline is read on. Any thread.
int64_t NowUs();

// Milliseconds since an arbitrary fixed point (the first call), as a 32-bit count.
int32_t ClockMs();

// Microseconds on the same monotonic clock, since an arbitrary fixed point, as a
// 64-bit count: for spans that may outlast the 32-bit milliseconds (24 days).
int64_t ClockUs();

void SleepMs(int milliseconds);

}  // namespace sorvane
