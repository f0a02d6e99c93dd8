#include "support/test_microphones.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <vector>

#include "support/sound_server.h"

namespace sorvane_test {

ScopedTestMicrophones::ScopedTestMicrophones() {
    loaded_ = Reload() && WaitForSound("sorvane_timed_mic", 0.05);
}

ScopedTestMicrophones::~ScopedTestMicrophones() { SoundServer("remove-mics"); }

bool ScopedTestMicrophones::Reload() {
    SoundServer("remove-mics");
    return SoundServer("add-mic") && SoundServer("add-pipe-mic");
}

PipeFeeder::PipeFeeder(double speed, double frequency) {
    std::signal(SIGPIPE, SIG_IGN);
    // The server holds the FIFO open for reading, so this does not block.
    fd_ = open((SoundServerDir() + "/pipe-mic").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    writer_ = std::thread([this, speed, frequency] {
        constexpr int kRate = 44100;
        constexpr int kChunkMs = 10;
        const auto start = std::chrono::steady_clock::now();
        int64_t written = 0, skipped = 0;
        std::vector<int16_t> chunk;
        while (!stop_) {
            // Frames due by now at the feeder's speed.
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            int64_t due = static_cast<int64_t>(elapsed * kRate * speed) - skipped;
            // A server that stopped reading (an idle source is suspended) must not get
            // the whole backlog at once when it reads again.
            if (due - written > kRate / 5) {
                skipped += due - written;
                due = written;
            }
            if (due > written) {
                chunk.resize(static_cast<size_t>(due - written) * 2);
                for (int64_t i = 0; i < due - written; ++i) {
                    const auto v = static_cast<int16_t>(
                        std::lround(0.5 * 32767 * std::sin(2 * M_PI * frequency * (written + i) / kRate)));
                    chunk[2 * i] = chunk[2 * i + 1] = v;
                }
                // Non-blocking: what a full pipe refuses (the server stopped reading) is
                // dropped, and the feeder never waits on the server.
                const size_t bytes = chunk.size() * sizeof(int16_t);
                if (write(fd_, chunk.data(), bytes) < 0 && errno != EAGAIN) break;
                written = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kChunkMs));
        }
    });
}

PipeFeeder::~PipeFeeder() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
}

}  // namespace sorvane_test
