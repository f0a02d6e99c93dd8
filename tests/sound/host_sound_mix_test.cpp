// The host's sound mixed with the microphone (the private sound server's 440 Hz sine
// source): declared before Init, both tones sit 6 dB below their solo levels.
#include <gtest/gtest.h>

#include <cmath>

#include "sorvane.h"
#include "support/host_sound_driver.h"
#include "support/sound_analysis.h"
#include "support/sound_server.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

constexpr const char* kSine = "Sine source at 440 Hz";
constexpr double kHostAmplitude = 0.5;

// The phase comes from the sample index alone, so the wave has no break between calls; at 48000 Hz
// one cycle is 48 samples. 1000 Hz lies well away from the microphone's 440 Hz, so each tone can
// be measured separately in the mix.
float HostTone(int64_t i, int, int rate) {
    return static_cast<float>(kHostAmplitude * std::sin(2 * 3.14159265358979323846 * 1000.0 * i / rate));
}

double Db(double ratio) { return 20 * std::log10(ratio); }

TEST(HostSoundMix, BothTonesSixDecibelsBelowTheirSoloLevels) {
    SoundServerDir();
    HostSoundRun solo;
    solo.path = TestFile("host-mix-mic-solo.mkv");
    solo.micName = kSine;
    solo.seconds = 2.5;
    solo.declare = false;  // the microphone alone; the host's sound is refused
    const RecordResult micAlone = RecordWithHostSound(solo);
    ASSERT_TRUE(micAlone.initOk && micAlone.done) << micAlone.log;

    // Copying the solo run keeps the same microphone, so its 440 Hz level there can serve as the
    // reference for the mix.
    HostSoundRun mixed = solo;
    mixed.path = TestFile("host-mix.mkv");
    mixed.seconds = 3;
    mixed.declare = true;
    mixed.sample = HostTone;
    const RecordResult both = RecordWithHostSound(mixed);
    ASSERT_TRUE(both.initOk && both.done) << both.log;
    EXPECT_NE(both.log.find("Record: the host's sound (SendAudio) is part of this recording\n"), std::string::npos)
        << both.log;
    EXPECT_NE(both.log.find("filter host: "), std::string::npos) << both.log;

    const double micSolo = SteadyToneLevel(DecodePlacedSound(solo.path), 440);
    // This level is the divisor below; a silent solo recording would make the ratio meaningless.
    ASSERT_GT(micSolo, 0.05) << "no microphone in the solo recording";
    const PlacedSound sound = DecodePlacedSound(mixed.path);
    // Half the amplitude is 20 * log10(0.5) = -6.02 dB; the 0.7 dB of slack accepts ratios from
    // about 0.46 to 0.54.
    EXPECT_NEAR(Db(SteadyToneLevel(sound, 440) / micSolo), -6.02, 0.7);
    // The host's tone needs no solo recording, its amplitude being known: 0.5 should come out near
    // 0.25.
    EXPECT_NEAR(Db(SteadyToneLevel(sound, 1000) / kHostAmplitude), -6.02, 0.7);
}

}  // namespace
