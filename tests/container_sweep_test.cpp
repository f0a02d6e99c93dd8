// Every container FFmpeg can write, chosen the way a host chooses one: by the output
// name's extension. None may crash or hang the host; each either refuses at Init
// with a message, or records a file that reads back, or reports its failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

struct SweepCase {
    std::string muxer;
    std::string extension;
};

// One case per extension (the first muxer listing it), as the name-based guess
// would reach them; muxers without extensions cannot be chosen by a file name.
std::vector<SweepCase> WritableContainers() {
    std::vector<SweepCase> cases;
    std::set<std::string> seen;
    void* at = nullptr;
    while (const AVOutputFormat* format = av_muxer_iterate(&at)) {
        if (!format->extensions) continue;
        const std::string list = format->extensions;
        const std::string first = list.substr(0, list.find(','));
        if (first.empty() || !seen.insert(first).second) continue;
        cases.push_back({format->name, first});
    }
    return cases;
}

// Lines the library prints for a recording that did not work out.
bool ReportsAFailure(const std::string& log) {
    for (const char* m : {"Error muxing packet\n", "Error writing trailer\n", "Could not write the ", "failed to "})
        if (log.find(m) != std::string::npos) return true;
    return false;
}

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.muxer << " (." << c.extension << ")"; }

class ContainerSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ContainerSweep, RefusesWithAMessageOrRecordsOrReportsItsFailure) {
    const SweepCase& c = GetParam();
    Recording recording;
    recording.path = TestFile("sweep." + c.extension);
    recording.width = 320;
    recording.height = 240;
    recording.fps = 10;
    recording.seconds = 0.5;
    const RecordResult result = RecordFor(recording);
    if (!result.initOk) {
        // "Record: No Audio\n" and then what refused it.
        EXPECT_GT(result.log.size(), std::string("Record: No Audio\n").size()) << "refused without a message";
        EXPECT_FALSE(std::filesystem::exists(recording.path)) << "a refused Init leaves no file behind";
        EXPECT_TRUE(IsDone()) << "a refused Init leaves nothing to wait for";
        return;
    }
    ASSERT_TRUE(result.done) << c.muxer << ": accepted but never finished\n" << result.log;
    EXPECT_NE(result.log.find("All done!\n"), std::string::npos) << result.log;
    if (ReportsAFailure(result.log)) return;
    // Accepted and no failure reported: something was written that says so.
    const MediaInfo info = ReadMedia(recording.path);
    if (info.opened) {
        EXPECT_NE(info.Find(AVMEDIA_TYPE_VIDEO), nullptr) << c.muxer << " lost the picture";
    } else {
        std::error_code error;
        EXPECT_GT(std::filesystem::file_size(recording.path, error), 0u) << c.muxer << ": nothing written\n"
                                                                         << result.log;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMuxer, ContainerSweep, ::testing::ValuesIn(WritableContainers()),
                         [](const auto& info) {
                             std::string name = info.param.muxer + "_" + info.param.extension;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
