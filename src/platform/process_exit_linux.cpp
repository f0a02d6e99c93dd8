#include "platform/process_exit.h"

namespace sorvane {

// exit() runs static destructors while every thread still runs.
bool ThreadsEndedByProcessExit() { return false; }

}  // namespace sorvane
