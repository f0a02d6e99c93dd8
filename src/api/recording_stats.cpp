// GetRecordingStats: a snapshot of the record's counters (stats/recording_stats.h),
// read without a lock, in the layout of SorvaneStats.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "api/recording.h"
#include "core/log.h"
#include "output/output_format.h"
#include "platform/files.h"
#include "record/recorder_state.h"

using namespace sorvane;

namespace {

// The first six fields are what every caller knows.
constexpr int64_t kSmallestStatsSize = offsetof(SorvaneStats, bytesWritten) + sizeof(int64_t);
static_assert(sizeof(SorvaneStats) % sizeof(int64_t) == 0, "SorvaneStats holds 64-bit fields only");

std::atomic<bool> gSaidNull{false}, gSaidSmall{false};

int64_t MsOfSamples(int64_t samples, int32_t rate) { return rate > 0 ? samples * 1000 / rate : 0; }

// An output's state: its own standing (the output part's figures: Complete once its
// trailer went out, or the failure that ended it); while it stands Running, the
// recording's.
int64_t OutputStatus(const OutputCounters& o, RecordingStatus own, RecordingStatus recording, bool ended) {
    if (!o.present) return SORVANE_STATUS_NONE;
    if (o.lost || o.reconnecting) return SORVANE_STATUS_OUTPUT_LOST;
    if (own != RecordingStatus::Running) return static_cast<int64_t>(own);
    if (recording == RecordingStatus::NothingRecorded) return SORVANE_STATUS_NOTHING_RECORDED;
    return ended ? static_cast<int64_t>(recording) : SORVANE_STATUS_RUNNING;
}

SorvaneStats Snapshot(const RecorderState& r) {
    const RecordingStats& s = r.stats;
    SorvaneStats out{};
    const RecordingStatus status = r.life.Status();
    // A recording that is over (or never began) has nothing waiting.
    const bool running = !r.life.done.load(std::memory_order_acquire);
    const bool ended = !running && status != RecordingStatus::None;
    out.imagesReceived = s.imagesReceived;
    out.framesEncoded = s.framesEncoded;
    out.framesDroppedEncoder = s.framesDroppedEncoder;
    out.framesDroppedOutput = s.framesDroppedOutput;
    out.encoderQueueMs = running ? s.EncoderQueueMs() : 0;
    out.status = static_cast<int64_t>(status);
    for (int i = 0; i < kStatsSources; ++i) {
        const SourceCounters& c = s.sources[i];
        SorvaneSourceStats& to = out.sources[i];
        to.present = c.present;
        to.silenceFilledMs = MsOfSamples(c.silenceSamples, c.rate);
        const int64_t delayUs = c.firstSoundDelayUs;
        to.firstSoundDelayMs = delayUs < 0 ? -1 : delayUs / 1000;
    }
    for (int i = 0; i < kStatsOutputs; ++i) {
        const OutputCounters& c = s.outputs[i];
        SorvaneOutputStats& to = out.outputs[i];
        to.present = c.present;
        to.bytesWritten = c.bytesWritten;
        to.framesWritten = c.framesWritten;
        to.reconnects = c.reconnects;
        to.reconnecting = c.reconnecting;
        // A pipe's reader that went away is no network peer to reconnect: the
        // recording's status tells that loss.
        const RecordingStatus own = r.out.figures[static_cast<size_t>(i)].status;
        to.lost = c.lost || c.reconnecting || (c.present && own == RecordingStatus::OutputLost);
        to.bitRate = to.lost && running ? 0 : c.bitRate.load();
        to.freeBytes = c.freeBytes;
        to.status = OutputStatus(c, own, status, ended);
        if (c.present) ++out.outputCount;
    }
    const SorvaneOutputStats& first = out.outputs[0];
    out.bytesWritten = first.bytesWritten;
    out.bitRate = first.bitRate;
    out.reconnects = first.reconnects;
    out.reconnecting = first.reconnecting;
    out.freeBytes = first.freeBytes;
    return out;
}

}  // namespace

void sorvane::CountPreparedRecording(RecorderState& r) {
    r.stats.fps = r.video.fps;
    for (const auto& target : r.out.targets) {
        const bool local = IsLocalFileOutput(target->path);
        r.stats.AddOutput(target->index, local, local ? FreeBytesAt(LocalFilePath(target->path)) : -1);
    }
}

void sorvane::ResetStatsNotes() { gSaidNull = gSaidSmall = false; }

extern "C" SORVANE_API bool GetRecordingStats(SorvaneStats* stats) {
    if (!stats) {
        if (!gSaidNull.exchange(true)) Log("GetRecordingStats: stats is null\n");
        return false;
    }
    int64_t size = 0;
    std::memcpy(&size, &stats->size, sizeof size);
    if (size < kSmallestStatsSize) {
        if (!gSaidSmall.exchange(true))
            Log("GetRecordingStats: stats->size is %lld; set it to sizeof(SorvaneStats) (at least %lld)\n",
                static_cast<long long>(size), static_cast<long long>(kSmallestStatsSize));
        return false;
    }
    SorvaneStats snapshot = Snapshot(gRecorder);
    // Whole fields only: an older caller's memory past its struct is not ours.
    const int64_t filled = std::min<int64_t>(size, sizeof snapshot) / sizeof(int64_t) * sizeof(int64_t);
    snapshot.size = filled;
    std::memcpy(stats, &snapshot, static_cast<size_t>(filled));
    return true;
}
