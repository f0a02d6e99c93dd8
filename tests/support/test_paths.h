#pragma once
#include <string>

namespace sorvane_test {

// A fresh, empty directory for the running test under the build tree.
std::string TestDir();
// TestDir() + "/" + name.
std::string TestFile(const std::string& name);

}  // namespace sorvane_test
