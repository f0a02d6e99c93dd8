#pragma once
// What the output adds to the recording's counters (stats/recording_stats.h). Mux
// thread only.
#include "output/output_part.h"

namespace sorvane {

// After a packet of packetBytes was written (0 after the trailer): the bytes that
// reached the output so far, its bit rate, and once a second the room on its disk.
void CountOutputWrite(OutputPart& out, int packetBytes);
// After the trailer: a file's bytes are its size, what the muxer rewrote in place
// (a header's durations, an index) counted once.
void CountOutputFinished(OutputPart& out);

}  // namespace sorvane
