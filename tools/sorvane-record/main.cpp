// sorvane-record: records the test pattern, still images or a video file through the
// library, as a host application would.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "image_source.h"
#include "library_log.h"
#include "microphones.h"
#include "options.h"
#include "print.h"
#include "progress.h"
#include "sorvane.h"

using namespace sorvane_record;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPatternSeconds = 5;
// How long Stop may take to finish the file: the encoders drain what is queued.
constexpr double kDoneBoundSeconds = 60;
// The main loop wakes at least this often to notice signals and print progress.
constexpr double kTick = 0.1;

enum Exit { kOk = 0, kBadArguments = 2, kRefused = 3, kFailed = 4, kSourceLost = 5 };

// The library's own figures of the recording: what it encoded, dropped and wrote.
SorvaneStats ReadStats() {
    SorvaneStats stats{};
    stats.size = sizeof stats;
    if (!GetRecordingStats(&stats)) stats = SorvaneStats{};
    return stats;
}

Figures ProgressFigures() {
    const SorvaneStats stats = ReadStats();
    Figures f;
    f.framesEncoded = stats.framesEncoded;
    f.framesDropped = stats.framesDroppedEncoder + stats.framesDroppedOutput;
    f.bitRate = stats.bitRate;
    return f;
}

int BadArguments(const std::string& reason) {
    Print(stderr, "sorvane-record: %s\nTry 'sorvane-record --help' for the options.\n", reason.c_str());
    return kBadArguments;
}

// Outputs such as tcp:// go to a peer, pipe: to another program: neither can be read back.
bool IsReadableFile(const std::string& output) {
    if (output.compare(0, 5, "pipe:") == 0) return false;
    const size_t scheme = output.find("://");
    return scheme == std::string::npos || output.compare(0, 5, "file:") == 0;
}

// The recording itself on standard output, as FFmpeg's pipe protocol reads the name:
// the messages must not go into it.
bool IsStandardOutput(const std::string& output) {
    if (output.compare(0, 5, "pipe:") == 0) {
        const std::string rest = output.substr(5);
        const bool number = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        return !number || std::strtol(rest.c_str(), nullptr, 10) == 1;
    }
    return output == "-" || output == "/dev/stdout" || output == "/dev/fd/1";
}

// Why a recording failed, for a status of the library's; null when it did not.
const char* FailureReason(int32_t status) {
    switch (status) {
        case SORVANE_STATUS_OUTPUT_FAILED: return "writing the output failed";
        case SORVANE_STATUS_DISK_FULL: return "the disk is full";
        case SORVANE_STATUS_OUTPUT_LOST: return "the output was lost (its receiver went away)";
        case SORVANE_STATUS_FAILED: return "the library failed";
        default: return nullptr;
    }
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void SleepUntil(Clock::time_point start, double seconds) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

int Record(const Options& o, const SourceFormat& f, ImageSource& source, const Picture& first) {
    // --quiet drops the library's lines and FFmpeg's (x264's among them).
    LibraryLog::Start(o.quiet ? nullptr : IsStandardOutput(o.output) ? stderr : stdout);
    InstallInterruptHandler(kFailed);
    if (!Init(o.output.c_str(), f.width, f.height, f.bytesPerPixel, o.flip, f.fps, o.mic.c_str(), o.speaker)) {
        Print(stderr, "sorvane-record: the library refused to record %dx%d at %d fps into '%s'%s\n", f.width,
              f.height, f.fps, o.output.c_str(),
              o.quiet                       ? ""
              : IsStandardOutput(o.output) ? " (its reason is above)"
                                            : " (its reason is on standard output)");
        return kRefused;
    }
    const double limit =
        o.seconds.value_or(o.source == Options::Source::Pattern ? kPatternSeconds : std::numeric_limits<double>::infinity());

    // The library starts its clock in the first call.
    if (o.timecode.empty())
        SendImg(first.image);
    else
        SendImgWithTimeCode(first.image, o.timecode.c_str());
    // Moved on by every pause: the tool's own time is the recording's.
    auto start = Clock::now();

    Progress progress(IsTerminal(stderr));
    bool paused = false;
    Clock::time_point pausedAt;
    std::string error;
    Picture next;
    bool more = source.Next(&next, &error);
    bool interrupted = false;
    for (;;) {
        if (!more && !error.empty()) {
            progress.Interrupt();
            Print(stderr, "sorvane-record: %s; the source ends here\n", error.c_str());
            error.clear();
        }
        const double t = Since(start);
        if (Interrupted()) {
            interrupted = true;
            break;
        }
        const PauseRequest request = LastPauseRequest();
        if (request == PauseRequest::Pause && !paused) {
            Pause();
            paused = true;
            pausedAt = Clock::now();
        } else if (request == PauseRequest::Resume && paused) {
            Resume();
            paused = false;
            start += Clock::now() - pausedAt;
            continue;
        }
        if (paused) {
            progress.Update(Since(pausedAt), ProgressFigures(), "paused");
            std::this_thread::sleep_for(std::chrono::duration<double>(kTick));
            continue;
        }
        if (t >= limit || (!more && t >= source.End())) break;
        // A failed output takes nothing more: no point in recording on.
        if (FailureReason(GetRecordingStatus())) break;
        if (more && next.due <= t) {
            SendImg(next.image);
            more = source.Next(&next, &error);
            continue;
        }
        progress.Update(t, ProgressFigures(), "recording");
        SleepUntil(start, std::min({limit, more ? next.due : source.End(), t + kTick}));
    }
    const double recorded = Since(start);
    Stop();
    if (interrupted) {
        progress.Interrupt();
        Print(stderr, "sorvane-record: interrupted; finishing the file (interrupt again to give up)\n");
    }

    const auto stopped = Clock::now();
    while (!IsDone()) {
        if (Since(stopped) > kDoneBoundSeconds) {
            progress.Interrupt();
            Print(stderr, "sorvane-record: the library did not finish '%s' within %.0f s\n", o.output.c_str(),
                  kDoneBoundSeconds);
            std::fflush(stderr);
            // Its threads still run: leave without the destructors that would meet them.
            std::_Exit(kFailed);
        }
        progress.Update(recorded + Since(stopped), ProgressFigures(), "finishing");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int32_t status = GetRecordingStatus();
    if (const char* reason = FailureReason(status)) {
        progress.Interrupt();
        Print(stderr, "sorvane-record: the recording into '%s' failed: %s\n", o.output.c_str(), reason);
        // What was written before the failure, as far as it can be read.
        if (IsReadableFile(o.output)) PrintReadable(o.output);
        return kFailed;
    }
    progress.Finish(recorded, ProgressFigures(), "recorded ");
    // The recording is whole, but silence stands where a source was gone.
    const bool microphoneLost = LibraryLog::microphoneLost(), systemSoundLost = LibraryLog::systemSoundLost();
    const bool lost = microphoneLost || systemSoundLost || status == SORVANE_STATUS_SOURCE_LOST;
    const int done = lost ? kSourceLost : kOk;
    if (microphoneLost)
        Print(stderr, "sorvane-record: the microphone was lost during the recording; silence stands in for it\n");
    if (systemSoundLost)
        Print(stderr, "sorvane-record: the system sound was lost during the recording; silence stands in for it\n");

    const SorvaneStats stats = ReadStats();
    if (!IsReadableFile(o.output)) {
        Print(stderr, "sorvane-record: sent to %s (not read back), %lld frames written\n", o.output.c_str(),
              static_cast<long long>(stats.outputs[0].framesWritten));
        return done;
    }
    if (stats.framesDroppedEncoder > 0)
        Print(stderr, "sorvane-record: %lld frames dropped: the encoder could not keep up\n",
              static_cast<long long>(stats.framesDroppedEncoder));
    if (stats.framesDroppedOutput > 0)
        Print(stderr, "sorvane-record: %lld frames not written: the output was lost meanwhile\n",
              static_cast<long long>(stats.framesDroppedOutput));
    return PrintSummary(o.output, stats.outputs[0].framesWritten) ? done : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // UTF-8 from here on: what the library and FFmpeg take for names and paths.
    const std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : arguments) pointers.push_back(a.c_str());
    Options o;
    std::string error;
    if (!ParseOptions(static_cast<int>(pointers.size()), pointers.data(), &o, &error)) return BadArguments(error);
    switch (o.action) {
        case Options::Action::Help: PrintUsage(stdout); return kOk;
        case Options::Action::Version: Print(stdout, "sorvane-record %s\n", SORVANE_VERSION_STRING); return kOk;
        case Options::Action::ListMics: return ListMicrophones(IsTerminal(stdout));
        case Options::Action::Record: break;
    }
    SourceFormat format;
    const auto source = OpenSource(o, &format, &error);
    if (!source) return BadArguments(error);
    Picture first;
    if (!source->Next(&first, &error))
        return BadArguments(error.empty() ? "'" + o.video + "' holds no pictures" : error);
    return Record(o, format, *source, first);
}
