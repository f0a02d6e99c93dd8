// The project's one version number as every part of the build carries it: the
// header's macros, sorvane-record --version, and the shared library's file name and
// soname, each against the number in CMakeLists.txt.
#include <gtest/gtest.h>
#include <sorvane.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ProjectVersion() {
    std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/CMakeLists.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string s = text.str();
    if (!std::regex_search(s, m, std::regex(R"(project\(Sorvane VERSION ([0-9.]+))"))) return "";
    return m[1];
}

// Standard output of a command, with the exit status.
std::string Output(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    *status = pclose(pipe);
    return out;
}

}  // namespace

TEST(Version, HeaderMacrosAreTheProjectVersion) {
    const std::string project = ProjectVersion();
    ASSERT_FALSE(project.empty()) << "no project(Sorvane VERSION ...) in CMakeLists.txt";
    EXPECT_EQ(SORVANE_VERSION_STRING, project);
    EXPECT_EQ(std::to_string(SORVANE_VERSION_MAJOR) + "." + std::to_string(SORVANE_VERSION_MINOR) + "." +
                  std::to_string(SORVANE_VERSION_PATCH),
              project);
}

TEST(Version, RecordToolPrintsTheHeadersVersion) {
    int status = -1;
    const std::string out = Output(std::string("'") + SORVANE_RECORD_TOOL + "' --version", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string("sorvane-record ") + SORVANE_VERSION_STRING + "\n");
}

TEST(Version, SharedLibraryIsNamedForIt) {
    const std::filesystem::path library = SORVANE_LIBRARY_FILE;
    EXPECT_EQ(library.filename().string(), std::string("libsorvane.so.") + SORVANE_VERSION_STRING);
    int status = -1;
    const std::string dynamic = Output("readelf -d '" + library.string() + "'", &status);
    ASSERT_EQ(status, 0) << dynamic;
    EXPECT_NE(dynamic.find("Library soname: [libsorvane.so." + std::to_string(SORVANE_VERSION_MAJOR) + "]"),
              std::string::npos)
        << dynamic;
}
