// The H.264 parameter sets: in the container's header where it keeps them (MP4, MKV,
// FLV), in the stream before every keyframe where it does not (MPEG-TS, AVI), so a
// reader that starts at any keyframe, or finds no header at all, can decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

struct Keyframes {
    bool opened = false;
    int extradataBytes = 0;
    int keyframes = 0;
    int withParameterSets = 0;  // keyframes carrying a sequence parameter set (NAL type 7)
};

bool HasSps(const AVPacket* p) {
    for (int i = 0; i + 3 < p->size; ++i)
        if (p->data[i] == 0 && p->data[i + 1] == 0 && p->data[i + 2] == 1 && (p->data[i + 3] & 0x1f) == 7) return true;
    return false;
}

Keyframes ReadKeyframes(const std::string& path) {
    Keyframes k;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return k;
    if (avformat_find_stream_info(in, nullptr) >= 0) {
        k.opened = true;
        const int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video >= 0) k.extradataBytes = in->streams[video]->codecpar->extradata_size;
        sorvane::PacketPtr packet(av_packet_alloc());
        while (video >= 0 && av_read_frame(in, packet.get()) >= 0) {
            if (packet->stream_index == video && (packet->flags & AV_PKT_FLAG_KEY)) {
                ++k.keyframes;
                k.withParameterSets += HasSps(packet.get());
            }
            av_packet_unref(packet.get());
        }
    }
    avformat_close_input(&in);
    return k;
}

struct ContainerCase {
    const char* name;
    const char* file;
    bool headerInStream;  // parameter sets before every keyframe
};

class ParameterSetsTest : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ParameterSetsTest, GoWhereTheContainerNeedsThem) {
    const ContainerCase& c = GetParam();
    Recording recording;
    recording.path = TestFile(c.file);
    recording.fps = 30;
    recording.seconds = 1.2;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const Keyframes k = ReadKeyframes(recording.path);
    ASSERT_TRUE(k.opened);
    ASSERT_GE(k.keyframes, 1);
    EXPECT_GT(k.extradataBytes, 0) << "a reader needs the parameter sets from the start";
    if (c.headerInStream)
        EXPECT_EQ(k.withParameterSets, k.keyframes) << "keyframes without parameter sets in the stream";
    // MP4 and MKV store the stream as length-prefixed NAL units: a start code there
    // would mean the parameter sets were left in the stream as well.
    else
        EXPECT_EQ(k.withParameterSets, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, ParameterSetsTest,
                         ::testing::Values(ContainerCase{"Mp4", "sets.mp4", false},
                                           ContainerCase{"Mkv", "sets.mkv", false},
                                           ContainerCase{"MpegTs", "sets.ts", true},
                                           ContainerCase{"Avi", "sets.avi", true},
                                           ContainerCase{"Flv", "sets.flv", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
