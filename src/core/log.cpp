#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/valid_utf8.h"

namespace sorvane {

namespace {

// Set by the host from any thread, read by every thread that logs.
std::atomic<LogLineCallback> gCallback{nullptr};
// Set by Init from the output's name.
std::atomic<bool> gToStderr{false};

// Hands each line of text (without its line feed) to the callback; empty lines are
// only the spacing of the standard output and are left out.
void EmitLines(LogLineCallback callback, const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) callback(text.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
}

// FFmpeg's lines come in pieces (a prefix, then the text); whole lines only go out.
std::mutex gFfmpegMutex;
std::string gFfmpegPending;  // guarded by gFfmpegMutex
int gFfmpegPrintPrefix = 1;  // guarded by gFfmpegMutex

void FfmpegLog(void* context, int level, const char* format, va_list args) {
    const LogLineCallback callback = gCallback.load();
    if (!callback) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    if (level > av_log_get_level()) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(gFfmpegMutex);
        char piece[1024];
        av_log_format_line2(context, level, format, args, piece, sizeof piece, &gFfmpegPrintPrefix);
        gFfmpegPending += piece;
        size_t end;
        while ((end = gFfmpegPending.find('\n')) != std::string::npos) {
            lines.push_back(gFfmpegPending.substr(0, end));
            gFfmpegPending.erase(0, end + 1);
        }
    }
    // Outside the lock: a callback that logs itself must not deadlock.
    for (const std::string& line : lines)
        if (!line.empty()) callback(ValidUtf8(line).c_str());
}

// FFmpeg is a shared library that outlives an unloaded recorder: its log must not
// keep pointing into this one.
struct FfmpegLogRoute {
    std::atomic<bool> installed{false};
    void Install() {
        if (!installed.exchange(true)) av_log_set_callback(FfmpegLog);
    }
    ~FfmpegLogRoute() {
        if (installed) av_log_set_callback(av_log_default_callback);
    }
};
FfmpegLogRoute gFfmpegRoute;

}  // namespace

std::string LogTextToUtf8(const char* text) {
    std::string converted;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\xA3' && p[1] == '\xBA') {
            converted += "\xEF\xBC\x9A";  // U+FF1A FULLWIDTH COLON
            ++p;
        } else {
            converted += *p;
        }
    }
    return ValidUtf8(converted);
}

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (const LogLineCallback callback = gCallback.load()) {
        va_list copy;
        va_copy(copy, args);
        char small[512];
        const int needed = vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        std::string text;
        if (needed >= static_cast<int>(sizeof small)) {
            text.resize(static_cast<size_t>(needed) + 1);
            vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<size_t>(needed));
        } else if (needed > 0) {
            text = small;
        }
        va_end(args);
        EmitLines(callback, LogTextToUtf8(text.c_str()));
        return;
    }
    FILE* stream = gToStderr ? stderr : stdout;
    vfprintf(stream, format, args);
    va_end(args);
    // A host that redirects stdout to a file or pipe still sees each message as it happens.
    fflush(stream);
}

void SetLogLineCallback(LogLineCallback callback) {
    if (callback) gFfmpegRoute.Install();
    gCallback = callback;
}

void LogToStandardError(bool toStderr) { gToStderr = toStderr; }

}  // namespace sorvane
