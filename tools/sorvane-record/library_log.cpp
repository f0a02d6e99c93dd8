#include "library_log.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "console.h"
#include "sorvane.h"

namespace sorvane_record {
namespace {

// The library's words for a source it lost (a line each).
constexpr char kMicrophoneLost[] = "Microphone lost: ";
constexpr char kSystemSoundLost[] = "System sound lost: ";

// Set before the callback is installed; the callback runs on the library's threads.
std::FILE* gSink = nullptr;
std::mutex gWriteMutex;  // one line at a time, whichever thread it comes from
std::atomic<bool> gMicrophoneLost{false}, gSystemSoundLost{false};

bool StartsWith(const char* line, const char* prefix) { return std::strncmp(line, prefix, std::strlen(prefix)) == 0; }

void OnLine(const char* line) {
    if (StartsWith(line, kMicrophoneLost)) gMicrophoneLost = true;
    if (StartsWith(line, kSystemSoundLost)) gSystemSoundLost = true;
    if (!gSink) return;
    std::lock_guard<std::mutex> lock(gWriteMutex);
    WriteText(gSink, std::string(line) + "\n");
    std::fflush(gSink);
}

}  // namespace

void LibraryLog::Start(std::FILE* sink) {
    gSink = sink;
    SetLogCallback(OnLine);
}

bool LibraryLog::microphoneLost() { return gMicrophoneLost; }
bool LibraryLog::systemSoundLost() { return gSystemSoundLost; }

}  // namespace sorvane_record
