// The host's narrow strings are UTF-8 on Linux: the text is validated and each
// invalid sequence replaced with U+FFFD.
#include "core/ansi_to_utf8.h"

#include "core/valid_utf8.h"

namespace sorvane {

std::string AnsiToUtf8(std::string_view text) { return ValidUtf8(text); }

}  // namespace sorvane
