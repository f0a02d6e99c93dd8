#include "platform/library_thread.h"

#include <windows.h>

#include <new>

namespace sorvane {
namespace {

struct Start {
    void (*body)(void*);
    void* arg;
    HMODULE library;
};

DWORD WINAPI Run(LPVOID raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.body(start.arg);
    // Drops the reference and ends the thread in one call, which returns into no
    // code of the library: this may be what unloads it.
    FreeLibraryAndExitThread(start.library, 0);
}

}  // namespace

bool StartLibraryThread(void (*body)(void*), void* arg) {
    HMODULE library = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Run), &library))
        return false;
    Start* start = new (std::nothrow) Start{body, arg, library};
    HANDLE thread = start ? CreateThread(nullptr, 0, Run, start, 0, nullptr) : nullptr;
    if (!thread) {
        delete start;
        FreeLibrary(library);
        return false;
    }
    CloseHandle(thread);
    return true;
}

// FreeLibrary unloads only once every library thread has dropped its reference, and
// a process exit has ended them all before the library hears of it.
void KeepLibraryThroughExit() {}

}  // namespace sorvane
