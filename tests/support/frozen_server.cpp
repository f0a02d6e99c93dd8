/*
 * Stops and resumes the sound server's process by signals, with frozen_ recording whether a
 * SIGCONT is owed.
 */
#include "support/frozen_server.h"

#include <signal.h>

#include <fstream>

#include "support/sound_server.h"

namespace sorvane_test {

pid_t SoundServerPid() {
    std::ifstream file(SoundServerDir() + "/runtime/pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
}

// kill with pid 0 would stop the test's own process group.
bool FrozenServer::Freeze() { return frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

void FrozenServer::Thaw() {
    if (frozen_) kill(pid_, SIGCONT);
    frozen_ = false;
}

}  // namespace sorvane_test
