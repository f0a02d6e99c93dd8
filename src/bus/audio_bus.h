#pragma once
// The audio bus: one lane per sound source, mixed into the one track the encoder
// takes. It alone makes silence (bus/: a gap, an idle or lost source, the end pad,
// a recording without sound) and mixes; everything on it is in the bus format, the
// encoder's: planar float, stereo, 44100 Hz.
//
// Each lane is written by its source's capture thread (through its BusInput) and
// read by the mux thread, under the bus's one lock. The mix is the sum of the lanes
// at the same gain, 1/N for N lanes, fixed for the whole recording: a source that
// starts late comes in at its level at once, and each source's level in the mix
// is the same offset from its solo level (-6.02 dB for two).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/ffmpeg.h"

namespace sorvane {

// Samples per encoded audio frame, the unit the mux thread takes.
constexpr int32_t kAudioBlockSamples = 1024;

// What the bus carries.
struct BusFormat {
    AVSampleFormat format = AV_SAMPLE_FMT_FLTP;
    int channels = 2;
    int rate = 44100;
};

class AudioBus {
public:
    enum class Take {
        Samples,  // `want` samples were mixed into the frame
        Ended,    // every lane is closed; what was left (fewer than `want`) was mixed
        Late,     // `patienceMs` passed first: nothing was taken
    };

    AudioBus() = default;
    ~AudioBus() { Release(); }
    AudioBus(const AudioBus&) = delete;
    AudioBus& operator=(const AudioBus&) = delete;

    // One lane per source, each reserving room for reserveSamples. Init, before any
    // thread of the recording exists; false when out of memory.
    bool Create(int lanes, const BusFormat& format, int reserveSamples);
    // Frees the lanes; no thread may use the bus any more. Safe to repeat.
    void Release();
    int Lanes() const { return static_cast<int>(lanes_.size()); }
    const BusFormat& format() const { return format_; }

    // The producer of one lane (its capture thread).
    void Write(int lane, uint8_t* const* planes, int n);
    void WriteSilence(int lane, int64_t n);
    // The lane's end of stream: its reader mixes what is left, then silence.
    void Close(int lane);

    // The mux thread: waits until every lane holds `want` samples or is closed, for at
    // most patienceMs when that is not negative, and mixes up to `want` samples into
    // frame's planes from sample `offset` on (*got). Without lanes it is silence at once.
    // laneFrames (null: none wanted): one frame per lane that receives the same stretch
    // of that lane alone, at the same offset (a track per source).
    Take TakeMixed(AVFrame* frame, int offset, int want, int patienceMs, int* got,
                   AVFrame* const* laneFrames = nullptr);
    // A take of `want` samples would not wait.
    bool Ready(int want);
    // Wakes the waits on the bus (Stop) under its lock, so that no wake-up is lost:
    // DiscardUntil looks at its flag again; a take looks at the lanes again and waits
    // on (after Stop its producers close them, and the mux thread's takes are bounded).
    void WakeReaders();
    // The failure path: throws away what the lanes hold, and what they are given from
    // then on, until `stop` is set (Stop wakes the wait with WakeReaders).
    void DiscardUntil(const std::atomic<bool>& stop);
    // Throws away what the lanes hold and closes them: nothing more comes.
    void DiscardAndClose();

    // Zeroes frame's samples [from, to): the track carried to the picture's end, and
    // the pad of its last frame.
    static void Silence(AVFrame* frame, int from, int to);

private:
    struct Lane {
        AVAudioFifo* fifo = nullptr;
        bool closed = false;
    };
    // Under mutex_: the samples every lane can give now (the most a closed one holds
    // for a bus whose lanes are all closed).
    bool ReadyLocked(int want) const;
    void MixLocked(AVFrame* frame, int offset, int n, AVFrame* const* laneFrames);

    BusFormat format_;
    std::vector<Lane> lanes_;  // guarded by mutex_ once the recording runs
    SampleBlock scratch_;      // the mux thread's: one lane's share of a mix
    SampleBlock silence_;      // written by the producers under mutex_
    std::mutex mutex_;
    std::condition_variable dataCond_;
};

}  // namespace sorvane
