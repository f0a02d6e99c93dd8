#include "platform/process_exit.h"

namespace sorvane {

// exit() runs static destructors while every thread still runs.
bool ThreadsEndedByProcessExit() { return false; }

// dlclose and exit run the destructors without a lock other threads need.
bool UnloadHoldsLoaderLock() { return false; }

}  // namespace sorvane
