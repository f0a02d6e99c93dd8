#pragma once
// The H.264 levels (Table A-1: the largest frame and macroblock rate of each), for
// checking the level an encoder states for itself: it must admit the stream, or
// strict decoders may refuse it.
#include <cstdint>

namespace sorvane_wine {

struct H264LevelLimit {
    int level;  // level_idc
    int64_t maxFrameMbs, maxMbsPerSec;
};

inline constexpr H264LevelLimit kH264LevelLimits[] = {
    {10, 99, 1485},       {11, 396, 3000},      {12, 396, 6000},      {13, 396, 11880},
    {20, 396, 11880},     {21, 792, 19800},     {22, 1620, 20250},    {30, 1620, 40500},
    {31, 3600, 108000},   {32, 5120, 216000},   {40, 8192, 245760},   {41, 8192, 245760},
    {42, 8704, 522240},   {50, 22080, 589824},  {51, 36864, 983040},  {52, 36864, 2073600},
    {60, 139264, 4177920}, {61, 139264, 8355840}, {62, 139264, 16711680},
};

// The lowest level whose frame size and macroblock rate take width x height at fps.
inline int LowestH264Level(int width, int height, int fps) {
    const int64_t frameMbs = static_cast<int64_t>((width + 15) / 16) * ((height + 15) / 16);
    for (const H264LevelLimit& l : kH264LevelLimits)
        if (frameMbs <= l.maxFrameMbs && frameMbs * fps <= l.maxMbsPerSec) return l.level;
    return 0;
}

}  // namespace sorvane_wine
