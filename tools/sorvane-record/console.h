// What the tool needs of the console, per platform: its arguments, the interrupt
// (Ctrl-C), whether a stream is a terminal and writing text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_record {

// Ctrl-C (and on POSIX SIGTERM) only counts: the main loop sees Interrupted() and
// stops the recording. A second interrupt means the user no longer wants to wait for
// the file to be finished: a message, and the process ends with giveUpExitCode.
void InstallInterruptHandler(int giveUpExitCode);

// The command line's arguments in UTF-8, the program's name first. On Windows they
// are read as the system keeps them, in UTF-16: argv holds them in the ANSI code
// page, which loses every character outside it.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Writes UTF-8 text to the stream: to a Windows console as its characters (UTF-16
// through WriteConsoleW), since the console would read bytes in its own code page;
// anywhere else the bytes as they are.
void WriteText(std::FILE* stream, std::string_view text);
bool Interrupted();

// What the user asked for last with SIGUSR1 (pause) or SIGUSR2 (resume) on POSIX:
// Pause, Resume, or None when neither came; never anything but None on Windows.
enum class PauseRequest { None, Pause, Resume };
PauseRequest LastPauseRequest();

// True when the stream is a terminal that understands the progress line's control
// sequences.
bool IsTerminal(std::FILE* stream);

}  // namespace sorvane_record
