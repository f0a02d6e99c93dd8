#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sorvane_test {

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/sorvane-stdout-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    saved_ = dup(1);
    dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Peek() const {
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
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
    dup2(saved_, 1);
    close(saved_);
    close(file_);
    saved_ = file_ = -1;
    return text_;
}

}  // namespace sorvane_test
