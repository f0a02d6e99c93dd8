#pragma once
// A small tmpfs at a fresh directory of the test's, unmounted at the end: a disk that
// fills up. Mounting needs root, as CI runs.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_paths.h"

namespace sorvane_test {

class SmallDisk {
public:
    explicit SmallDisk(const char* size) : dir_(TestFile("disk")) {
        std::filesystem::create_directories(dir_);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace sorvane_test
