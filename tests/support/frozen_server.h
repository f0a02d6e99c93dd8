#pragma once
// The private sound server made to stop answering (SIGSTOP), as a server whose
// process hangs: it keeps its connections and accepts new ones into its backlog, and
// answers nothing. Resumed when the object goes, whatever the test did.
#include <sys/types.h>

namespace sorvane_test {

// The private PulseAudio server's process, from its pid file; 0 when there is none.
pid_t SoundServerPid();

class FrozenServer {
public:
    explicit FrozenServer(pid_t pid) : pid_(pid) {}
    ~FrozenServer() { Thaw(); }
    FrozenServer(const FrozenServer&) = delete;
    FrozenServer& operator=(const FrozenServer&) = delete;
    // Stops the server; true when it did.
    bool Freeze();
    void Thaw();
    bool frozen() const { return frozen_; }

private:
    pid_t pid_;
    bool frozen_ = false;
};

}  // namespace sorvane_test
