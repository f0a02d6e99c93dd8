/*
 * Counts SIGINT and SIGTERM in a handler and lets the main loop poll the count; arguments and text
 * pass through as the bytes they are.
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

// Runs in the middle of whatever the signal interrupted, so it keeps to write and _exit: stdio or
// exit could meet a lock already held.
void OnSignal(int) {
    gSignals = gSignals + 1;
    if (gSignals > 1) {
        static const char message[] = "\nsorvane-record: interrupted again, giving up; the file may be incomplete\n";
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(gGiveUpExitCode);
    }
}

}  // namespace

void InstallInterruptHandler(int giveUpExitCode) {
    // Set before the handlers go in, so even an immediate signal finds it.
    gGiveUpExitCode = giveUpExitCode;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return gSignals != 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void WriteText(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

}  // namespace sorvane_record
