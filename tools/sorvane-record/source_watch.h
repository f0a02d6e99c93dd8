#pragma once
// The library reports a sound source that went away only on its standard output.
// SourceWatch passes that output on unchanged (to the terminal, or wherever --quiet
// sent it) through a pipe, and notes the reports on the way.
#include <atomic>
#include <thread>

namespace sorvane_record {

class SourceWatch {
public:
    SourceWatch() = default;
    ~SourceWatch() { Finish(); }
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    // Puts the pipe in place of standard output. False (and nothing changed) when
    // the pipe cannot be made: the output then goes out unwatched.
    bool Start();
    // Gives standard output back and waits until everything was passed on.
    void Finish();

    bool microphoneLost() const { return microphoneLost_; }
    bool systemSoundLost() const { return systemSoundLost_; }

private:
    void Pass(int from, int to);

    int saved_ = -1;  // standard output as it was
    std::thread reader_;
    std::atomic<bool> microphoneLost_{false}, systemSoundLost_{false};
};

}  // namespace sorvane_record
