#pragma once
// Reads a recording's sound back and checks which tones one second of it holds.
#include <source_location>
#include <string>
#include <vector>

namespace sorvane_test {

// Which second of the decoded sound is measured.
enum class ToneSecond {
    Early,   // from 0.25 s on
    Middle,  // the middle second
    Late,    // the second before the last quarter second, away from the encoder's end
};

struct ToneCheck {
    std::vector<double> tones;   // each must be there at least `level` strong
    double level = 0.05;
    std::vector<double> others;  // each must stay below the weakest tone / `margin`
    double margin = 10;
    ToneSecond second = ToneSecond::Middle;
    // The median of 50 ms windows forgives a glitch that breaks a tone's phase; the
    // whole second as one window does not, so a break anywhere in it shows.
    bool oneWindow = false;
    // When above 0, the first half second from 50 ms on (past the encoder's priming)
    // holds tones[0] at least this strong: the start of the recording is not silence.
    double startLevel = 0;
    double minSeconds = 1;  // the sound must be longer than this
};

// Decodes the first audio stream of `path` (44.1 kHz, as every recording) and checks
// it against `check`, with gtest assertions; a failure names the caller's line.
void ExpectTones(const std::string& path, const ToneCheck& check,
                 std::source_location caller = std::source_location::current());

}  // namespace sorvane_test
