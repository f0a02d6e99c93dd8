#pragma once
// What the outputs add to the recording's counters (stats/recording_stats.h). Mux
// thread only.
#include "output/output_target.h"
#include "stats/recording_stats.h"

namespace sorvane {

// After a packet of packetBytes went to `target` (0 once its header went out): the
// bytes that reached it so far, its bit rate, and once a second the room on its disk.
void CountOutputWrite(RecordingStats& stats, const OutputTarget& target, int packetBytes);
// After its trailer: one file's bytes are its size, what the muxer rewrote in place
// (a header's durations, an index) counted once.
void CountOutputFinished(RecordingStats& stats, const OutputTarget& target);

}  // namespace sorvane
