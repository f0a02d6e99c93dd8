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

int64_t CounterPerSecond() {
    static const int64_t perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return perSecond;
}

// Counter ticks as units of 1/perUnit s: whole seconds and the rest apart, so the
// product cannot overflow.
int64_t Scaled(int64_t ticks, int64_t perUnit) {
    const int64_t perSecond = CounterPerSecond();
    return ticks / perSecond * perUnit + ticks % perSecond * perUnit / perSecond;
}

}  // namespace

// The counter runs from boot, so it is never 0 here.
int64_t NowUs() { return Scaled(CounterNow(), 1000000); }

void SleepMs(int milliseconds) { Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

}  // namespace sorvane
