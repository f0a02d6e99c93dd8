// The library's entry point: at DLL_PROCESS_DETACH a non-null `reserved` means the
// process is exiting (every other thread is gone); null means FreeLibrary, with the
// threads still running. The C runtime runs the static destructors after this.
#include "platform/process_exit.h"

#include <windows.h>

#include <atomic>

namespace sorvane {
namespace {

std::atomic<bool> threadsEnded{false};

}  // namespace

bool ThreadsEndedByProcessExit() { return threadsEnded.load(); }

bool UnloadHoldsLoaderLock() { return true; }

}  // namespace sorvane

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) sorvane::threadsEnded = true;
    return TRUE;
}
