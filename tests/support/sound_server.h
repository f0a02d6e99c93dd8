#pragma once
// The private sound server the sound tests run against (scripts/test-sound-server), and
// a player that puts a tone into its default output.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace sorvane_test {

// The server's directory from the environment; fails the test when it is missing.
std::string SoundServerDir();
// Runs scripts/test-sound-server with the verb; true when it succeeded.
bool SoundServer(const std::string& verb);

// Reads the source until a sample beyond `level` comes; false if none does within
// 5 s. A sink idle before its player started takes up to its two-second block to
// render what the player sends, and its monitor (or a source remapped from it) stays
// silent until then.
bool WaitForSound(const std::string& source, double level);

// A null sink of the test's own, unloaded again when destroyed; its monitor is a
// source that keeps real time, for use as a microphone.
class ScopedNullSink {
public:
    ScopedNullSink(const std::string& name, const std::string& description);
    ~ScopedNullSink();
    ScopedNullSink(const ScopedNullSink&) = delete;
    ScopedNullSink& operator=(const ScopedNullSink&) = delete;
    bool loaded() const { return !module_.empty(); }

private:
    std::string module_;
};

// Plays a sine of the given frequency into a sink (the default one when null)
// until destroyed.
class TonePlayer {
public:
    explicit TonePlayer(double frequency, double amplitude = 0.5, const char* device = nullptr);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    bool running() const { return pipe_ != nullptr; }
    // Waits until the sink renders the tone, as its monitor shows (WaitForSound).
    bool WaitUntilPlaying() const;

private:
    FILE* pipe_ = nullptr;
    std::string monitor_;
    double amplitude_ = 0;
    std::thread writer_;
    std::atomic<bool> stop_{false};
};

}  // namespace sorvane_test
