#pragma once
// Files named as FFmpeg's file protocol names them: UTF-8 on every platform.
#include <string>

namespace sorvane {

// Deletes the file at path when it is a regular file holding nothing; anything else
// is left as it is.
void RemoveIfEmptyFile(const std::string& path);

// True when path names an existing directory.
bool IsDirectory(const std::string& path);

}  // namespace sorvane
