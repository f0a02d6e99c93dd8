#pragma once
// A detached thread that keeps the library loaded while it runs. On Windows a host's
// FreeLibrary during a recording would otherwise unmap the code the recording's
// threads run, and the recording cannot be finished from DllMain: no thread can end
// while the loader lock is held, so joining one there waits forever. The thread holds
// its own reference on the library and drops it as it ends. On Linux likewise: a
// dlclose during a recording would otherwise finish it in the library's destructors,
// give up after their bound and unmap the code under the still running threads. The
// library stays loaded until the recording has ended (at the host's Stop, or the
// process's exit), as after FreeLibrary on Windows.
namespace sorvane {

// Starts body(arg) on such a thread. False when the thread could not be started.
// Any thread.
bool StartLibraryThread(void (*body)(void*), void* arg);

}  // namespace sorvane
