#pragma once
// Captures what the library prints: redirects file descriptor 1 to a file for the
// lifetime of the object (or until Finish), so messages compare byte for byte.
#include <string>

namespace sorvane_test {

class StdoutCapture {
public:
    // fd 2 captures standard error the same way.
    explicit StdoutCapture(int fd = 1);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores standard output and returns everything written meanwhile.
    std::string Finish();
    // What has been written so far, capture still running.
    std::string Peek() const;

private:
    int fd_ = 1;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string CaptureStdout(F&& f) {
    StdoutCapture capture;
    f();
    return capture.Finish();
}

}  // namespace sorvane_test
