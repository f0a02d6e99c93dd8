/*
 * Decodes the recording to mono, picks a one-second span and takes a median level there for each
 * expected frequency; the weakest of these then sets the ceiling for the unwanted ones. The
 * ASSERTs return early, which protects the index arithmetic and the use of tones[0] further down.
 */
#include "support/tone_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "support/media_reader.h"

namespace sorvane_test {

void ExpectTones(const std::string& path, const ToneCheck& check, std::source_location caller) {
    const ::testing::ScopedTrace trace(caller.file_name(), static_cast<int>(caller.line()), "the tones of " + path);
    ASSERT_FALSE(check.tones.empty());
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_EQ(rate, 44100) << path;
    const size_t second = static_cast<size_t>(rate);
    ASSERT_GT(sound.size(), static_cast<size_t>(check.minSeconds * rate)) << "too little sound in " << path;

    size_t from = 0;
    switch (check.second) {
        case ToneSecond::Early:
            ASSERT_GT(sound.size(), second + second / 4) << path;
            from = second / 4;
            break;
        case ToneSecond::Middle:
            // Needs at least a second of sound, or the unsigned subtraction wraps; the default
            // minSeconds of 1 ensures it.
            from = sound.size() / 2 - second / 2;
            break;
        case ToneSecond::Late:
            ASSERT_GT(sound.size(), second + second / 4) << path;
            // For 10 s of sound: 441000 - 44100 - 11025 = 385875, so the span runs from 8.75 s to
            // 9.75 s.
            from = sound.size() - second - second / 4;
            break;
    }
    const size_t window = check.oneWindow ? second : second / 20;
    const auto level = [&](double frequency) { return MedianToneLevel(sound, rate, frequency, from, second, window); };

    if (check.startLevel > 0) {
        EXPECT_GT(MedianToneLevel(sound, rate, check.tones[0], second / 20, second / 2, second / 20), check.startLevel)
            << check.tones[0] << " Hz in the first half second";
    }
    double weakest = std::numeric_limits<double>::infinity();
    for (double tone : check.tones) {
        const double l = level(tone);
        EXPECT_GT(l, check.level) << "no tone at " << tone << " Hz";
        weakest = std::min(weakest, l);
    }
    // With tones measured at 0.4 and 0.2 and a margin of 10, each other frequency must stay below
    // 0.02.
    for (double other : check.others)
        EXPECT_LT(level(other), weakest / check.margin) << other << " Hz against the weakest tone";
}

}  // namespace sorvane_test
