/*
 * Signal handlers store what arrived in static flags, and the main loop polls these through
 * Interrupted and LastPauseRequest. Only a second SIGINT or SIGTERM acts inside the handler,
 * ending the process. Until InstallInterruptHandler has run, the signals keep their previous
 * effect. Arguments and text pass through as the bytes they are.
 */
#include "console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace sorvane_record {
namespace {

volatile std::sig_atomic_t gSignals = 0;
volatile std::sig_atomic_t gGiveUpExitCode = 1;
volatile std::sig_atomic_t gPauseRequest = 0;  // 0 none, 1 pause, 2 resume

void OnPauseSignal(int signal) { gPauseRequest = signal == SIGUSR1 ? 1 : 2; }

void OnSignal(int) {
    gSignals = gSignals + 1;
    if (gSignals > 1) {
        static const char message[] = "\nsorvane-record: interrupted again, giving up; the file may be incomplete\n";
        // Only async-signal-safe calls are allowed here, hence write and _exit instead of stdio
        // and exit. The - 1 leaves out the terminating zero.
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(gGiveUpExitCode);
    }
}

}  // namespace

void InstallInterruptHandler(int giveUpExitCode) {
    gGiveUpExitCode = giveUpExitCode;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction pause {};
    pause.sa_handler = OnPauseSignal;
    sigemptyset(&pause.sa_mask);
    // A pause or resume must not make a blocking system call fail with EINTR.
    pause.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &pause, nullptr);
    sigaction(SIGUSR2, &pause, nullptr);
}

PauseRequest LastPauseRequest() {
    const int request = gPauseRequest;
    return request == 1 ? PauseRequest::Pause : request == 2 ? PauseRequest::Resume : PauseRequest::None;
}

bool Interrupted() { return gSignals != 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void WriteText(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

}  // namespace sorvane_record
