#pragma once
// A host that sends its own sound: each step an image, then the samples due for the
// time from that image to the next one (by the host's own clock, which may run fast),
// as a host that renders a frame and its sound together does.
#include <cstdint>
#include <functional>
#include <string>

#include "support/recording_helpers.h"

namespace sorvane_test {

struct HostSoundRun {
    std::string path;
    std::string micName;
    bool speaker = false;  // the system sound as well
    int fps = 30;
    double seconds = 2.0;  // first image to Stop
    int channels = 1;
    int rate = 48000;
    double speed = 1.0;  // samples sent per second of real time, in seconds of sound
    bool declare = true;  // a SendAudio of 0 frames before Init
    // Sound is sent every this many steps, for those steps at once (3 at 30 fps: bursts
    // of 100 ms), with the first step's image.
    int burstSteps = 1;
    // From this step on the host sends in another format (-1: never).
    int switchStep = -1;
    int channels2 = 2;
    int rate2 = 32000;
    // The host's sound at sample `index` for channel `channel`, at `rate` (the format in force); and whether the step's
    // image is white (else black). Steps are 0-based; each sends its image first.
    std::function<float(int64_t index, int channel, int rate)> sample;
    std::function<bool(int step, int64_t firstSample)> white;
};

// Runs it; RecordResult as for RecordFor. The log holds everything said meanwhile.
RecordResult RecordWithHostSound(const HostSoundRun& run);

// Seconds since the file's start of each decoded picture's pts, and whether it is
// white (mean luma above half).
struct FrameShade {
    double seconds;
    bool white;
};
std::vector<FrameShade> FrameShades(const std::string& path);

}  // namespace sorvane_test
