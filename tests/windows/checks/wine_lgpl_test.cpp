// What only the LGPL DLL (OpenH264, FFmpeg without the GPL) must show under Wine, read
// back on Linux. scripts/test-windows --lgpl fills SORVANE_WINE_RESULTS:
//   exits.txt, video/, speaker/, endpoint/, mic/, mixed/   the test host under Wine 10
//   wine8/noaudio.mp4, wine8/noaudio.mkv, wine8/noaudio-EXT.log, wine8/exits.txt
//                        sorvane-record.exe --seconds 5 under Debian's Wine 8
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "../cases.h"
#include "h264_levels.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"

using namespace sorvane_test;
using namespace sorvane_wine;

namespace {

std::string Path(const std::string& relative) {
    const char* dir = std::getenv("SORVANE_WINE_RESULTS");
    return std::string(dir ? dir : "") + "/" + relative;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each line "NAME: exit CODE" of `file`: every run there, each ended with 0.
void ExpectRunsEndedNormally(const std::string& file, int runs) {
    std::istringstream lines(ReadText(Path(file)));
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        ++seen;
        EXPECT_NE(line.find(": exit 0"), std::string::npos) << line;
    }
    EXPECT_EQ(seen, runs) << Path(file);
}

// The library's line for the encoder: OpenH264 with the High profile and the bit rate
// it was given, in kb/s; 0 when the log has none.
long long StatedKbps(const std::string& log) {
    std::smatch m;
    static const std::regex line("H\\.264 encoder: libopenh264, profile High, ([0-9]+) kb/s\r?\n");
    return std::regex_search(log, m, line) ? std::stoll(m[1]) : 0;
}

TEST(LgplWine10, EveryHostRunEndedNormallyAndNamedOpenH264) {
    ExpectRunsEndedNormally("exits.txt", 5);
    for (const char* run : {"video", "speaker", "endpoint", "mic", "mixed"}) {
        SCOPED_TRACE(run);
        const std::string log = ReadText(Path(std::string(run) + "/host.log"));
        EXPECT_GT(StatedKbps(log), 0) << log;
        EXPECT_EQ(log.find("x264"), std::string::npos) << log;
    }
}

// The recordings without sound: one encoder line per recording, and each file's video
// within the bit rate it states (OpenH264 has no constant quality; the rate bounds it).
TEST(LgplWine10, EachRecordingStaysWithinTheBitRateItStates) {
    const std::string log = ReadText(Path("video/host.log"));
    size_t lines = 0;
    for (size_t at = log.find("H.264 encoder: libopenh264"); at != std::string::npos;
         at = log.find("H.264 encoder: libopenh264", at + 1))
        ++lines;
    // One per Init of the run: the containers' cases and the split recording.
    size_t inits = 0;
    for (const std::string& mark : {std::string(kMarker) + "init ", std::string(kMarker) + "split-init"})
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++inits;
    EXPECT_EQ(inits, std::size(kVideoCases) + 1) << log;
    EXPECT_EQ(lines, inits) << log;
    for (const VideoCase& c : kVideoCases) {
        SCOPED_TRACE(c.name);
        const std::string from = std::string(kMarker) + "init " + c.name;
        const size_t at = log.find(from);
        ASSERT_NE(at, std::string::npos);
        const long long kbps = StatedKbps(log.substr(at));
        ASSERT_GT(kbps, 0);
        const std::string path = Path(std::string("video/") + c.name + c.ext);
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        const MediaInfo info = ReadMedia(path);
        ASSERT_TRUE(info.opened) << path;
        const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        ASSERT_GT(video->durationSeconds, 0);
        // The whole file, container and sound included, against the video's rate.
        const double fileKbps = static_cast<double>(file.tellg()) * 8 / 1000 / video->durationSeconds;
        EXPECT_LT(fileKbps, 1.5 * kbps) << path;
    }
}

struct Wine8Case {
    const char* name;
};

class LgplWine8 : public ::testing::TestWithParam<Wine8Case> {};

// Debian's Wine 8: 5 s of the tool's test pattern without sound, read back as H.264.
TEST_P(LgplWine8, RecordsFiveSecondsOfH264) {
    const std::string name = GetParam().name;
    const std::string ext = name.substr(name.rfind('.') + 1);
    const std::string log = ReadText(Path("wine8/noaudio-" + ext + ".log"));
    EXPECT_NE(log.find("Record: No Audio"), std::string::npos) << log;
    EXPECT_EQ(StatedKbps(log), 2764) << "1280x720 at 30 fps: 0.10 bit per pixel\n" << log;
    EXPECT_NE(log.find("All done!"), std::string::npos) << log;

    const MediaInfo info = ReadMedia(Path("wine8/" + name));
    ASSERT_TRUE(info.opened) << Path("wine8/" + name);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    ExpectRecordedVideo(*video, 1280, 720, 30, LowestH264Level(1280, 720, 30));
    EXPECT_NEAR(video->durationSeconds, 5.0, 0.2);
    ExpectFramesForLength(video->packets, 5.0, 30);
    EXPECT_GE(video->keyframes, 1);
    EXPECT_LE(video->maxKeyframeGap, 250);
    const std::vector<RgbFrame> frames = DecodeVideo(Path("wine8/" + name), 1000);
    EXPECT_EQ(static_cast<int64_t>(frames.size()), video->packets) << "every packet decodes";
}

INSTANTIATE_TEST_SUITE_P(Containers, LgplWine8, ::testing::Values(Wine8Case{"noaudio.mp4"}, Wine8Case{"noaudio.mkv"}),
                         [](const auto& info) { return std::string(info.param.name).substr(8); });

TEST(LgplWine8Runs, BothEndedNormally) { ExpectRunsEndedNormally("wine8/exits.txt", 2); }

}  // namespace
