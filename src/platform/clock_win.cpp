// Elapsed time on Windows: the performance counter is monotonic and far finer than
// the 15.6 ms system tick, which would blur the wait for the first sound.
#include "core/clock.h"

#include <windows.h>

namespace sorvane {
namespace {

int64_t CounterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Counter ticks in units of 1/perUnit seconds; whole seconds and the rest apart, so
// the product cannot overflow.
int64_t CounterTo(int64_t ticks, int64_t perUnit) {
    static const int64_t perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return ticks / perSecond * perUnit + ticks % perSecond * perUnit / perSecond;
}

}  // namespace

int32_t ClockMs() {
    static const int64_t origin = CounterNow();
    return static_cast<int32_t>(CounterTo(CounterNow() - origin, 1000));
}

int64_t ClockUs() {
    static const int64_t origin = CounterNow();
    return CounterTo(CounterNow() - origin, 1000000);
}

void SleepMs(int milliseconds) { Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

}  // namespace sorvane
