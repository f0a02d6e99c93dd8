#pragma once
#include <string>
#include <string_view>

namespace sorvane {

// The host's narrow strings are UTF-8 on this platform: returns the text up to its
// first NUL with every invalid UTF-8 sequence replaced by U+FFFD.
std::string AnsiToUtf8(std::string_view text);

}  // namespace sorvane
