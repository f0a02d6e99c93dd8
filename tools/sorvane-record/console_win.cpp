#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <climits>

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

std::string ToUtf8(const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
    text.resize(static_cast<size_t>(bytes) - 1);
    return text;
}

// The console behind the stream, or null when it goes to a file or a pipe.
HANDLE ConsoleOf(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

}  // namespace

void InstallInterruptHandler(int giveUpExitCode) {
    gGiveUpExitCode = giveUpExitCode;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() { return gInterrupts.load() != 0; }

PauseRequest LastPauseRequest() { return PauseRequest::None; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Without it the C runtime's reading is all there is.
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(ToUtf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

void WriteText(std::FILE* stream, std::string_view text) {
    const HANDLE console = ConsoleOf(stream);
    if (!console || text.empty() || text.size() > INT_MAX) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    const int inBytes = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), inBytes, nullptr, 0);
    std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    if (units <= 0 || MultiByteToWideChar(CP_UTF8, 0, text.data(), inBytes, wide.data(), units) != units) return;
    // What the stream still holds goes first, so the order stays.
    std::fflush(stream);
    for (size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) return;
        done += written;
    }
}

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

}  // namespace sorvane_record
