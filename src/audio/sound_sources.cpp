/*
 * Every change to the source list happens under one mutex, which WakeAll also holds while calling
 * into the sources, so none is destroyed during its Wake.
 */
#include "audio/sound_sources.h"

namespace sorvane {

void SoundSources::Add(std::unique_ptr<SoundSource> source) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    sources.push_back(std::move(source));
}

void SoundSources::Release() {
    std::vector<std::unique_ptr<SoundSource>> gone;
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        // A wake that comes after the swap finds an empty list and cannot reach the sources
        // destroyed below.
        gone.swap(sources);
        microphone = nullptr;
    }
    gone.clear();  // outside the lock: closing a device may take a while
    bus.Release();
}

void SoundSources::WakeAll() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        for (const auto& source : sources) source->Wake();
    }
    bus.WakeReaders();
}

void SoundSources::LeaveToProcess() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    // After Release or an earlier call the list is empty, and nothing is allocated.
    if (sources.empty()) return;
    // Deliberately never freed.
    new std::vector<std::unique_ptr<SoundSource>>(std::move(sources));
    sources.clear();
    microphone = nullptr;
}

}  // namespace sorvane
