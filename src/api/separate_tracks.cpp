// SetSeparateAudioTracks: a track per sound source beside the mix, from the next Init on.
#include <atomic>

#include "api/recording.h"
#include "sorvane.h"

namespace {

// Any thread; Init reads it once.
std::atomic<bool> gSeparateTracks{false};

}  // namespace

bool sorvane::SeparateAudioTracksWanted() { return gSeparateTracks.load(); }

extern "C" SORVANE_API void SetSeparateAudioTracks(bool enabled) { gSeparateTracks = enabled; }
