#pragma once
// How the loopbacks keep time while nothing plays. An output with nothing to play
// delivers little or nothing to its loopback; the platform's loopback then hands out
// silence itself, as an audio engine does with silent packets, so that the stream
// stays continuous in time. One rule for both platforms' loopbacks.
#include <cstdint>

namespace sorvane {

// The stream counts as idle once it has delivered nothing for this long; a busy
// machine delays its deliveries by less.
constexpr int64_t kLoopbackIdleAfterUs = 150000;
// While idle, silence is filled up to this much short of real time, so that sound
// starting again lands close to where it belongs.
constexpr int64_t kLoopbackFillBehindUs = 40000;

// Frames of silence due now for a stream at `rate` that started sinceStartUs ago,
// last delivered sinceDeliveryUs ago and has handed out producedFrames (real and
// filled) since its start. Zero while it is not idle or not behind.
inline int64_t IdleSilenceFrames(int64_t sinceStartUs, int64_t sinceDeliveryUs, int64_t producedFrames,
                                 uint32_t rate) {
    if (sinceDeliveryUs < kLoopbackIdleAfterUs) return 0;
    const int64_t dueFrames = (sinceStartUs - kLoopbackFillBehindUs) * static_cast<int64_t>(rate) / 1000000;
    return dueFrames > producedFrames ? dueFrames - producedFrames : 0;
}

}  // namespace sorvane
