// Any byte string converts to valid UTF-8 without reading or writing out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ansi_to_utf8.h"

namespace {

// Strict: shortest forms only, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (b < 0x80) {
            n = 1, cp = b;
        } else if ((b >> 5) == 6) {
            n = 2, cp = b & 0x1F;
        } else if ((b >> 4) == 14) {
            n = 3, cp = b & 0x0F;
        } else if ((b >> 3) == 30) {
            n = 4, cp = b & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string out = sorvane::AnsiToUtf8(input);
    if (out.find('\0') != std::string::npos || !ValidUtf8(out)) std::abort();
    // Valid input without NUL comes back unchanged.
    if (input.find('\0') == std::string_view::npos && ValidUtf8(std::string(input)) && out != input) std::abort();
    return 0;
}
