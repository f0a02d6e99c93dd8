/*
 * Resets a recording's counters, takes the figures its threads report, and derives a bit rate per
 * output and the encoder's backlog in milliseconds. Begin clears the state, AddOutput then marks
 * outputs present, and the Note methods update counters while the recording runs. Readers load the
 * atomics one by one, so figures read together are not one snapshot.
 */
#include "stats/recording_stats.h"

#include "core/log.h"

namespace sorvane {

RecordingStats& UnattachedStats() {
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static RecordingStats* const stats = new RecordingStats;
    return *stats;
}

void RecordingStats::Begin() {
    imagesReceived = 0;
    framesQueued = 0;
    framesDroppedEncoder = 0;
    framesEncoded = 0;
    framesDroppedOutput = 0;
    fps = 0;
    overloadSaid_ = false;
    for (SourceCounters& s : sources) {
        s.present = false;
        s.silenceSamples = 0;
        s.firstSoundDelayUs = -1;
    }
    for (OutputCounters& o : outputs) {
        o.present = false;
        o.bytesWritten = 0;
        o.framesWritten = 0;
        o.bitRate = 0;
        o.reconnects = 0;
        o.reconnecting = false;
        o.lost = false;
        o.freeBytes = -1;
        o.local = false;
        o.packetBytes = 0;
        // The ring's arrays keep their old contents: with a count of zero no slot is read before
        // it is rewritten.
        o.sampleCount = o.sampleNext = 0;
        o.freeCheckedUs = 0;
    }
}

void RecordingStats::AddOutput(int index, bool localFile, int64_t freeBytes) {
    OutputCounters& o = outputs[index];
    o.local = localFile;
    o.freeBytes = localFile ? freeBytes : -1;
    // Set last, so a reader that sees the output present also sees its freeBytes.
    o.present = true;
}

void RecordingStats::NoteDroppedByEncoder(int64_t n) {
    const int64_t dropped = framesDroppedEncoder += n;
    const int64_t slots = framesQueued + dropped;
    // 10 drops in 10000 slots still return (10 * 1000 <= 10000); 10 in 9999 go on to the message.
    if (dropped < kOverloadMinimum || dropped * kOverloadShare <= slots) return;
    if (!overloadSaid_.exchange(true))
        Log("The encoder is overloaded: %lld of %lld frames dropped so far; lower the resolution or the frame "
            "rate\n",
            static_cast<long long>(dropped), static_cast<long long>(slots));
}

void RecordingStats::NoteOutputBytes(int index, int64_t total, int64_t nowUs) {
    OutputCounters& o = outputs[index];
    o.bytesWritten = total;
    // A sample every quarter second; the rate is what came since the oldest sample
    // within the window (the first one, early in the recording).
    constexpr int64_t kSampleEveryUs = 250000;
    constexpr int kRing = OutputCounters::kSamples;
    // Adding kRing keeps the index from going negative: sampleNext 0 gives 23.
    const int last = (o.sampleNext + kRing - 1) % kRing;
    if (o.sampleCount == 0 || nowUs - o.sampleUs[last] >= kSampleEveryUs) {
        o.sampleUs[o.sampleNext] = nowUs;
        o.sampleBytes[o.sampleNext] = total;
        o.sampleNext = (o.sampleNext + 1) % kRing;
        if (o.sampleCount < kRing) ++o.sampleCount;
    }
    int oldest = (o.sampleNext + kRing - o.sampleCount) % kRing;
    // Stops at the newest sample, so after a gap longer than the window the span is 0 and the
    // previous rate stands.
    for (int k = o.sampleCount; k > 1 && nowUs - o.sampleUs[oldest] > kBitRateWindowUs; --k)
        oldest = (oldest + 1) % kRing;
    const int64_t spanUs = nowUs - o.sampleUs[oldest];
    // 1250000 bytes over 5000000 us give 2000000 bits per second.
    if (spanUs > 0) o.bitRate = (total - o.sampleBytes[oldest]) * 8 * 1000000 / spanUs;
}

void RecordingStats::NoteOutputReopened(int index) {
    OutputCounters& o = outputs[index];
    ++o.reconnects;
    o.reconnecting = false;
}

void RecordingStats::NoteOutputGone(int index) {
    outputs[index].reconnecting = false;
    outputs[index].lost = true;
}

int64_t RecordingStats::EncoderQueueMs() const {
    // Read once, so the value checked against zero is the one divided by.
    const int32_t rate = fps;
    // Every frame queued is encoded once; what is not out yet waits, in the queue or the encoder.
    const int64_t waiting = framesQueued - framesEncoded;
    if (rate <= 0 || waiting <= 0) return 0;
    // 15 frames waiting at 30 fps make 500 ms.
    return waiting * 1000 / rate;
}

}  // namespace sorvane
