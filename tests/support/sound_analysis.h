#pragma once
// Measures on a recording's decoded sound placed on the picture's timeline: where a
// tone starts, how strong it is over time, its exact pitch, and what is left of the
// sound once its tones are taken out.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sorvane_test {

// The first audio stream decoded to one channel, and where its first sample lies
// against the first picture (the file's start): the audio stream's first pts less the
// video stream's.
struct PlacedSound {
    std::vector<float> samples;
    int rate = 0;
    double startSeconds = 0;

    // Seconds since the file's start of sample `index`, and the sample at a time.
    double TimeOf(size_t index) const { return startSeconds + static_cast<double>(index) / rate; }
    size_t IndexAt(double seconds) const;
    double Seconds() const { return rate > 0 ? static_cast<double>(samples.size()) / rate : 0; }
};

// Empty samples when the file has no decodable sound or no picture.
PlacedSound DecodePlacedSound(const std::string& path);

// Amplitude of `frequency` in [start, start + count) through a Hann window, scaled so
// that a sine of amplitude A gives A. The window keeps a strong tone a few hundred
// hertz away out of a window of a few milliseconds, which a plain one does not.
double HannToneLevel(const std::vector<float>& samples, int rate, double frequency, size_t start, size_t count);

// The tone's level in the last second of the sound before its last quarter second
// (away from the encoder's end): the level it settled at.
double SteadyToneLevel(const PlacedSound& sound, double frequency);

// The tone's envelope (HannToneLevel over 20 ms windows every 2.5 ms) from `fromSeconds`
// on: the file time of the centre of the first window at least `threshold` strong;
// none when no window is.
std::optional<double> ToneOnsetSeconds(const PlacedSound& sound, double frequency, double threshold, double fromSeconds = 0);

// The frequency of the strongest peak within `searchHz` of `nominal` in
// [start, start + count): a Hann-windowed DFT searched on a grid, then refined by golden
// section to a thousandth of a hertz.
double FitFrequency(const std::vector<float>& samples, int rate, double nominal, size_t start, size_t count,
                    double searchHz = 5);

// What is left of [start, start + count) once the tones are taken out: per window of
// `window` samples, a least-squares fit of each tone's amplitude and phase (and an
// offset) is subtracted. Both in dB of the rest's power against the sound's (-40: a
// hundredth of the sound's amplitude is not the tones): over the whole span, and in
// its worst window, which `worstAt` (a sample index) names.
struct Residue {
    double db = 0;
    double worstDb = -300;
    size_t worstAt = 0;
};
Residue ToneResidue(const std::vector<float>& samples, int rate, const std::vector<double>& frequencies, size_t start,
                    size_t count, size_t window);

// Whether each tone runs on unbroken through [start, start + count), fitted as
// ToneResidue fits it, per window: the largest change from one window to the next of
// how far its phase advances (radians; a sample dropped or doubled, a gap or a cut
// shifts the phase of all that follows, a pitch step bends it), and the largest
// departure of a window's amplitude from the median amplitude `level` (a fraction:
// a stretch of silence or a block mixed twice). A lossy encoder's noise moves
// neither by much, however high its floor. `phaseAt`/`levelAt`: the sample index
// where the largest one is seen. Not `measured` with fewer than three windows.
struct ToneSteps {
    bool measured = true;
    double level = 0;
    double phaseStep = 0;
    size_t phaseAt = 0;
    double levelStep = 0;
    size_t levelAt = 0;
};
std::vector<ToneSteps> ToneContinuity(const std::vector<float>& samples, int rate,
                                      const std::vector<double>& frequencies, size_t start, size_t count,
                                      size_t window);

}  // namespace sorvane_test
