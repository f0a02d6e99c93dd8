#include "platform/broken_pipe.h"

namespace sorvane {

// Windows has no SIGPIPE: a write into a closed pipe fails with an error.
void BlockBrokenPipeSignalOnThisThread() {}

BrokenPipeGuard::BrokenPipeGuard() = default;

BrokenPipeGuard::~BrokenPipeGuard() = default;

}  // namespace sorvane
