// The host's narrow strings are in the process's ANSI code page on Windows: through
// UTF-16 to UTF-8 with the system's own conversions, so the result is what every
// other Windows program makes of the same bytes.
#include "core/ansi_to_utf8.h"

#include <windows.h>

#include <climits>
#include <vector>

namespace sorvane {

std::string AnsiToUtf8(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    // The conversions take int counts; no name or path comes near that.
    if (text.empty() || text.size() >= INT_MAX) return {};
    const int inBytes = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), inBytes, nullptr, 0);
    if (units <= 0) return {};
    std::vector<wchar_t> wide(static_cast<size_t>(units) + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.data(), inBytes, wide.data(), units) != units) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::vector<char> utf8(static_cast<size_t>(bytes) + 1, '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8.data(), bytes, nullptr, nullptr) != bytes)
        return {};
    return std::string(utf8.data());
}

}  // namespace sorvane
