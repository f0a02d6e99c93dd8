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

// Called first by the library's unload: while such a thread still runs, the unload
// can only be the process's exit (the thread's reference keeps a dlclose from
// unloading), and the library is made to stay mapped until the process ends, so
// that the thread's end cannot unmap it under the exit's destructors.
void KeepLibraryThroughExit();

}  // namespace sorvane
