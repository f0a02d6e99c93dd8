#pragma once
// Files named as FFmpeg's file protocol names them: UTF-8 on every platform.
#include <cstdint>
#include <string>

namespace sorvane {

// Deletes the file at path when it is a regular file holding nothing; anything else
// is left as it is.
void RemoveIfEmptyFile(const std::string& path);

// Deletes the regular file at path, whatever it holds; anything else is left.
void RemoveRegularFile(const std::string& path);

// True when path names an existing directory.
bool IsDirectory(const std::string& path);

// The bytes an unprivileged writer may still add to the file system that holds path
// (a file, or the folder of a name not made yet); -1 when it cannot be told.
int64_t FreeBytesAt(const std::string& path);

// What a name or an open descriptor is: a regular file on a disk (a write to it lands
// at once), something else (a pipe, FIFO, device or socket), or nothing found.
enum class FileKind { Missing, Regular, Other };
FileKind KindOfFile(const std::string& path);
FileKind KindOfDescriptor(int fd);

}  // namespace sorvane
