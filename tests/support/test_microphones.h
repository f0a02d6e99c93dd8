#pragma once
// Microphones of the private sound server that the fault and clock tests need
// (scripts/sound-server add-mic / add-pipe-mic), and the feeder of the pipe one.
#include <atomic>
#include <string>
#include <thread>

namespace sorvane_test {

// Described as the server lists them.
constexpr char kTimedMicrophone[] = "Sorvane-Timed-Microphone";  // 440 Hz, on the system clock
constexpr char kPipeMicrophone[] = "Sorvane-Pipe-Microphone";    // whatever PipeFeeder writes

// Loads both microphones, unloaded again when destroyed, and waits until the timed
// one delivers its sine.
class ScopedTestMicrophones {
public:
    ScopedTestMicrophones();
    ~ScopedTestMicrophones();
    ScopedTestMicrophones(const ScopedTestMicrophones&) = delete;
    ScopedTestMicrophones& operator=(const ScopedTestMicrophones&) = delete;
    bool loaded() const { return loaded_; }
    // After the server was restarted: loads them again.
    bool Reload();

private:
    bool loaded_ = false;
};

// Writes a sine (signed 16-bit stereo, 44100 Hz) into the pipe microphone at `speed`
// times real time, until destroyed: 1.01 is a device whose clock runs 1 % fast.
class PipeFeeder {
public:
    PipeFeeder(double speed, double frequency);
    ~PipeFeeder();
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;
    bool running() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

}  // namespace sorvane_test
