#pragma once
// The numbers behind a recording, as GetRecordingStats reports them. One
// RecordingStats lives in the record (gRecorder.stats) for the library's life; each
// counter has one writer, named at the field, and every field any thread may read is
// an atomic: a reader never takes a lock, so the host's call cannot block on a
// recording thread nor slow one. Init begins them afresh (Begin); the end of a
// recording leaves them as they are, so that they stay its final figures until the
// next Init.
#include <atomic>
#include <cstdint>

namespace sorvane {

// The sound sources have a fixed slot each, whichever lane they got.
enum class SourceSlot : int { Microphone = 0, SystemSound = 1, Application = 2 };
constexpr int kStatsSources = 3;
constexpr int kStatsOutputs = 4;

// One sound source's figures. Written by its capture thread (its BusInput) only,
// which marks the source present when it starts.
struct SourceCounters {
    std::atomic<bool> present{false};               // the source is part of the recording
    std::atomic<int64_t> silenceSamples{0};         // silence its input wrote onto the lane
    std::atomic<int64_t> firstSoundDelayUs{-1};     // -1 until its first sound came
    std::atomic<int32_t> rate{44100};               // the lane's sample rate
};

// One output's figures. Written by the mux thread only (Init's thread before it
// starts); the plain members are that thread's working state and no one else's.
struct OutputCounters {
    std::atomic<bool> present{false};
    std::atomic<int64_t> bytesWritten{0};     // what reached it: all its connections together
    std::atomic<int64_t> framesWritten{0};    // video packets it took
    std::atomic<int64_t> bitRate{0};          // bits per second over the last kBitRateWindowUs
    std::atomic<int64_t> reconnects{0};       // times it was opened again after a loss
    std::atomic<bool> reconnecting{false};    // lost, being opened again
    std::atomic<bool> lost{false};            // lost and given up
    std::atomic<int64_t> freeBytes{-1};       // room left on a local file's disk; -1 otherwise
    bool local = false;
    // Mux thread: a ring of (time, bytes) samples for the bit rate.
    int64_t packetBytes = 0;  // what a muxer that writes its own files (HLS) was given
    static constexpr int kSamples = 24;
    int64_t sampleUs[kSamples] = {};
    int64_t sampleBytes[kSamples] = {};
    int sampleCount = 0;
    int sampleNext = 0;
    int64_t freeCheckedUs = 0;
};

struct RecordingStats {
    static constexpr int64_t kBitRateWindowUs = 5000000;
    // Overloaded once dropped frames pass 1 in kOverloadShare of all, and at least kOverloadMinimum.
    static constexpr int64_t kOverloadShare = 1000;
    static constexpr int64_t kOverloadMinimum = 10;

    std::atomic<int64_t> imagesReceived{0};        // host threads (SendImg)
    std::atomic<int64_t> framesQueued{0};          // sampler: frames put in the video queue
    std::atomic<int64_t> framesDroppedEncoder{0};  // sampler: slots dropped, the queue full too long
    std::atomic<int64_t> framesEncoded{0};         // mux thread: video packets out of the encoder
    std::atomic<int64_t> framesDroppedOutput{0};   // mux thread: video packets no output took
    std::atomic<int32_t> fps{0};                   // Init
    SourceCounters sources[kStatsSources];
    OutputCounters outputs[kStatsOutputs];

    // Init, before any thread of the recording exists: everything back to nothing.
    void Begin();
    // Init, once the output is open: output `index` is part of the recording.
    void AddOutput(int index, bool localFile, int64_t freeBytes);

    // Sampler: n slots dropped; says once per recording that the encoder cannot keep
    // up, once the drops pass their share of every slot so far (queued or dropped).
    void NoteDroppedByEncoder(int64_t n);
    // Mux thread: a video packet that no output took; returns true, what the write
    // of a dropped packet returns.
    bool DroppedByOutput(bool video) {
        if (video) ++framesDroppedOutput;
        return true;
    }

    // Mux thread: output `index` took totalBytes so far, every connection and part together.
    void NoteOutputBytes(int index, int64_t totalBytes, int64_t nowUs);
    // Mux thread: the output was lost and is being opened again; it was opened
    // again; it was given up.
    void NoteOutputDown(int index) { outputs[index].reconnecting = true; }
    void NoteOutputReopened(int index);
    void NoteOutputGone(int index);

    // Capture thread: silence written onto the source's lane; its first sound.
    static void NoteSilence(SourceCounters* s, int64_t samples) {
        if (s) s->silenceSamples += samples;
    }
    static void NoteFirstSound(SourceCounters* s, int64_t delayUs) {
        if (s) s->firstSoundDelayUs = delayUs;
    }
    SourceCounters& Source(SourceSlot slot) { return sources[static_cast<int>(slot)]; }

    // Any thread: frames waiting to be encoded (in the queue or held by the encoder), in ms.
    int64_t EncoderQueueMs() const;

private:
    std::atomic<bool> overloadSaid_{false};
};

// What a part counts into while it belongs to no record (a test's own part); the
// record points its parts at its own stats.
RecordingStats& UnattachedStats();

}  // namespace sorvane
