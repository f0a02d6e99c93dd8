#pragma once
#include <string>
#include <string_view>

namespace sorvane {

// The text up to its first NUL, read as UTF-8, with each invalid sequence replaced by
// U+FFFD: what the JSON writer and other UTF-8 consumers can take as it is.
std::string ValidUtf8(std::string_view text);

}  // namespace sorvane
