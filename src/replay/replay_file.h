#pragma once
// A saved replay: a snapshot of the replay buffer written into a file of its own.
// The saving (host) thread only; it touches nothing of the recording.
#include <string>

#include "replay/replay_buffer.h"

namespace sorvane {

// Writes the snapshot's span (ReplayStartPts on) into a new file at `path` in
// `format`, with timestamps from 0 and the sound cut to the picture's span. The file
// is complete when this returns true; on failure nothing is left at `path` and *why
// holds the reason.
bool WriteReplayFile(const ReplaySnapshot& snapshot, const std::string& path, const AVOutputFormat* format,
                     std::string* why);

}  // namespace sorvane
