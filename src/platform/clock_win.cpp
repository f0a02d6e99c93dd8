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

}  // namespace

int32_t ClockMs() {
    static const int64_t origin = CounterNow();
    static const int64_t perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    const int64_t elapsed = CounterNow() - origin;
    // Whole seconds and the rest apart, so the product cannot overflow.
    return static_cast<int32_t>(elapsed / perSecond * 1000 + elapsed % perSecond * 1000 / perSecond);
}

void SleepMs(int milliseconds) { Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

}  // namespace sorvane
