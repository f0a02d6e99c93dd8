/*
 * Runs the PulseAudio command line tools as child processes to add sinks, play a tone and listen
 * for it. TonePlayer feeds a pacat pipe from its own thread, while WaitUntilPlaying reads the
 * monitor of the same sink through WaitForSound. The sine is computed from a running sample count,
 * so its phase continues across chunks.
 */
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <vector>

namespace sorvane_test {

std::string SoundServerDir() {
    const char* server = std::getenv("PULSE_SERVER");
    const std::string expected = std::string("unix:") + SORVANE_SOUND_DIR_PATH + "/native";
    // EXPECT_TRUE records a failure without stopping the test, so the path is returned even then.
    EXPECT_TRUE(server && expected == server) << "this test must run against the private sound server";
    return SORVANE_SOUND_DIR_PATH;
}

bool SoundServer(const std::string& verb) {
    const std::string command =
        std::string(SORVANE_SOURCE_DIR_PATH) + "/scripts/test-sound-server " + verb + " '" + SoundServerDir() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

ScopedNullSink::ScopedNullSink(const std::string& name, const std::string& description) {
    const std::string command = "pactl load-module module-null-sink sink_name=" + name +
                                " sink_properties=device.description=" + description + " 2>/dev/null";
    if (FILE* out = popen(command.c_str(), "r")) {
        char line[64] = {};
        // pactl prints the new module's index, for example 23 and a newline; the newline is cut so
        // the index fits into the unload command. Without output module_ stays empty and the
        // destructor unloads nothing.
        if (fgets(line, sizeof line, out)) module_ = std::string(line).substr(0, std::string(line).find('\n'));
        pclose(out);
    }
}

ScopedNullSink::~ScopedNullSink() {
    if (!module_.empty()) std::system(("pactl unload-module " + module_ + " >/dev/null 2>&1").c_str());
}

TonePlayer::TonePlayer(double frequency, double amplitude, const char* device) {
    // Applies to the whole process: if pacat exits early, the next write comes up short and ends
    // the writer's loop instead of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::string command = "pacat --playback --raw --format=float32le --rate=44100 --channels=1 --latency-msec=200";
    if (device) command += std::string(" --device=") + device;
    monitor_ = device ? std::string(device) + ".monitor" : "@DEFAULT_MONITOR@";
    amplitude_ = amplitude;
    pipe_ = popen(command.c_str(), "w");
    if (!pipe_) return;
    writer_ = std::thread([this, frequency, amplitude] {
        constexpr int kRate = 44100, kChunk = 441;
        std::vector<float> chunk(kChunk);
        int64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            for (auto& s : chunk) s = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * n++ / kRate));
            if (fwrite(chunk.data(), sizeof(float), kChunk, pipe_) != kChunk) break;
            fflush(pipe_);
            // Real time, a little ahead: a loaded machine must not starve the player,
            // whose gaps would be silence in what the sink plays.
            next += std::chrono::milliseconds(10);
            // Each chunk lasts 441 / 44100 s = 10 ms, so about 30 chunks go out before the first
            // real sleep, and the writer then stays some 300 ms ahead.
            std::this_thread::sleep_until(next - std::chrono::milliseconds(300));
        }
    });
}

bool WaitForSound(const std::string& source, double level) {
    const std::string command = "timeout 5 parec --raw --format=float32le --rate=44100 --channels=1 "
                                "--latency-msec=10 --device=" + source + " 2>/dev/null";
    FILE* monitor = popen(command.c_str(), "r");
    if (!monitor) return false;
    bool heard = false;
    float block[441];
    while (!heard && fread(block, sizeof(float), 441, monitor) == 441)
        for (float v : block) heard = heard || std::abs(v) > level;
    pclose(monitor);  // parec ends at its next write into the closed pipe, or timeout ended it
    return heard;
}

// Half the amplitude lies well below the sine's peaks: at 0.5, a sample beyond 0.25 counts as
// heard.
bool TonePlayer::WaitUntilPlaying() const { return pipe_ && WaitForSound(monitor_, amplitude_ / 2); }

TonePlayer::~TonePlayer() {
    stop_ = true;
    // The writer uses pipe_ until it ends, so it must be joined before pclose.
    if (writer_.joinable()) writer_.join();
    if (pipe_) pclose(pipe_);
}

}  // namespace sorvane_test
