#include "support/stepped_wall_clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace sorvane_test {
namespace {

std::atomic<int64_t> step{0};

}  // namespace

void SetWallClockStep(int64_t us) { step = us; }

}  // namespace sorvane_test

// Found before the C library's by every shared library of the process.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + sorvane_test::step.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}
