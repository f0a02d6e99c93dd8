/*
 * Pulls mixed blocks out of an AudioBus into plain left and right vectors. Both readers allocate
 * one frame in the bus format, let TakeMixed refill it from offset 0, and append the part that was
 * filled. One goes on until a take reports something other than samples, the other until a
 * requested count is reached.
 */
#include "support/bus_reader.h"

#include "bus/audio_bus.h"
#include "core/ffmpeg.h"

namespace sorvane_test {
namespace {

using sorvane::AudioBus;

// One block of the bus format, as the mux thread's frame.
sorvane::FramePtr BlockFrame(const AudioBus& bus) {
    sorvane::FramePtr frame(av_frame_alloc());
    if (!frame) return frame;
    frame->nb_samples = sorvane::kAudioBlockSamples;
    frame->format = bus.format().format;
    frame->sample_rate = bus.format().rate;
    av_channel_layout_default(&frame->ch_layout, bus.format().channels);
    if (av_frame_get_buffer(frame.get(), 0) < 0) frame.reset();
    return frame;
}

void Append(const AVFrame& frame, int n, BusSamples* out) {
    const auto* left = reinterpret_cast<const float*>(frame.data[0]);
    // A mono frame has a single plane, so it is read for both sides and the two vectors stay
    // equally long.
    const auto* right = reinterpret_cast<const float*>(frame.data[frame.ch_layout.nb_channels > 1 ? 1 : 0]);
    out->left.insert(out->left.end(), left, left + n);
    out->right.insert(out->right.end(), right, right + n);
}

}  // namespace

BusSamples TakeUntilEnded(AudioBus& bus) {
    BusSamples out;
    const sorvane::FramePtr frame = BlockFrame(bus);
    if (!frame) return out;
    for (;;) {
        int got = 0;
        const AudioBus::Take take = bus.TakeMixed(frame.get(), 0, sorvane::kAudioBlockSamples, -1, &got);
        // Appending comes before the check, so samples delivered with the last take are kept.
        Append(*frame, got, &out);
        if (take != AudioBus::Take::Samples) return out;
    }
}

bool TakeHeld(AudioBus& bus, int n, BusSamples* out) {
    if (!bus.Ready(n)) return false;
    const sorvane::FramePtr frame = BlockFrame(bus);
    if (!frame) return false;
    while (n > 0) {
        int got = 0;
        const int want = n < sorvane::kAudioBlockSamples ? n : sorvane::kAudioBlockSamples;
        if (bus.TakeMixed(frame.get(), 0, want, 0, &got) == AudioBus::Take::Late) return false;
        Append(*frame, got, out);
        n -= got;
        // An empty take leaves n unchanged, and the loop would never end.
        if (got == 0) return false;
    }
    return true;
}

}  // namespace sorvane_test
