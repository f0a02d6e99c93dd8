// What the tool needs of the console, per platform: the interrupt (Ctrl-C), whether a
// stream is a terminal, and discarding standard output.
#pragma once

#include <cstdio>

namespace sorvane_record {

// Ctrl-C (and on POSIX SIGTERM) only counts: the main loop sees Interrupted() and
// stops the recording. A second interrupt means the user no longer wants to wait for
// the file to be finished: a message, and the process ends with giveUpExitCode.
void InstallInterruptHandler(int giveUpExitCode);
bool Interrupted();

// True when the stream is a terminal that understands the progress line's control
// sequences.
bool IsTerminal(std::FILE* stream);

// Standard output (where the library logs) goes nowhere from here on.
void DiscardStandardOutput();

}  // namespace sorvane_record
