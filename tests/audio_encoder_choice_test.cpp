// The AAC encoder's sample rate and channel layout choice. Rate lists end with 0,
// layout lists with a zeroed AVChannelLayout (nb_channels 0), as FFmpeg publishes them.
#include <gtest/gtest.h>

#include <string>

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"

using sorvane::ChooseChannelLayout;
using sorvane::ChooseSampleRate;

namespace {

// The zero check comes first because a zeroed layout is a legitimate result here (the list
// terminator), so it gets its own text instead of going through FFmpeg's describe call.
std::string Describe(const AVChannelLayout& layout) {
    char text[128] = "";
    if (layout.nb_channels == 0) return "(none)";
    if (av_channel_layout_describe(&layout, text, sizeof text) < 0) return "(invalid)";
    return text;
}

// The compare call returns 0 for equal, 1 for different and a negative error for an invalid
// layout, so testing against 0 fails on both of the last two.
void ExpectLayout(const AVChannelLayout& got, const AVChannelLayout& expected) {
    EXPECT_EQ(av_channel_layout_compare(&got, &expected), 0)
        << "got " << Describe(got) << ", expected " << Describe(expected);
}

const AVChannelLayout kMono = AV_CHANNEL_LAYOUT_MONO;
const AVChannelLayout kStereo = AV_CHANNEL_LAYOUT_STEREO;
const AVChannelLayout k5Point1 = AV_CHANNEL_LAYOUT_5POINT1;
const AVChannelLayout k2Point1 = AV_CHANNEL_LAYOUT_2POINT1;
const AVChannelLayout kEnd{};

}  // namespace

// ---- sample rate ----

TEST(ChooseSampleRate, NoListGives44100) { EXPECT_EQ(ChooseSampleRate(nullptr), 44100); }

// Both orders are tried so that neither "take the first" nor "take the last" can pass.
TEST(ChooseSampleRate, NearestRateWins) {
    const int rates[] = {48000, 32000, 0};  // 3900 against 12100
    EXPECT_EQ(ChooseSampleRate(rates), 48000);
    const int reversed[] = {32000, 48000, 0};
    EXPECT_EQ(ChooseSampleRate(reversed), 48000);
}

// Swapping the list shows that position settles a tie, not the lower or higher rate: a later rate
// must be strictly nearer to replace an earlier one.
TEST(ChooseSampleRate, FirstListedWinsATie) {
    const int rates[] = {44000, 44200, 0};  // both 100 away
    EXPECT_EQ(ChooseSampleRate(rates), 44000);
    const int reversed[] = {44200, 44000, 0};
    EXPECT_EQ(ChooseSampleRate(reversed), 44200);
}

TEST(ChooseSampleRate, 44100AnywhereInTheListWins) {
    const int first[] = {44100, 48000, 0};
    const int middle[] = {96000, 44100, 8000, 0};
    const int last[] = {96000, 88200, 64000, 48000, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350, 44100, 0};
    EXPECT_EQ(ChooseSampleRate(first), 44100);
    EXPECT_EQ(ChooseSampleRate(middle), 44100);
    EXPECT_EQ(ChooseSampleRate(last), 44100);
}

// 44100 sits behind the terminator as bait: a scan that read on would return it instead of 0.
TEST(ChooseSampleRate, EmptyListGivesZero) {
    const int rates[] = {0, 44100};  // the terminator comes first: nothing after it counts
    EXPECT_EQ(ChooseSampleRate(rates), 0);
}

// 8000 is 36100 away from 44100 and still chosen, so there is no limit on the distance.
TEST(ChooseSampleRate, SingleRateIsTakenHoweverFar) {
    const int rates[] = {8000, 0};
    EXPECT_EQ(ChooseSampleRate(rates), 8000);
}

// ASSERT_NE ends the test before aac is dereferenced, as the lookup gives null when FFmpeg was
// built without an AAC encoder.
TEST(ChooseSampleRate, FfmpegAacEncoderGets44100) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(ChooseSampleRate(aac->supported_samplerates), 44100);
}

// ---- channel layout ----

TEST(ChooseChannelLayout, NoListGivesStereo) { ExpectLayout(ChooseChannelLayout(nullptr), kStereo); }

// Unlike rates, layouts have no notion of nearness: swapping mono and 5.1 swaps the result.
TEST(ChooseChannelLayout, ListWithoutStereoGivesItsFirstEntry) {
    const AVChannelLayout layouts[] = {kMono, k5Point1, kEnd};
    ExpectLayout(ChooseChannelLayout(layouts), kMono);
    const AVChannelLayout other[] = {k5Point1, kMono, kEnd};
    ExpectLayout(ChooseChannelLayout(other), k5Point1);
}

TEST(ChooseChannelLayout, StereoAnywhereInTheListWins) {
    const AVChannelLayout first[] = {kStereo, kMono, kEnd};
    const AVChannelLayout middle[] = {kMono, kStereo, k5Point1, kEnd};
    const AVChannelLayout last[] = {kMono, k5Point1, k2Point1, kStereo, kEnd};
    ExpectLayout(ChooseChannelLayout(first), kStereo);
    ExpectLayout(ChooseChannelLayout(middle), kStereo);
    ExpectLayout(ChooseChannelLayout(last), kStereo);
}

// Stereo would win if the scan reached it, so getting mono proves both the stop at kEnd and the
// fall back to the first entry.
TEST(ChooseChannelLayout, NothingAfterTheTerminatorCounts) {
    const AVChannelLayout layouts[] = {kMono, kEnd, kStereo, kEnd};
    ExpectLayout(ChooseChannelLayout(layouts), kMono);
}

TEST(ChooseChannelLayout, EmptyListGivesNoLayout) {
    const AVChannelLayout layouts[] = {kEnd, kStereo, kEnd};
    const AVChannelLayout chosen = ChooseChannelLayout(layouts);
    EXPECT_EQ(chosen.nb_channels, 0) << Describe(chosen);
}

// A null ch_layouts would pass too, through the no-list default of stereo.
TEST(ChooseChannelLayout, FfmpegAacEncoderGetsStereo) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(aac, nullptr);
    ExpectLayout(ChooseChannelLayout(aac->ch_layouts), kStereo);
}
