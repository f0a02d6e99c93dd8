// sorvane-record against the private sound server: the microphone table, and sound
// recorded through --mic and --speaker, read back from the written file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_reader.h"
#include "support/sound_server.h"
#include "support/test_paths.h"
#include "support/tone_check.h"

extern char** environ;

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

constexpr char kSine[] = "Sine source at 440 Hz";

struct ToolResult {
    int code = -1;  // the exit code; -1 when it did not exit by itself in time
    std::string out, err;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs sorvane-record to its end, killing it (and failing) after 60 s. With
// `terminal` its standard output is a pseudo-terminal.
ToolResult RunTool(std::vector<std::string> args, bool terminal = false) {
    const std::string out = TestFile("tool.stdout"), err = TestFile("tool.stderr");
    args.insert(args.begin(), SORVANE_RECORD_TOOL);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1, slave = -1;
    if (terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (terminal)
        posix_spawn_file_actions_adddup2(&files, slave, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, SORVANE_RECORD_TOOL, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ToolResult result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << SORVANE_RECORD_TOOL;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "sorvane-record still running after 60 s";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (status != -1 && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    }
    if (terminal) {
        // The child is gone: what it wrote waits in the terminal, then reads end.
        close(slave);
        char chunk[4096];
        for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) result.out.append(chunk, static_cast<size_t>(n));
        close(master);
    } else {
        result.out = ReadText(out);
    }
    result.err = ReadText(err);
    return result;
}

// The lines of a text, without the carriage returns a terminal adds.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A numbered row of the table: spaces, the number, two spaces and the name.
bool IsRowOf(const std::string& line, const std::string& name) {
    int number = 0, end = 0;
    return std::sscanf(line.c_str(), " %d%n", &number, &end) == 1 && number > 0 && line.substr(end) == "  " + name;
}

TEST(RecordToolSound, ListsTheSineSourceInATableOnATerminal) {
    SoundServerDir();
    const ToolResult r = RunTool({"--list-mics"}, true);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("#  microphone"), std::string::npos) << r.out;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return IsRowOf(l, kSine); }), 1)
        << r.out;
}

// For a script: names alone, exactly as --mic takes them.
TEST(RecordToolSound, ListsTheSineSourceByNameWhenPiped) {
    SoundServerDir();
    const ToolResult r = RunTool({"--list-mics"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kSine), 1) << r.out;
}

TEST(RecordToolSound, MicRecordsTheSineSourcesTone) {
    SoundServerDir();
    const std::string path = TestFile("mic.mp4");
    // The sine source delivers its sound seconds late; only what was captured while
    // recording and arrived before Stop is kept, so give it time.
    const ToolResult r = RunTool({"--mic", kSine, "--seconds", "4", "--size", "640x480", path});
    ASSERT_EQ(r.code, 0) << r.err;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(audio && info.Find(AVMEDIA_TYPE_VIDEO)) << r.err;
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_GT(audio->packets, 0);
    // The summary read the sound back as well.
    EXPECT_NE(r.err.find("audio aac 44100 Hz"), std::string::npos) << r.err;
    // The source delivers two seconds at a time: its burst after the last one that
    // came before Stop is not there, and the track carries silence from there to the
    // picture's end. The first burst holds the tone.
    ExpectTones(path, {.tones = {440}, .others = {300, 600, 1000}, .second = ToneSecond::Early});
}

TEST(RecordToolSound, SpeakerRecordsWhatTheDefaultOutputPlays) {
    SoundServerDir();
    const std::string path = TestFile("speaker.mkv");
    ToolResult r;
    {
        TonePlayer tone(1000);
        ASSERT_TRUE(tone.running());
        ASSERT_TRUE(tone.WaitUntilPlaying());
        r = RunTool({"--speaker", "--seconds", "3", "--size", "640x480", path});
    }
    ASSERT_EQ(r.code, 0) << r.err;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio) << r.err;
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.3);
    // The monitor stream can take over a second to deliver its first sound, which
    // the track places where it was played: the tone is sure in the late second.
    ExpectTones(path, {.tones = {1000}, .others = {440, 700, 2000}, .second = ToneSecond::Late});
}

}  // namespace
