#include "source_watch.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define pipe2(ends, flags) _pipe(ends, 4096, _O_BINARY | _O_NOINHERIT)
#define fcntl(fd, cmd, min) _dup(fd)
#define dup2 _dup2
#define close _close
#define read _read
#define write _write
#define STDOUT_FILENO 1
using ssize_t = long long;
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

namespace sorvane_record {
namespace {

// The library's words for a source it lost (a line each).
constexpr char kMicrophoneLost[] = "Microphone lost: ";
constexpr char kSystemSoundLost[] = "System sound lost: ";

void WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t written = write(fd, data, n);
        if (written <= 0) return;  // the reader is gone: the output is dropped, the watch goes on
        data += written;
        n -= static_cast<size_t>(written);
    }
}

}  // namespace

bool SourceWatch::Start() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    std::fflush(stdout);
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // The reader's own copy, which it closes at its end.
    const int forward = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || forward < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        for (int fd : {saved_, forward, ends[0], ends[1]})
            if (fd >= 0) close(fd);
        saved_ = -1;
        return false;
    }
    close(ends[1]);
    reader_ = std::thread([this, from = ends[0], forward] { Pass(from, forward); });
    return true;
}

void SourceWatch::Finish() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    // The pipe's last writer goes with this: the reader sees its end.
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    if (reader_.joinable()) reader_.join();
}

void SourceWatch::Pass(int from, int to) {
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) break;
        WriteAll(to, buffer, static_cast<size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < 256) line += buffer[i];
                continue;
            }
            if (line.rfind(kMicrophoneLost, 0) == 0) microphoneLost_ = true;
            if (line.rfind(kSystemSoundLost, 0) == 0) systemSoundLost_ = true;
            line.clear();
        }
    }
    close(from);
    close(to);
}

}  // namespace sorvane_record
