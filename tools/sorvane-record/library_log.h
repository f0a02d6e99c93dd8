#pragma once
// The library's messages and FFmpeg's, received through its log callback: passed on
// to a stream (standard output, or standard error while the recording itself goes to
// standard output), or dropped with --quiet; the reports of a lost sound source are
// noted on the way.
#include <cstdio>

namespace sorvane_record {

class LibraryLog {
public:
    // Installs the callback; a null sink drops every line.
    static void Start(std::FILE* sink);

    static bool microphoneLost();
    static bool systemSoundLost();
};

}  // namespace sorvane_record
