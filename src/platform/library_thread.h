#pragma once
// A detached thread that keeps the library loaded while it runs. On Windows a host's
// FreeLibrary during a recording would otherwise unmap the code the recording's
// threads run, and the recording cannot be finished from DllMain: no thread can end
// while the loader lock is held, so joining one there waits forever. The thread holds
// its own reference on the library and drops it as it ends; on Linux it is a plain
// detached thread.
namespace sorvane {

// Starts body(arg) on such a thread. False when the thread could not be started.
// Any thread.
bool StartLibraryThread(void (*body)(void*), void* arg);

}  // namespace sorvane
