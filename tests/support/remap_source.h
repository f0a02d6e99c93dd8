#pragma once
// A source of the private sound server remapped from another one, made and unloaded
// by the test: a virtual microphone that delivers only once the source under it does
// (a null sink's monitor renders when the sink's next block is due).
#include <string>

namespace sorvane_test {

class ScopedRemapSource {
public:
    // `master` is the source read (e.g. "<sink>.monitor"); `description` is how the
    // microphone list names it, and what a host passes to Init.
    ScopedRemapSource(const std::string& master, const std::string& name, const std::string& description);
    ~ScopedRemapSource();
    ScopedRemapSource(const ScopedRemapSource&) = delete;
    ScopedRemapSource& operator=(const ScopedRemapSource&) = delete;
    bool loaded() const { return !module_.empty(); }

private:
    std::string module_;
};

}  // namespace sorvane_test
