#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>

namespace sorvane_record {
namespace {

std::atomic<int> gInterrupts{0};
std::atomic<int> gGiveUpExitCode{1};

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (gInterrupts.fetch_add(1) > 0) {
        static const char message[] = "\nsorvane-record: interrupted again, giving up; the file may be incomplete\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
        ExitProcess(static_cast<UINT>(gGiveUpExitCode.load()));
    }
    return TRUE;
}

}  // namespace

void InstallInterruptHandler(int giveUpExitCode) {
    gGiveUpExitCode = giveUpExitCode;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() { return gInterrupts.load() != 0; }

// A console counts only if it takes the control sequences of the progress line.
bool IsTerminal(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (!_isatty(fd)) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void DiscardStandardOutput() {
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0) return;
    std::fflush(stdout);
    _dup2(null, _fileno(stdout));
    _close(null);
}

}  // namespace sorvane_record
