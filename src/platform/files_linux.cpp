/*
 * Both functions ask stat about the path; when it fails, nothing is deleted and the path counts as
 * no directory.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

void RemoveIfEmptyFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) unlink(path.c_str());
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace sorvane
