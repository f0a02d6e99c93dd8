/*
 * Derives a per-test directory from gtest's current test and wipes it only when that name changes,
 * so files already written survive later calls within the test.
 */
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace sorvane_test {

std::string TestDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path dir = std::filesystem::path(SORVANE_TEST_OUTPUT_DIR) / name;
    // Remembers the directory last prepared; without it, a second TestFile call would delete the
    // first file.
    static std::string made;
    if (made != dir.string()) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        made = dir.string();
    }
    return dir.string();
}

std::string TestFile(const std::string& name) { return TestDir() + "/" + name; }

}  // namespace sorvane_test
