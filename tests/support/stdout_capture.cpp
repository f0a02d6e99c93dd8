/*
 * Points a descriptor at a temporary file and back again, keeping the old target in saved_, whose
 * -1 after Finish makes a later call, such as the destructor's, just return the stored text.
 */
#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sorvane_test {

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
    // Text buffered before the capture must reach the old target, not the file.
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/sorvane-stdout-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Peek() const {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        // pread leaves the file offset alone, which the redirected descriptor shares for its
        // writes.
        const ssize_t n = pread(file_, buffer, sizeof buffer, at);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

std::string StdoutCapture::Finish() {
    if (saved_ < 0) return text_;
    text_ = Peek();
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    saved_ = file_ = -1;
    return text_;
}

}  // namespace sorvane_test
