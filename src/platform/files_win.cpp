// The narrow file calls would read the UTF-8 name in the ANSI code page and miss
// any file whose name is not ASCII: the wide calls take it as FFmpeg wrote it.
#include "platform/files.h"

#include <windows.h>

#include <climits>
#include <vector>

namespace sorvane {

namespace {

// The UTF-8 name as the wide calls take it; empty when it cannot be converted.
std::vector<wchar_t> WideName(const std::string& path) {
    if (path.empty() || path.size() >= INT_MAX) return {};
    const int bytes = static_cast<int>(path.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, path.data(), bytes, nullptr, 0);
    if (units <= 0) return {};
    std::vector<wchar_t> wide(static_cast<size_t>(units) + 1, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, path.data(), bytes, wide.data(), units) != units) return {};
    return wide;
}

}  // namespace

bool IsDirectory(const std::string& path) {
    const std::vector<wchar_t> wide = WideName(path);
    if (wide.empty()) return false;
    const DWORD attributes = GetFileAttributesW(wide.data());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void RemoveIfEmptyFile(const std::string& path) {
    const std::vector<wchar_t> wide = WideName(path);
    if (wide.empty()) return;
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &info)) return;
    const bool regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    if (regular && info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) DeleteFileW(wide.data());
}

}  // namespace sorvane
