// The microphone list of the private sound server, with and without a source whose
// description needs escaping.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/microphone_source.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

// Checks the microphone list along two routes: directly through GetMicrophoneList, and as the
// lines printed by the sorvane-record program run as a child process. Each test first calls
// SoundServerDir, directly or through the fixture's SetUp, and then compares against the fixed
// list the server is expected to give. The fixture adds one more source through pactl and removes
// it by the module number pactl printed, so the plain tests still find two sources.
extern char** environ;

namespace {

constexpr char kUntouched = 0x5A;
constexpr char kServerSources[] =
    "[{\"microphone_name\":\"Monitor of Sorvane-Null-Output\"},{\"microphone_name\":\"Sine source at 440 Hz\"}]\n";
constexpr char kQuotedSource[] = "sorvane_quoted";
constexpr char kQuotedDescription[] = "Mic \"Zwei\" K\xC3\xA4se/1";
constexpr char kQuotedEscaped[] = "Mic \\\"Zwei\\\" K\\u00e4se/1";

// Runs a program with its arguments as given (no shell); its exit status, standard
// output in *out.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The p variant searches PATH, so a bare "pactl" works as well as a full path.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read loop, or read would never report the end of
    // the output.
    close(pipeFds[1]);
    std::string text;
    char chunk[512];
    // Reading to the end comes before waitpid: a child with more output than the pipe holds would
    // otherwise block and never exit.
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    if (out) *out = text;
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ListResult {
    int32_t count = 0;
    int32_t length = 0;
    std::string text;
    bool tailUntouched = true;
};

ListResult List() {
    std::vector<char> buffer(1 << 16, kUntouched);
    ListResult r;
    r.length = static_cast<int32_t>(buffer.size());
    r.count = GetMicrophoneList(buffer.data(), &r.length);
    // A negative length, or one above the buffer's 65536 bytes, leaves text empty instead of
    // reading out of bounds.
    if (r.length >= 0 && static_cast<size_t>(r.length) <= buffer.size()) {
        r.text.assign(buffer.data(), r.length);
        // A terminating NUL just after the text would count as a touched byte too.
        for (size_t i = r.length; i < buffer.size(); ++i) r.tailUntouched &= buffer[i] == kUntouched;
    }
    return r;
}

std::string RecordTool() {
    return (std::filesystem::path(SORVANE_TEST_OUTPUT).parent_path() / "tools/sorvane-record/sorvane-record").string();
}

}  // namespace

TEST(ServerMicrophoneList, GivesTheServerSourcesInOrder) {
    sorvane_test::SoundServerDir();
    const ListResult r = List();
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.text, kServerSources);
    // An entry takes 22 characters around its name, plus a comma. The last has no comma, but the
    // closing newline makes up for it: 2 brackets + 46 + 30 + 21 = 99.
    EXPECT_EQ(r.length, 2 + 23 * 2 + 30 + 21);
    EXPECT_TRUE(r.tailUntouched);
}

// A host asks for the size, then offers exactly that, or less: through the export
// against the server, with guard bytes around the buffer.
TEST(ServerMicrophoneList, AskedSizeFitsExactlyAndLessIsRefusedUntouched) {
    sorvane_test::SoundServerDir();
    // A nonsense start value shows that the size query sets the length itself.
    int32_t needed = -7;
    ASSERT_EQ(GetMicrophoneList(nullptr, &needed), 2);
    ASSERT_EQ(needed, static_cast<int32_t>(sizeof kServerSources - 1));
    struct Room {
        int32_t capacity;
        int32_t result;
    };
    // With needed at 99, a room of 99 succeeds and 98 is already refused with -2. The length must
    // come back as 99 either way.
    for (const Room room : {Room{needed, 2}, Room{needed - 1, -2}, Room{16, -2}, Room{0, -2}}) {
        SCOPED_TRACE(room.capacity);
        constexpr size_t kGuard = 32;
        std::vector<char> memory(kGuard + static_cast<size_t>(needed) + kGuard, kUntouched);
        int32_t length = room.capacity;
        EXPECT_EQ(GetMicrophoneList(memory.data() + kGuard, &length), room.result);
        EXPECT_EQ(length, needed);
        // After a refusal nothing counts as written, so the loop below expects the whole block,
        // not just the guards, to be unchanged.
        const size_t written = room.result >= 0 ? static_cast<size_t>(needed) : 0;
        EXPECT_EQ(std::string(memory.data() + kGuard, written), std::string(kServerSources, written));
        for (size_t i = 0; i < memory.size(); ++i)
            if (i < kGuard || i >= kGuard + written) {
            ASSERT_EQ(memory[i], kUntouched) << "byte " << i - kGuard;
        }
    }
}

TEST(ServerMicrophoneList, RecordToolPrintsOneNamePerLine) {
    sorvane_test::SoundServerDir();
    std::string out;
    EXPECT_EQ(RunProgram({RecordTool(), "--list-mics"}, &out), 0);
    EXPECT_EQ(out, "Monitor of Sorvane-Null-Output\nSine source at 440 Hz\n");
}

// A source of the test's own whose description holds a quotation mark and a letter
// outside ASCII; unloaded again at the end.
class QuotedSource : public ::testing::Test {
protected:
    void SetUp() override {
        sorvane_test::SoundServerDir();
        std::string out;
        // No shell strips the single quotes, so they reach pactl and hold the description, with
        // its spaces, together as one value.
        ASSERT_EQ(RunProgram({"pactl", "load-module", "module-null-source", std::string("source_name=") + kQuotedSource,
                       std::string("description='") + kQuotedDescription + "'"},
                      &out),
                  0);
        // pactl prints the new module's number; without its line end it serves as the argument for
        // unloading. If loading fails, module_ stays empty and TearDown unloads nothing.
        module_ = out.substr(0, out.find_first_of("\r\n"));
        ASSERT_FALSE(module_.empty());
    }
    void TearDown() override {
        if (!module_.empty()) {
            EXPECT_EQ(RunProgram({"pactl", "unload-module", module_}), 0);
        }
    }

    std::string module_;
};

TEST_F(QuotedSource, IsListedEscaped) {
    const ListResult r = List();
    EXPECT_EQ(r.count, 3);
    // Cutting 3 from sizeof drops the NUL, the newline and the closing bracket, so the third entry
    // can be appended after the last brace.
    const std::string expected = std::string(kServerSources, sizeof kServerSources - 3) +
                                 ",{\"microphone_name\":\"" + kQuotedEscaped + "\"}]\n";
    EXPECT_EQ(r.text, expected);
    EXPECT_EQ(static_cast<size_t>(r.length), 2 + 23 * 3 + 30 + 21 + std::string(kQuotedEscaped).size());
    EXPECT_TRUE(r.tailUntouched);
}

TEST_F(QuotedSource, OpensByItsListedDescription) {
    const std::string path = sorvane_test::TestFile("quoted.mp4");
    sorvane_test::StdoutCapture capture;
    // Init gets the plain description, not the JSON spelling; the opened input's url then shows it
    // was resolved to the source's name.
    const bool ok = Init(path.c_str(), 640, 480, 4, 0, 30, kQuotedDescription, false);
    const std::string log = capture.Finish();
    ASSERT_TRUE(ok) << log;
    const sorvane::MicrophoneSource* mic = sorvane::gRecorder.sound.microphone;
    ASSERT_NE(mic, nullptr);
    ASSERT_NE(mic->input(), nullptr);
    EXPECT_STREQ(mic->input()->url, kQuotedSource);
    sorvane::gRecorder.ReleaseRecorder();
}

// The tool has to undo the JSON escaping: quotation marks and the UTF-8 letter come out as they
// were given to pactl.
TEST_F(QuotedSource, RecordToolPrintsTheDescriptionAsItIs) {
    std::string out;
    EXPECT_EQ(RunProgram({RecordTool(), "--list-mics"}, &out), 0);
    EXPECT_EQ(out, std::string("Monitor of Sorvane-Null-Output\nSine source at 440 Hz\n") + kQuotedDescription + "\n");
}
