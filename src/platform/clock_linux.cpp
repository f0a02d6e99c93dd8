/*
 * Reads elapsed microseconds from a clock that wall-clock changes cannot move, and sleeps the
 * calling thread for milliseconds.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

namespace sorvane {

int64_t NowUs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

void SleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace sorvane
