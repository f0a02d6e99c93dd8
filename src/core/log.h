#pragma once
// The recorder's log. Message texts are fixed; the full-width colon of the thread
// prefixes is the GBK byte pair A3 BA. Each message goes to the host's log callback
// when one is set (as UTF-8 lines), else to standard output, or to standard error
// while the recording's output is standard output itself.

#include <string>

#define SV_COLON "\xA3\xBA"

namespace sorvane {

typedef void (*LogLineCallback)(const char* line);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the host's callback (null: back to the standard streams). The first
// callback also routes FFmpeg's messages (its encoders' too) through it.
void SetLogLineCallback(LogLineCallback callback);

// Standard error instead of standard output for the messages without a callback.
void LogToStandardError(bool toStderr);

// A message's text for the callback: the GBK colon as U+FF1A, any other byte that is
// not UTF-8 as U+FFFD. Exposed for the tests.
std::string LogTextToUtf8(const char* text);

}  // namespace sorvane
