// The narrow file calls would read the UTF-8 name in the ANSI code page and miss
// any file whose name is not ASCII: the wide calls take it as FFmpeg wrote it.
#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include <climits>
#include <string>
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

void RemoveRegularFile(const std::string& path) {
    const std::vector<wchar_t> wide = WideName(path);
    if (wide.empty()) return;
    const DWORD attributes = GetFileAttributesW(wide.data());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) return;
    DeleteFileW(wide.data());
}

int64_t FreeBytesAt(const std::string& path) {
    // The call takes a folder: the file's own, else the current one.
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::vector<wchar_t> wide = WideName(folder);
    if (wide.empty()) return -1;
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide.data(), &available, nullptr, nullptr)) return -1;
    return static_cast<int64_t>(available.QuadPart);
}

FileKind KindOfFile(const std::string& path) {
    const std::vector<wchar_t> wide = WideName(path);
    if (wide.empty()) return FileKind::Missing;
    WIN32_FILE_ATTRIBUTE_DATA info;
    // Devices (NUL, CON, named pipes) have no attributes of a file.
    if (!GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &info))
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? FileKind::Missing
                                                                                              : FileKind::Other;
    return info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ? FileKind::Other
                                                                                    : FileKind::Regular;
}

FileKind KindOfDescriptor(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1) return FileKind::Missing;
    return GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_DISK ? FileKind::Regular : FileKind::Other;
}

}  // namespace sorvane
