// A track per sound source beside the mix, read back: the mix first (what players
// play), then each source alone under its own title, all as long as the picture; and a
// container that holds one audio track only is refused at Init.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ffmpeg.h"
#include "sorvane.h"
#include "support/host_sound_driver.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

constexpr double kVoice = 440, kTone = 1000, kHost = 700;

struct AudioTrack {
    std::string title;
    double seconds = 0;
};

// The audio streams of a file in order, with their titles and lengths.
std::vector<AudioTrack> AudioTracks(const std::string& path) {
    std::vector<AudioTrack> tracks;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return tracks;
    avformat_find_stream_info(input, nullptr);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* s = input->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const AVDictionaryEntry* title = av_dict_get(s->metadata, "title", nullptr, 0);
        const double seconds = s->duration != AV_NOPTS_VALUE ? s->duration * av_q2d(s->time_base) : 0;
        tracks.push_back({title ? title->value : "", seconds});
    }
    avformat_close_input(&input);
    return tracks;
}

class SeparateTracks : public ::testing::Test {
protected:
    void TearDown() override { SetSeparateAudioTracks(false); }
};

TEST_F(SeparateTracks, TheMixComesFirstAndEachSourceHasItsOwnTrack) {
    SoundServerDir();
    TonePlayer tone(kTone);
    ASSERT_TRUE(tone.running() && tone.WaitUntilPlaying());
    SetSeparateAudioTracks(true);
    Recording recording;
    recording.path = TestFile("tracks.mkv");
    recording.micName = "Sine source at 440 Hz";
    recording.speaker = true;
    recording.seconds = 3;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::vector<AudioTrack> tracks = AudioTracks(recording.path);
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].title, "Mix");
    EXPECT_EQ(tracks[1].title, "Microphone");
    EXPECT_EQ(tracks[2].title, "System sound");
    const MediaInfo info = ReadMedia(recording.path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);

    struct Expect {
        int nth;
        bool voice, tone;
    } const expected[] = {{0, true, true}, {1, true, false}, {2, false, true}};
    double voiceLevel[3] = {}, toneLevel[3] = {};
    for (const Expect& e : expected) {
        SCOPED_TRACE(tracks[static_cast<size_t>(e.nth)].title);
        int rate = 0;
        const std::vector<float> sound = DecodeAudioMono(recording.path, &rate, e.nth);
        ASSERT_EQ(rate, 44100);
        EXPECT_NEAR(static_cast<double>(sound.size()) / rate, video->durationSeconds, 0.15) << "as long as the picture";
        // The middle second, past any late start of the sine source.
        const size_t from = static_cast<size_t>(1.5 * rate), count = static_cast<size_t>(rate);
        ASSERT_GT(sound.size(), from + count);
        voiceLevel[e.nth] = MedianToneLevel(sound, rate, kVoice, from, count, rate / 20);
        toneLevel[e.nth] = MedianToneLevel(sound, rate, kTone, from, count, rate / 20);
        if (e.voice)
            EXPECT_GT(voiceLevel[e.nth], 0.05);
        else
            EXPECT_LT(voiceLevel[e.nth], 0.005) << "the microphone on a track not its own";
        if (e.tone)
            EXPECT_GT(toneLevel[e.nth], 0.05);
        else
            EXPECT_LT(toneLevel[e.nth], 0.005) << "the system sound on a track not its own";
    }
    // A source alone is at its own level; in the mix of two at half of it.
    EXPECT_NEAR(20 * std::log10(voiceLevel[0] / voiceLevel[1]), -6.02, 1.0);
    EXPECT_NEAR(20 * std::log10(toneLevel[0] / toneLevel[2]), -6.02, 1.0);
}

// Every kind of source at once, the host's own sound included: four audio tracks, the
// mix first, each source's tone on its own track only.
TEST_F(SeparateTracks, TheHostsSoundHasItsTrackBesideTheDevices) {
    SoundServerDir();
    TonePlayer tone(kTone);
    ASSERT_TRUE(tone.running() && tone.WaitUntilPlaying());
    SetSeparateAudioTracks(true);
    HostSoundRun run;
    run.path = TestFile("tracks-host.mkv");
    run.micName = "Sine source at 440 Hz";
    run.speaker = true;
    run.seconds = 3;
    run.sample = [](int64_t index, int, int rate) {
        return static_cast<float>(0.5 * std::sin(2 * M_PI * kHost * static_cast<double>(index) / rate));
    };
    run.white = [](int, int64_t) { return false; };
    const RecordResult result = RecordWithHostSound(run);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::vector<AudioTrack> tracks = AudioTracks(run.path);
    ASSERT_EQ(tracks.size(), 4u) << result.log;
    EXPECT_EQ(tracks[0].title, "Mix");
    EXPECT_EQ(tracks[1].title, "Microphone");
    EXPECT_EQ(tracks[2].title, "System sound");
    EXPECT_EQ(tracks[3].title, "Application");
    const double tones[] = {kVoice, kTone, kHost};
    for (int nth = 0; nth < 4; ++nth) {
        SCOPED_TRACE(tracks[static_cast<size_t>(nth)].title);
        int rate = 0;
        const std::vector<float> sound = DecodeAudioMono(run.path, &rate, nth);
        const size_t from = static_cast<size_t>(1.5 * rate), count = static_cast<size_t>(rate);
        ASSERT_GT(sound.size(), from + count);
        for (int k = 0; k < 3; ++k) {
            const double level = MedianToneLevel(sound, rate, tones[k], from, count, rate / 20);
            // The mix holds all three; a source's track its own tone only.
            if (nth == 0 || nth == k + 1)
                EXPECT_GT(level, 0.03) << tones[k] << " Hz";
            else
                EXPECT_LT(level, 0.005) << tones[k] << " Hz on a track not its own";
        }
    }
}

// A container with one audio track at most cannot take the tracks: Init says why and
// records nothing; with the option off the same Init records.
TEST_F(SeparateTracks, AContainerOfOneAudioTrackIsRefusedAtInit) {
    SoundServerDir();
    const std::string path = TestFile("tracks.flv");
    SetSeparateAudioTracks(true);
    bool ok = true;
    const std::string log =
        CaptureStdout([&] { ok = Init(path.c_str(), 640, 480, 4, 0, 30, "Sine source at 440 Hz", true); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Init: the flv container cannot hold more than one audio track"), std::string::npos) << log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NONE);
    SetSeparateAudioTracks(false);
    Recording recording;
    recording.path = path;
    recording.micName = "Sine source at 440 Hz";
    recording.speaker = true;
    recording.seconds = 0.5;
    const RecordResult result = RecordFor(recording);
    EXPECT_TRUE(result.initOk && result.done) << result.log;
    EXPECT_EQ(AudioTracks(path).size(), 1u);
}

}  // namespace
