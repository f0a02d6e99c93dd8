#pragma once
#include <string>
#include <string_view>

namespace sorvane {

// The host's narrow text (the process's ANSI code page on Windows, UTF-8 on Linux)
// as UTF-8, up to its first NUL. Bytes the code page leaves undefined are replaced
// as the system's conversion does; on Linux each invalid sequence becomes U+FFFD.
// The conversion is the platform's (src/platform/ansi_to_utf8_*.cpp).
std::string AnsiToUtf8(std::string_view text);

}  // namespace sorvane
