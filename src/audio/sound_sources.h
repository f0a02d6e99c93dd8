#pragma once
// The sound's part of the record: Init's sound settings, the recording's sound
// sources and the audio bus they feed. Init creates and opens the sources (in the
// order of their lanes: the microphone, then the system sound) and the bus; from the
// first image on each source's capture thread alone calls it, and the mux thread
// alone takes from the bus. How many sources there are says what the recording's
// sound is: none (a silent track), one, or a mix. Owned by the part until Release.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/sound_source.h"
#include "bus/audio_bus.h"

namespace sorvane {

class MicrophoneSource;

struct SoundSources {
    // Init's settings, as ApplyInitParameters stored them.
    std::string micName;  // empty: no microphone
    bool recordSpeaker = false;
    bool probeMicrophone = true;  // false: the stream parameters may come from an earlier probe

    // The sources and the bus. Written by Init and Release only, while no capture
    // thread runs; Wake (Stop, any thread) reads the list under wakeMutex.
    std::vector<std::unique_ptr<SoundSource>> sources;
    AudioBus bus;
    MicrophoneSource* microphone = nullptr;  // in `sources`, when there is one

    bool Mixed() const { return sources.size() > 1; }
    // Adds an opened source; its lane is its index.
    void Add(std::unique_ptr<SoundSource> source);
    // Frees the sources and the bus; safe to repeat. No capture thread may run.
    void Release();
    void Reset() { probeMicrophone = true; }
    // Wakes every source's wait and the bus's reader (Stop). Any thread.
    void WakeAll();
    // Gives up the sources without releasing them: for an unload that may not wait
    // for another thread (platform/process_exit.h). The process frees them as it ends.
    void LeaveToProcess();

private:
    std::mutex wakeMutex_;  // guards `sources` against Wake while Init or Release changes it
};

}  // namespace sorvane
