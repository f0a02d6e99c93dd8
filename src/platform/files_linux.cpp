/*
 * Answers from stat and statvfs, keeping no state between calls. stat follows symbolic links, so a
 * link is judged by what it points to.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sorvane {

void RemoveIfEmptyFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) unlink(path.c_str());
}

void RemoveRegularFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) unlink(path.c_str());
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int64_t FreeBytesAt(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
        // A name not made yet is measured by its folder: "a.mkv" gives ".", "/a.mkv" gives "/",
        // "/tmp/a.mkv" gives "/tmp".
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (statvfs(folder.c_str(), &info) != 0) return -1;
    }
    // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of
    // 4096 make 4096000 bytes.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

FileKind KindOfFile(const std::string& path) {
    struct stat info {};
    // Any failure reads as Missing, a folder without search permission included.
    if (stat(path.c_str(), &info) != 0) return FileKind::Missing;
    return S_ISREG(info.st_mode) ? FileKind::Regular : FileKind::Other;
}

FileKind KindOfDescriptor(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return FileKind::Missing;
    return S_ISREG(info.st_mode) ? FileKind::Regular : FileKind::Other;
}

}  // namespace sorvane
