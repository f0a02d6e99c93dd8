#pragma once
// Whether the process is ending in a way that has already ended the recording's
// threads. On Windows, ExitProcess ends every other thread before it tells the
// library (DLL_PROCESS_DETACH), wherever those threads were and whatever locks
// they held; on Linux, exit runs the library's destructors with them alive.
namespace sorvane {

// True once that has happened: nothing may wait for the recording's threads or take
// a lock they may hold. Any thread.
bool ThreadsEndedByProcessExit();

// True where the library's unload runs under the loader's lock (Windows: DllMain),
// where nothing may be done that waits for another thread: releasing a sound device's
// objects may wait for the audio engine's.
bool UnloadHoldsLoaderLock();

}  // namespace sorvane
