#pragma once
// The recorder's log: every message is one printf to standard output. Message
// texts are fixed; the full-width colon of the thread prefixes is the GBK byte
// pair A3 BA.

#define SV_COLON "\xA3\xBA"

namespace sorvane {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sorvane
