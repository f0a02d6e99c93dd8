#pragma once
// The one process-wide record of the current recording, made of one part per
// concern. The exports reach it as gRecorder; each worker thread is handed the parts
// it works on: the sampler the video part, the capture threads and the mixer the
// sound part, the mux thread (which ends the recording) the whole record.
#include "audio/sound_sources.h"
#include "core/lifecycle.h"
#include "output/output_part.h"
#include "stats/recording_stats.h"
#include "video/video_part.h"

namespace sorvane {

struct RecorderState {
    RecorderState();
    RecorderState(const RecorderState&) = delete;
    RecorderState& operator=(const RecorderState&) = delete;

    // Frees every object of the recording that still exists; safe to repeat.
    void ReleaseRecorder();
    // The field values a finished recording leaves for the next Init.
    void ResetAfterRecording();
    // ReleaseRecorder, then the reset, "All done!" and done under life.mutex, in that
    // order. The caller must not hold life.mutex.
    void EndRecording();
    // The two halves of EndRecording, for a caller with work in between.
    void EndRecordingQuietly();  // ReleaseRecorder and the reset
    void MarkDone();             // "All done!" and done
    // Sets stopRequested and wakes every thread that waits for a unit or for Stop.
    // Any thread; the time of Stop is stored first.
    void RequestStop();

    Lifecycle life;
    VideoPart video;
    SoundSources sound;
    OutputPart out;
    // The counters every part adds to (stats/recording_stats.h); the parts point at it.
    RecordingStats stats;
};

// Lives from the library's load to its unload, where a recording still running is
// finished if that can be done: freed then only when no thread of the recording can
// touch it any more (recorder_state.cpp).
extern RecorderState& gRecorder;

}  // namespace sorvane
