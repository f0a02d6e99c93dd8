/*
 * Elapsed time from the steady clock, which never runs backwards: NowUs counts from the clock's
 * own epoch, ClockMs and ClockUs each from their own first call.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

namespace sorvane {

int64_t NowUs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

int32_t ClockMs() {
    static const auto origin = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    // 32 signed bits of milliseconds last about 24.8 days from that first call.
    return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

int64_t ClockUs() {
    static const auto origin = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

void SleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace sorvane
