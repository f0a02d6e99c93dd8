/*
 * Formats in two passes, one to measure and one to fill, so no fixed buffer cuts a message short;
 * WriteText then puts it out.
 */
#include "print.h"

#include <cstdarg>
#include <string>

#include "console.h"

namespace sorvane_record {

void Print(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second needs a copy.
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (size > 0) {
        // The extra byte holds vsnprintf's terminator; the resize below drops it.
        std::string text(static_cast<size_t>(size) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(size));
        WriteText(stream, text);
    }
    va_end(again);
}

}  // namespace sorvane_record
