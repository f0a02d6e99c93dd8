// The library loaded with dlopen, as plug-in hosts load it: a dlclose during a
// recording with a stalled reader must not crash the host, and the finish at the
// process's exit must not call a log callback whose host objects are gone.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace std::chrono_literals;

namespace {

using InitFn = bool (*)(const char*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, bool);
using SendImgFn = void (*)(const unsigned char*);
using SetLogCallbackFn = void (*)(void (*)(const char*));

struct Library {
    void* handle = dlopen(SORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    InitFn init = handle ? reinterpret_cast<InitFn>(dlsym(handle, "Init")) : nullptr;
    SendImgFn sendImg = handle ? reinterpret_cast<SendImgFn>(dlsym(handle, "SendImg")) : nullptr;
    SetLogCallbackFn setLogCallback =
        handle ? reinterpret_cast<SetLogCallbackFn>(dlsym(handle, "SetLogCallback")) : nullptr;
    bool ok() const { return init && sendImg && setLogCallback; }
};

// Pictures that change wholly from one image to the next, so that the recording
// soon holds more than a pipe's buffer.
void SendImages(const Library& library, int count) {
    const std::vector<uint8_t> images[] = {sorvane_test::BlockImage(640, 480, 4, 1),
                                           sorvane_test::BlockImage(640, 480, 4, 2)};
    for (int i = 0; i < count; ++i) {
        library.sendImg(images[i % 2].data());
        std::this_thread::sleep_for(10ms);
    }
}

// Reads what is there within the time given; false at end of file.
bool ReadFor(int fd, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (read(fd, buffer, sizeof buffer) <= 0) return false;
    }
}

int WaitExit(pid_t child, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

// One host: its standard output is the recording's pipe; it reports the dlclose's
// return on `unloaded` and exits once `go` closes.
struct UnloadingHost {
    pid_t pid = -1;
    int output = -1, unloaded = -1, go = -1;
};

UnloadingHost StartUnloadingHost() {
    int out[2], done[2], go[2];
    if (pipe(out) || pipe(done) || pipe(go)) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        close(out[0]);
        close(done[0]);
        close(go[1]);
        Library library;
        if (!library.ok()) _exit(10);
        if (!library.init("pipe:1.ts", 640, 480, 4, 0, 30, "", false)) _exit(11);
        SendImages(library, 60);
        dlclose(library.handle);
        if (write(done[1], "u", 1) != 1) _exit(12);
        char c;
        while (read(go[0], &c, 1) > 0) {
        }
        std::exit(0);
    }
    close(out[1]);
    close(done[1]);
    close(go[0]);
    return {pid, out[0], done[0], go[1]};
}

TEST(Dlclose, DuringARecordingWithAStalledReaderDoesNotCrashTheHost) {
    constexpr int kRuns = 20;
    // Every host started before any thread of this process: they run side by side.
    std::vector<UnloadingHost> hosts;
    for (int i = 0; i < kRuns; ++i) {
        hosts.push_back(StartUnloadingHost());
        ASSERT_GT(hosts.back().pid, 0);
    }
    std::vector<int> statuses(kRuns, -1);
    std::vector<bool> unloadedInTime(kRuns, false);
    std::vector<std::thread> readers;
    for (int i = 0; i < kRuns; ++i) {
        readers.emplace_back([&, i] {
            UnloadingHost& host = hosts[i];
            // Nobody reads the recording until dlclose has returned.
            pollfd p{host.unloaded, POLLIN, 0};
            unloadedInTime[i] = poll(&p, 1, 30000) == 1;
            // The reader stalls a while longer, then reads: the recording's threads
            // write again, into code that must still be there.
            std::this_thread::sleep_for(1s);
            ReadFor(host.output, 1500ms);
            close(host.go);
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (ReadFor(host.output, 100ms) && std::chrono::steady_clock::now() < end) {
            }
            statuses[i] = WaitExit(host.pid, 30s);
            close(host.output);
            close(host.unloaded);
        });
    }
    for (std::thread& t : readers) t.join();
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_TRUE(unloadedInTime[i]);
        ASSERT_NE(statuses[i], -1) << "the host hung";
        EXPECT_FALSE(WIFSIGNALED(statuses[i])) << "killed by signal " << WTERMSIG(statuses[i]);
        EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << "status " << statuses[i];
    }
}

// The host's logger, gone at exit before the library's own statics: its end is
// registered after the library was loaded, so it runs first.
int gLateCallFd = -1;
bool gHostGone = false;
void HostLoggerGone() { gHostGone = true; }

void HostLogLine(const char*) {
    if (gHostGone && write(gLateCallFd, "x", 1) != 1) _exit(13);
}

TEST(ExitDuringARecording, TheFinishDoesNotCallTheHostsLogCallback) {
    int late[2];
    ASSERT_EQ(pipe(late), 0);
    const std::string path = sorvane_test::TestFile("exit-callback.mkv");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(late[0]);
        gLateCallFd = late[1];
        Library library;
        if (!library.ok()) _exit(10);
        std::atexit(HostLoggerGone);
        library.setLogCallback(HostLogLine);
        if (!library.init(path.c_str(), 640, 480, 4, 0, 30, "", false)) _exit(11);
        SendImages(library, 30);
        std::exit(0);  // mid-recording: the library's unload finishes the file
    }
    close(late[1]);
    const int status = WaitExit(pid, 30s);
    char c;
    const bool calledLate = read(late[0], &c, 1) == 1;
    close(late[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(calledLate) << "the log callback was called after the host's objects were gone";
    const sorvane_test::MediaInfo info = sorvane_test::ReadMedia(path);
    EXPECT_TRUE(info.opened) << "the recording was still finished";
}

}  // namespace
