// A recording into a pipe whose reader exits or stops reading, with the host in a
// process of its own that keeps SIGPIPE's default disposition (this test process
// may ignore it, which would hide the signal): sorvane-record, and a forked host
// on the library's exports. The host must live on, learn that the output was
// lost, and get IsDone soon after Stop. Also: a FIFO nobody reads does not hang Init,
// and the SIGPIPE guard and block the library's writes run under.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/broken_pipe.h"
#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

extern char** environ;

using namespace sorvane_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the test's end of the pipe does with the recording.
enum class Reader {
    TakesSomeAndExits,  // reads 2000 bytes, then closes its end (`| head -c 2000`)
    ExitsAtOnce,        // closes its end before the first image (the header's write)
    NeverReads,         // keeps its end open and reads nothing (`| sleep 40`)
};

// Reads from fd as the reader does, until the child ended or closing time.
void ActAsReader(Reader reader, int fd, pid_t child, std::chrono::seconds bound) {
    if (reader == Reader::ExitsAtOnce) {
        close(fd);
        return;
    }
    if (reader == Reader::TakesSomeAndExits) {
        size_t taken = 0;
        char bytes[500];
        const auto deadline = Clock::now() + bound;
        while (taken < 2000 && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd, bytes, std::min(sizeof bytes, 2000 - taken));
            if (n <= 0) break;
            taken += static_cast<size_t>(n);
        }
        close(fd);
        return;
    }
    // NeverReads: the end stays open until the child has ended (it is not reaped here).
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
        std::this_thread::sleep_for(20ms);
    }
    close(fd);
}

// Waits for the child within the bound; kills it past the bound.
struct Ended {
    bool exited = false;  // by itself, within the bound
    int code = -1;
    int signal = 0;
    double seconds = 0;  // from the start given
};

Ended WaitForChild(pid_t child, Clock::time_point start, std::chrono::seconds bound) {
    Ended e;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (Clock::now() - start > bound) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            e.seconds = SecondsSince(start);
            return e;
        }
        std::this_thread::sleep_for(20ms);
    }
    e.seconds = SecondsSince(start);
    e.exited = WIFEXITED(status);
    e.code = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return e;
}

struct ToolCase {
    const char* name;
    Reader reader;
};

class ToolIntoPipeTest : public ::testing::TestWithParam<ToolCase> {};

// `sorvane-record --seconds 5 pipe:1.ts | reader`: exit 4 with the reason, by itself,
// and within 10 s of its Stop (at 5 s) however the reader behaves.
TEST_P(ToolIntoPipeTest, ExitsFourWithTheReasonSoonAfterStop) {
    const ToolCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string errPath = TestFile(std::string(c.name) + ".stderr");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, fds[0]);
    posix_spawn_file_actions_addclose(&files, fds[1]);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // As a shell starts it: SIGPIPE at its default, nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeOnly, none;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &pipeOnly);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> args = {SORVANE_RECORD_TOOL, "--seconds", "5", "pipe:1.ts"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&child, SORVANE_RECORD_TOOL, &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    ASSERT_EQ(spawned, 0);
    std::thread reader([&] { ActAsReader(c.reader, fds[0], child, 40s); });
    const Ended e = WaitForChild(child, start, 40s);
    reader.join();
    const std::string err = ReadText(errPath);
    EXPECT_EQ(e.signal, 0) << "killed by signal " << e.signal << "\n" << err;
    ASSERT_TRUE(e.exited) << "still running after " << e.seconds << " s\n" << err;
    EXPECT_EQ(e.code, 4) << err;
    EXPECT_NE(err.find("sorvane-record: the recording into 'pipe:1.ts' failed: the output was lost"), std::string::npos)
        << err;
    // Stop comes at 5 s, IsDone at most 10 s later; starting the tool takes a little.
    EXPECT_LT(e.seconds, 5 + 10 + 2.0) << err;
    // The failed write says why on the line after, in FFmpeg's words.
    const char* reason = c.reader == Reader::NeverReads ? "Error muxing packet\nno answer from the peer in time\n"
                                                        : "Error muxing packet\nBroken pipe\n";
    EXPECT_NE(err.find(reason), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Readers, ToolIntoPipeTest,
                         ::testing::Values(ToolCase{"ReaderExits", Reader::TakesSomeAndExits},
                                           ToolCase{"ReaderNeverReads", Reader::NeverReads}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the forked host reports through its exit code.
enum HostExit {
    kHostInitFailed = 100,
    kHostNotDone = 101,
    kHostDispositionChanged = 102,  // SIGPIPE no longer at its default
    kHostMaskChanged = 103,         // SIGPIPE left blocked on the host's thread
    kHostStillRunning = 104,        // the status never showed the failure
};

// The host: records into pipe:1.<container> (fd 1 is the pipe) until the status
// shows the failure, stops, waits for IsDone; exits with the final status, or one of
// HostExit when something else went wrong.
[[noreturn]] void RunHost(const char* container, int pipeWrite) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(pipeWrite, STDOUT_FILENO);
    close(pipeWrite);
    SetLogCallback([](const char*) {});
    const std::string name = std::string("pipe:1.") + container;
    if (!Init(name.c_str(), 640, 480, 4, 0, 30, "", false)) _exit(kHostInitFailed);
    const std::vector<uint8_t> image = BlockImage(640, 480, 4, 1, 4);
    const std::vector<uint8_t> other = BlockImage(640, 480, 4, 2, 4);
    const auto start = Clock::now();
    bool failed = false;
    for (int call = 0; SecondsSince(start) < 15; ++call) {
        SendImg((call % 2 ? other : image).data());
        if (GetRecordingStatus() != SORVANE_STATUS_RUNNING) {
            failed = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    Stop();
    if (!WaitUntilDone(20s)) _exit(kHostNotDone);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != SIG_DFL) _exit(kHostDispositionChanged);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGPIPE)) _exit(kHostMaskChanged);
    if (!failed) _exit(kHostStillRunning);
    _exit(GetRecordingStatus());
}

struct HostCase {
    const char* name;
    const char* container;
    Reader reader;
};

class HostIntoPipeTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostIntoPipeTest, LivesOnAndLearnsTheOutputWasLost) {
    const HostCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto start = Clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        RunHost(c.container, fds[1]);
    }
    close(fds[1]);
    ActAsReader(c.reader, fds[0], child, 40s);
    const Ended e = WaitForChild(child, start, 40s);
    EXPECT_EQ(e.signal, 0) << "the host was killed by signal " << e.signal;
    ASSERT_TRUE(e.exited) << "the host still ran after " << e.seconds << " s";
    EXPECT_EQ(e.code, SORVANE_STATUS_OUTPUT_LOST) << "see HostExit for codes above 100";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, HostIntoPipeTest,
    ::testing::Values(HostCase{"ReaderExitsDuringTheRecording", "ts", Reader::TakesSomeAndExits},
                      // Matroska writes its header at once: on the host's thread, at the first image.
                      HostCase{"ReaderGoneBeforeTheHeader", "mkv", Reader::ExitsAtOnce},
                      HostCase{"ReaderNeverReads", "ts", Reader::NeverReads}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO that no program reads blocks its open in the kernel: Init gives up as on a
// network peer that does not answer, instead of hanging.
TEST(FifoOutput, WithoutAReaderInitGivesUpWithinTheBound) {
    const std::string fifo = TestFile("unread.ts");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    std::string log;
    SetLogCallback(nullptr);
    const auto start = Clock::now();
    bool ok = true;
    {
        StdoutCapture capture;
        ok = Init(fifo.c_str(), 640, 480, 4, 0, 30, "", false);
        log = capture.Finish();
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(SecondsSince(start), 20.0);
    EXPECT_NE(log.find("Could not open output '" + fifo + "'.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Init: the output '" + fifo + "' gave no answer within 10 s\n"), std::string::npos) << log;
    // A reader that comes later lets the writer left behind end.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader >= 0) close(reader);
}

// The guard around a write on a host's thread: the write into a pipe without reader
// fails with EPIPE, the host is not ended, and afterwards its mask is its own again
// with no SIGPIPE left pending; a SIGPIPE the host had pending before stays its own.
TEST(BrokenPipeGuard, KeepsTheSignalOfAWriteFromTheHostAndNothingElse) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigset_t none, mask, pending;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int fds[2];
        if (pipe(fds) != 0) _exit(10);
        close(fds[0]);
        int failure = 0;
        {
            sorvane::BrokenPipeGuard guard;
            if (write(fds[1], "x", 1) != -1 || errno != EPIPE) failure = 11;
        }
        if (failure) _exit(failure);
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGPIPE)) _exit(12);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) _exit(13);
        // The host's own pending signal (raised while it blocks SIGPIPE) is not taken.
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipeOnly, nullptr);
        raise(SIGPIPE);
        {
            sorvane::BrokenPipeGuard guard;
            [[maybe_unused]] const ssize_t n = write(fds[1], "x", 1);
        }
        sigpending(&pending);
        if (!sigismember(&pending, SIGPIPE)) _exit(14);
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (!sigismember(&mask, SIGPIPE)) _exit(15);
        // A library thread: blocked for good, so the write fails and nothing ends.
        std::thread([&] {
            sorvane::BlockBrokenPipeSignalOnThisThread();
            if (write(fds[1], "x", 1) != -1 || errno != EPIPE) failure = 16;
        }).join();
        _exit(failure);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's exit codes";
}

}  // namespace
