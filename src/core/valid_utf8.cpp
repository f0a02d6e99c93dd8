// UTF-8 made valid: each maximal invalid subpart becomes one U+FFFD.
#include "core/valid_utf8.h"

#include <cstdint>

namespace sorvane {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 when it is not valid; in
// that case *maximal is the length of its longest valid prefix (at least 1), which
// is what one replacement character stands for.
size_t ValidSequence(std::string_view s, size_t i, size_t* maximal) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    *maximal = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;        // overlong
        if (b0 == 0xED) hi = 0x9F;        // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;        // overlong
        if (b0 == 0xF4) hi = 0x8F;        // above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<uint8_t>(s[i + k]);
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        *maximal = k + 1;
    }
    return need;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t maximal;
        const size_t len = ValidSequence(text, i, &maximal);
        if (len) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += maximal;
        }
    }
    return out;
}

}  // namespace sorvane
