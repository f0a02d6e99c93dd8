// The sound bus as a host sees it, against the private sound server: every host here
// sends its first image at once after Init, so a source that delivers late shows as
// silence at the file's start. Each recording is read back and decoded; times are on
// the file's timeline (0 is the first picture).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/remap_source.h"
#include "support/sound_analysis.h"
#include "support/sound_server.h"
#include "support/test_microphones.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

constexpr double kVoice = 440;  // the microphone's tone
constexpr double kTone = 1000;  // the system sound's tone
constexpr double kAmplitude = 0.5;
// A sound has started where its envelope first passes this share of its steady level.
constexpr double kOnsetShare = 0.1;

// A microphone that keeps real time: the monitor of a null sink of the test's own,
// with the voice playing into it.
constexpr char kMicSink[] = "sorvane_bus_mic";
constexpr char kMicName[] = "Monitor of Sorvane-Bus-Microphone";

double Db(double ratio) { return 20 * std::log10(ratio); }

// What the mix may show of a tone from one 0.1 s window to the next (see
// AMixKeepsPitchAndRunsOnUnbroken): the change of its phase advance, radians, and a
// window's departure from its median level.
constexpr double kMostPhaseStep = 0.03;
constexpr double kMostLevelStep = 0.02;
// The most noise FFmpeg's AAC encoder leaves on two steady tones, measured at -32 dB
// for two at half scale on a 16-bit grid: a mixer that adds its own is above it.
constexpr double kMostEncoderResidueDb = -30;

class VoiceMicrophone {
public:
    VoiceMicrophone() : sink_(kMicSink, "Sorvane-Bus-Microphone"), voice_(kVoice, kAmplitude, kMicSink) {}
    bool Ready() const { return sink_.loaded() && voice_.running() && voice_.WaitUntilPlaying(); }

private:
    ScopedNullSink sink_;
    TonePlayer voice_;
};

// The system sound's tone, playing before the recording and for at least `seconds`
// before the player returns.
std::unique_ptr<TonePlayer> SystemToneAlreadyPlaying(double seconds) {
    const auto started = std::chrono::steady_clock::now();
    auto tone = std::make_unique<TonePlayer>(kTone, kAmplitude);
    if (!tone->running() || !tone->WaitUntilPlaying()) return nullptr;
    // The scenario itself: a system sound that has been playing for a while.
    std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
    return tone;
}

// A recording with its first image at once after Init (unless `hostDelay`), images
// at 30 fps, and its sound read back.
struct Take {
    std::string path;
    RecordResult result;
    PlacedSound sound;
};

Take Record(const std::string& name, const std::string& micName, bool speaker, double seconds,
            std::function<bool(double, const std::string&)> whileRecording = nullptr, double hostDelay = 0) {
    Take take;
    take.path = TestFile(name + ".mkv");
    Recording recording;
    recording.path = take.path;
    recording.micName = micName;
    recording.speaker = speaker;
    recording.seconds = seconds;
    recording.sendIntervalMs = 33;
    recording.whileRecording = std::move(whileRecording);
    if (hostDelay > 0)
        recording.beforeFirstImage = [hostDelay] { std::this_thread::sleep_for(std::chrono::duration<double>(hostDelay)); };
    take.result = RecordFor(recording);
    take.sound = DecodePlacedSound(take.path);
    return take;
}

// Fatal when the recording was not made, not finished or holds too little sound;
// called through ASSERT_NO_FATAL_FAILURE.
void ExpectRecorded(const Take& take) {
    ASSERT_TRUE(take.result.initOk) << take.path << ":\n" << take.result.log;
    ASSERT_TRUE(take.result.done) << take.path << ":\n" << take.result.log;
    ASSERT_EQ(take.sound.rate, 44100) << take.path;
    ASSERT_GT(take.sound.Seconds(), 2.0) << "too little sound in " << take.path;
}

// The recordings the level, pitch and residue checks compare: each source alone, and
// both mixed with the system sound starting about two seconds in.
class SoundBusTest : public ::testing::Test {
protected:
    void SetUp() override { SoundServerDir(); }

    static Take SpeakerAlone() {
        const auto tone = SystemToneAlreadyPlaying(1.5);
        EXPECT_TRUE(tone) << "the system sound's tone does not play";
        if (!tone) return {};
        return Record("speaker-alone", "", true, 3);
    }

    static Take MicrophoneAlone() {
        VoiceMicrophone microphone;
        EXPECT_TRUE(microphone.Ready()) << "the test microphone does not deliver its tone";
        return Record("microphone-alone", kMicName, false, 3);
    }

    // `toneStartedAt` receives when the player started, in seconds since the first image.
    static Take MixWithLateSystemSound(double* toneStartedAt = nullptr) {
        VoiceMicrophone microphone;
        EXPECT_TRUE(microphone.Ready()) << "the test microphone does not deliver its tone";
        std::unique_ptr<TonePlayer> tone;
        Take take = Record("mix", kMicName, true, 6, [&](double seconds, const std::string&) {
            if (!tone && seconds >= 2.0) {
                tone = std::make_unique<TonePlayer>(kTone, kAmplitude);
                if (toneStartedAt) *toneStartedAt = seconds;
            }
            return true;
        });
        EXPECT_TRUE(tone && tone->running());
        return take;
    }

    // The system sound's onset in the mix, with room after it for the checks.
    static std::optional<double> ToneOnsetInMix(const Take& mix) {
        const double steady = SteadyToneLevel(mix.sound, kTone);
        EXPECT_GT(steady, 0.05) << "no system sound at the mix's end";
        return ToneOnsetSeconds(mix.sound, kTone, kOnsetShare * steady, 1.0);
    }
};

// A system sound already playing is in the file from its first moment: the loopback
// delivers what the sink plays from the picture's start on, not once it has caught up.
TEST_F(SoundBusTest, SystemSoundAlreadyPlayingIsThereFromTheFilesStart) {
    const Take take = SpeakerAlone();
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(take));
    const double steady = SteadyToneLevel(take.sound, kTone);
    ASSERT_GT(steady, 0.2) << "the tone at the recording's end";
    const std::optional<double> found = ToneOnsetSeconds(take.sound, kTone, kOnsetShare * steady);
    ASSERT_TRUE(found) << "the tone never starts";
    const double onset = *found;
    EXPECT_LE(onset, 0.05) << "first sound " << onset << " s after the file's start (sound from "
                           << take.sound.startSeconds << " s)";
}

// A system sound that starts during a mixed recording is at full level half a second
// after it starts: the bus mixes with fixed gains, and does not fade a source in.
TEST_F(SoundBusTest, SystemSoundStartingDuringAMixIsAtItsLevelHalfASecondOn) {
    double startedAt = 0;
    const Take mix = MixWithLateSystemSound(&startedAt);
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(mix));
    const std::optional<double> found = ToneOnsetInMix(mix);
    ASSERT_TRUE(found) << "no onset of the system sound";
    const double onset = *found;
    ASSERT_GE(onset, startedAt - 0.1) << "the tone before its player started at " << startedAt << " s";
    const double end = mix.sound.TimeOf(mix.sound.samples.size()) - 0.25;
    ASSERT_LT(onset + 0.5 + 1.5, end) << "the tone starts too late to be measured: " << onset << " s";

    const double steady = SteadyToneLevel(mix.sound, kTone);
    const size_t half = static_cast<size_t>(mix.sound.rate / 2);
    for (double at = onset + 0.5; at + 0.5 <= end; at += 0.5) {
        const double level = MedianToneLevel(mix.sound.samples, mix.sound.rate, kTone, mix.sound.IndexAt(at), half,
                                             static_cast<size_t>(mix.sound.rate / 20));
        EXPECT_NEAR(Db(level / steady), 0, 1.0) << "the tone's window at " << at << " s (onset " << onset << " s)";
    }
}

// Each source sits in the mix at its solo level times the bus's fixed gain 1/2.
TEST_F(SoundBusTest, EachSourceIsMixedAtHalfItsSoloLevel) {
    const Take speaker = SpeakerAlone();
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(speaker));
    const Take microphone = MicrophoneAlone();
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(microphone));
    const Take mix = MixWithLateSystemSound();
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(mix));

    const double voiceOffset = Db(SteadyToneLevel(mix.sound, kVoice) / SteadyToneLevel(microphone.sound, kVoice));
    const double toneOffset = Db(SteadyToneLevel(mix.sound, kTone) / SteadyToneLevel(speaker.sound, kTone));
    EXPECT_NEAR(voiceOffset, toneOffset, 0.5) << "microphone " << voiceOffset << " dB, system sound " << toneOffset
                                              << " dB against their solo levels";
    EXPECT_NEAR(voiceOffset, -6.0, 1.0) << "the microphone in the mix";
    EXPECT_NEAR(toneOffset, -6.0, 1.0) << "the system sound in the mix";
}

// A tone that starts mid-mix keeps its pitch, and both tones run on unbroken: no
// clicks, gaps, cuts or phase breaks where blocks meet. Judged by each tone's phase and
// level window by window, not by the noise left once the tones are taken out: the AAC
// encoder alone leaves anything from -67 dB to -32 dB of noise on pure tones, by their
// level, their count and whether the samples lie on a 16-bit grid, and it settles for
// a second or more after the sound changes; neither moves a tone's phase or level.
TEST_F(SoundBusTest, AMixKeepsPitchAndRunsOnUnbroken) {
    const Take mix = MixWithLateSystemSound();
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(mix));
    const std::optional<double> found = ToneOnsetInMix(mix);
    ASSERT_TRUE(found) << "no onset of the system sound";
    const double onset = *found;
    const double end = mix.sound.TimeOf(mix.sound.samples.size()) - 0.25;
    ASSERT_LE(onset + 2.5, end) << "the tone starts too late to be measured: " << onset << " s";

    const PlacedSound& sound = mix.sound;
    const size_t second = static_cast<size_t>(sound.rate);
    const size_t pitchFrom = sound.IndexAt(onset + 1.0);
    std::vector<double> fitted;
    for (double nominal : {kVoice, kTone}) {
        const double f = FitFrequency(sound.samples, sound.rate, nominal, pitchFrom, second);
        EXPECT_NEAR(f / nominal - 1, 0, 2e-4) << nominal << " Hz measured at " << f << " Hz, 1 s from " << onset + 1.0
                                              << " s";
        fitted.push_back(f);
    }

    // Windows of 0.1 s. One sample slipped moves the voice's phase by 0.063 rad and the
    // tone's by 0.14; a block of silence takes a fifth of a window's level. The encoder's
    // noise moved neither by more than 0.007 rad and 0.3 % in any file measured.
    const size_t window = second / 10;
    const size_t from = sound.IndexAt(onset + 0.5);
    const std::vector<ToneSteps> steps =
        ToneContinuity(sound.samples, sound.rate, fitted, from, sound.IndexAt(end) - from, window);
    for (size_t k = 0; k < steps.size(); ++k) {
        ASSERT_TRUE(steps[k].measured);
        EXPECT_LE(steps[k].phaseStep, kMostPhaseStep)
            << fitted[k] << " Hz: its phase jumps at " << sound.TimeOf(steps[k].phaseAt) << " s";
        EXPECT_LE(steps[k].levelStep, kMostLevelStep)
            << fitted[k] << " Hz: its level is off by " << steps[k].levelStep * 100 << " % at "
            << sound.TimeOf(steps[k].levelAt) << " s";
    }
    // Nothing of the mixer's own on top: no more noise than the encoder's worst on tones.
    const Residue mixed = ToneResidue(sound.samples, sound.rate, fitted, from, sound.IndexAt(end) - from, window);
    EXPECT_LE(mixed.db, kMostEncoderResidueDb) << "worst 0.1 s " << mixed.worstDb << " dB at "
                                               << sound.TimeOf(mixed.worstAt) << " s";
}

// The measures above on made-up sound whose answer is known: they find what they
// must find, and they fail on what the tests above must catch.
std::vector<float> Tones(const std::vector<std::pair<double, double>>& tones, double seconds, double startSeconds = 0) {
    std::vector<float> samples(static_cast<size_t>(seconds * 44100));
    for (size_t i = static_cast<size_t>(startSeconds * 44100); i < samples.size(); ++i)
        for (const auto& [frequency, amplitude] : tones)
            samples[i] += static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 44100));
    return samples;
}

TEST(SoundMeasures, FindAToneStartingBesideAnotherOne) {
    PlacedSound sound{Tones({{kVoice, 0.25}}, 4), 44100, -0.023};
    const std::vector<float> late = Tones({{kTone, 0.25}}, 4, 2.0);
    for (size_t i = 0; i < late.size(); ++i) sound.samples[i] += late[i];
    EXPECT_NEAR(SteadyToneLevel(sound, kTone), 0.25, 0.005);
    const std::optional<double> onset = ToneOnsetSeconds(sound, kTone, 0.025);
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, 2.0 - 0.023, 0.01);
    EXPECT_FALSE(ToneOnsetSeconds(sound, 2500, 0.025)) << "a tone that is not there";
}

TEST(SoundMeasures, FitAPitchToAHundredthOfAHertz) {
    const std::vector<float> sound = Tones({{kVoice, 0.25}, {1000.3, 0.25}}, 2);
    EXPECT_NEAR(FitFrequency(sound, 44100, kTone, 22050, 44100), 1000.3, 0.01);
    EXPECT_NEAR(FitFrequency(sound, 44100, kVoice, 22050, 44100), kVoice, 0.01);
}

// Made-up sound with one fault: the continuity measure must see it in each tone it
// touches, at the window it falls in.
struct SlipCase {
    const char* name;
    std::function<void(std::vector<float>&)> fault;
    bool phase;       // seen in the phase (else in the level)
    bool voiceOnly;   // the system sound's tone is left as it was
};

TEST(SoundMeasures, ContinuitySeesASlipAGapACutAndAPitchStepButNotEncoderNoise) {
    const size_t window = 4410, at = 66150 + 1234;  // inside a window, as a block seam falls
    const std::vector<float> clean = Tones({{kVoice, 0.25}, {kTone, 0.25}}, 3);
    // Noise at -37 dB of the tones, the AAC encoder's worst floor on them.
    std::vector<float> noisy = clean;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.0061f, 0.0061f);
    for (float& s : noisy) s += noise(random);
    for (const std::vector<float>* sound : std::vector<const std::vector<float>*>{&clean, &noisy})
        for (const ToneSteps& tone : ToneContinuity(*sound, 44100, {kVoice, kTone}, 0, sound->size(), window)) {
            ASSERT_TRUE(tone.measured);
            EXPECT_NEAR(tone.level, 0.25, 0.005);
            EXPECT_LT(tone.phaseStep, kMostPhaseStep / 3);
            EXPECT_LT(tone.levelStep, kMostLevelStep / 3);
        }

    const std::vector<SlipCase> cases = {
        {"one sample dropped", [&](std::vector<float>& s) { s.erase(s.begin() + at); }, true, false},
        {"one sample doubled", [&](std::vector<float>& s) { s.insert(s.begin() + at, s[at]); }, true, false},
        {"a block of silence put in", [&](std::vector<float>& s) { s.insert(s.begin() + at, 1024, 0.0f); }, true,
         false},
        {"a block cut out", [&](std::vector<float>& s) { s.erase(s.begin() + at, s.begin() + at + 1024); }, true,
         false},
        {"a block silenced", [&](std::vector<float>& s) { std::fill(s.begin() + at, s.begin() + at + 1024, 0.0f); },
         false, false},
        {"the voice 0.05 % lower from there on",
         [&](std::vector<float>& s) {
             for (size_t i = at; i < s.size(); ++i)
                 s[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * kVoice * (at + (i - at) * 0.9995) / 44100) +
                                           0.25 * std::sin(2 * M_PI * kTone * static_cast<double>(i) / 44100));
         },
         true, true},
    };
    for (const SlipCase& c : cases) {
        std::vector<float> sound = noisy;
        c.fault(sound);
        const std::vector<ToneSteps> steps = ToneContinuity(sound, 44100, {kVoice, kTone}, 0, sound.size(), window);
        for (size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE(std::string(c.name) + (k == 0 ? ", the voice" : ", the tone"));
            const ToneSteps& tone = steps[k];
            if (k > 0 && c.voiceOnly) {
                EXPECT_LT(tone.phaseStep, kMostPhaseStep) << "a step in the other tone";
            } else if (c.phase) {
                EXPECT_GT(tone.phaseStep, kMostPhaseStep);
                EXPECT_NEAR(static_cast<double>(tone.phaseAt), static_cast<double>(at / window * window), window);
            } else {
                EXPECT_GT(tone.levelStep, kMostLevelStep);
                EXPECT_EQ(tone.levelAt, at / window * window);
            }
        }
    }
}

TEST(SoundMeasures, ResidueShowsAGapAndAPitchStepButNotCleanTones) {
    const size_t window = 4410;
    std::vector<float> sound = Tones({{kVoice, 0.25}, {kTone, 0.25}}, 3);
    const double clean = ToneResidue(sound, 44100, {kVoice, kTone}, 0, sound.size(), window).db;
    EXPECT_LT(clean, -80);
    // One AAC frame of silence where blocks meet.
    std::vector<float> gap = sound;
    std::fill(gap.begin() + 66150, gap.begin() + 66150 + 1024, 0.0f);
    const Residue gapped = ToneResidue(gap, 44100, {kVoice, kTone}, 0, gap.size(), window);
    EXPECT_GT(gapped.db, clean + 40);
    EXPECT_EQ(gapped.worstAt, 66150 / window * window) << "the gap's window";
    // The voice resampled 0.05 % slower for the last second, as a drift correction would.
    std::vector<float> stepped = sound;
    for (size_t i = 88200; i < stepped.size(); ++i)
        stepped[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * kVoice * (88200 + (i - 88200) * 0.9995) / 44100) +
                                        0.25 * std::sin(2 * M_PI * kTone * static_cast<double>(i) / 44100));
    EXPECT_GT(ToneResidue(stepped, 44100, {kVoice, kTone}, 0, stepped.size(), window).db, clean + 20);
}

// A source that delivers late is told in one line, with its delay as the file shows
// it; one that delivers at once, or is open long before the first image, is not.
enum class Source { LateRemap, TimedMicrophone, SineSource };

struct LateCase {
    const char* name;
    Source source;
    bool speaker;
    double hostDelay;  // seconds from Init to the first image
    bool told;         // a first-sound line is expected
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

// A first sound this soon after the picture counts as at once: a device's own start,
// such as the sine source's first block (0.12-0.13 s), is no late source.
constexpr double kAtOnceSeconds = 0.25;

class LateSourceTest : public ::testing::TestWithParam<LateCase> {
protected:
    void SetUp() override { SoundServerDir(); }
};

constexpr char kLateSink[] = "sorvane_late_sink";
constexpr char kLateMicName[] = "Sorvane-Late-Microphone";

// Every whole line of the log that tells a late first sound: the source's name and
// its delay.
std::vector<std::pair<std::string, double>> FirstSoundLines(const std::string& log) {
    static const std::regex told(
        R"((Microphone|System sound): first sound (\d+\.\d\d) s after the picture started; silence before it)");
    std::vector<std::pair<std::string, double>> found;
    std::istringstream lines(log);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, match, told)) found.emplace_back(match[1].str(), std::stod(match[2].str()));
    return found;
}

TEST_P(LateSourceTest, AFirstSoundAfterThePictureIsToldWithItsDelay) {
    const LateCase& c = GetParam();
    Take take;
    {
        std::optional<ScopedNullSink> sink;
        std::optional<TonePlayer> voice;
        std::optional<ScopedRemapSource> remap;
        std::optional<ScopedTestMicrophones> timed;
        std::string micName;
        switch (c.source) {
            case Source::LateRemap:
                // All made just before Init, and nothing waits for the tone: a new null
                // sink renders its first block (two seconds) only at that block's end, and
                // the remapped source delivers nothing before it.
                sink.emplace(kLateSink, "Sorvane-Late-Sink");
                ASSERT_TRUE(sink->loaded());
                voice.emplace(kVoice, kAmplitude, kLateSink);
                ASSERT_TRUE(voice->running());
                remap.emplace(std::string(kLateSink) + ".monitor", "sorvane_late_mic", kLateMicName);
                ASSERT_TRUE(remap->loaded());
                micName = kLateMicName;
                break;
            case Source::TimedMicrophone:
                timed.emplace();
                ASSERT_TRUE(timed->loaded());
                micName = kTimedMicrophone;
                break;
            case Source::SineSource:
                micName = "Sine source at 440 Hz";
                break;
        }
        take = Record(std::string("late-") + c.name, micName, c.speaker, 3.5, nullptr, c.hostDelay);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded(take));
    const double steady = SteadyToneLevel(take.sound, kVoice);
    ASSERT_GT(steady, 0.05) << "no microphone at the recording's end";
    const std::optional<double> found = ToneOnsetSeconds(take.sound, kVoice, kOnsetShare * steady);
    ASSERT_TRUE(found) << "the microphone's tone never starts";
    const double onset = *found;

    const auto lines = FirstSoundLines(take.result.log);
    // The figures tell the same first sound, and the silence in front of it.
    SorvaneStats stats{};
    stats.size = sizeof stats;
    ASSERT_TRUE(GetRecordingStats(&stats));
    const SorvaneSourceStats& mic = stats.sources[0];
    EXPECT_EQ(mic.present, 1);
    EXPECT_EQ(stats.sources[1].present, c.speaker ? 1 : 0);
    EXPECT_EQ(stats.sources[2].present, 0);
    ASSERT_GE(mic.firstSoundDelayMs, 0) << "no first sound in the figures";
    if (c.told) {
        ASSERT_GT(onset, kAtOnceSeconds + 0.1) << "the source was meant to start late and did not";
        ASSERT_EQ(lines.size(), 1u) << "first sound in the file at " << onset << " s; log:\n" << take.result.log;
        EXPECT_EQ(lines[0].first, "Microphone");
        EXPECT_NEAR(lines[0].second, onset, 0.1) << "the file's first sound";
        EXPECT_NEAR(mic.firstSoundDelayMs / 1000.0, lines[0].second, 0.011) << "the figures' first sound";
        EXPECT_GE(mic.silenceFilledMs, mic.firstSoundDelayMs - 100) << "the silence before the first sound";
    } else {
        EXPECT_LE(mic.firstSoundDelayMs, kAtOnceSeconds * 1000) << "a first sound at once in the figures";
        EXPECT_TRUE(lines.empty()) << take.result.log;
        // Nothing told, so nothing is missing: the sound is there from the start.
        EXPECT_LE(onset, kAtOnceSeconds) << "first sound in the file at " << onset << " s, and not told";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LateSourceTest,
    ::testing::Values(LateCase{"late_microphone", Source::LateRemap, false, 0, true},
                      LateCase{"late_microphone_mixed", Source::LateRemap, true, 0, true},
                      LateCase{"late_microphone_host_waits", Source::LateRemap, false, 3, false},
                      LateCase{"timed_microphone", Source::TimedMicrophone, false, 0, false},
                      LateCase{"sine_source", Source::SineSource, false, 0, false}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

}  // namespace
