#pragma once
// The one clock of the recording's time: the system's monotonic clock (the
// performance counter on Windows). A step of the wall clock (NTP, a manual change)
// must neither drop frames, stall the sampler nor move the sound. Processor time
// would be wrong too: the recorder measures waiting.
#include <cstdint>

namespace sorvane {

// Microseconds on the monotonic clock, from a fixed point before the process began
// (never 0): the clock the recording's timeline (core/timeline.h) is read on. Any thread.
int64_t NowUs();

void SleepMs(int milliseconds);

}  // namespace sorvane
