#pragma once
// The wall clock of the process that links stepped_wall_clock.cpp, stepped at will:
// it replaces gettimeofday, which FFmpeg's av_gettime (and so its sound inputs'
// packet stamps) reads, as NTP or a user setting the clock would step it.
#include <cstdint>

namespace sorvane_test {

// Moves the wall clock by `us` from now on (negative: back); 0 restores it.
void SetWallClockStep(int64_t us);

}  // namespace sorvane_test
