/*
 * Measures tones in recorded sound: how loud they are, when they begin, their exact frequency,
 * what is left beside them and whether they run on without a break. DecodePlacedSound supplies
 * mono samples with their offset from the first video frame, and IndexAt turns a time on that
 * clock into a sample index. HannToneLevel is the single-frequency probe that ToneOnsetSeconds and
 * FitFrequency call repeatedly. ToneResidue and ToneContinuity instead hand a callback to
 * FitTonesPerWindow, which solves a least-squares fit per window and passes on the coefficients.
 */
#include "support/sound_analysis.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/media_reader.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace sorvane_test {
namespace {

double FirstPtsSeconds(const StreamInfo& stream) {
    // Takes the smallest timestamp, since the first one stored need not be the earliest. The list
    // must not be empty; DecodePlacedSound checks that before calling.
    const auto first = std::min_element(stream.pts.begin(), stream.pts.end());
    return static_cast<double>(*first) * av_q2d(stream.timeBase);
}

double HannWeight(size_t i, size_t count) {
    // The half-sample shift keeps the window symmetric and every weight above zero, even for a
    // count of 1 (weight 1), so HannToneLevel can divide by the weights' sum.
    return 0.5 - 0.5 * std::cos(2 * M_PI * (static_cast<double>(i) + 0.5) / static_cast<double>(count));
}

// Solves the small dense system a x = b in place (Gaussian elimination with partial
// pivoting); false when it is singular.
bool Solve(std::vector<std::vector<double>>& a, std::vector<double>& b) {
    const size_t n = b.size();
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        // Choosing the largest remaining entry of the column keeps every factor f within -1 to 1,
        // which limits the growth of rounding errors.
        for (size_t row = col + 1; row < n; ++row)
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) pivot = row;
        if (std::abs(a[pivot][col]) < 1e-12) return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (size_t row = col + 1; row < n; ++row) {
            const double f = a[row][col] / a[col][col];
            for (size_t k = col; k < n; ++k) a[row][k] -= f * a[col][k];
            b[row] -= f * b[col];
        }
    }
    // Back substitution from the last unknown: the entries of b after col are already solved, so b
    // ends up holding x.
    for (size_t col = n; col-- > 0;) {
        for (size_t k = col + 1; k < n; ++k) b[col] -= a[col][k] * b[k];
        b[col] /= a[col][col];
    }
    return true;
}

// A power ratio in dB; silence against silence counts as none left.
double Db(double rest, double total) { return total > 0 ? 10 * std::log10(std::max(rest, 1e-30) / total) : -300; }

}  // namespace

size_t PlacedSound::IndexAt(double seconds) const {
    // With startSeconds 0.25 and a rate of 48000, 0.75 s gives index 24000. Times before the sound
    // map to 0 and times past it to samples.size(), one beyond the last sample.
    const double index = (seconds - startSeconds) * rate;
    return index <= 0 ? 0 : std::min(samples.size(), static_cast<size_t>(index));
}

PlacedSound DecodePlacedSound(const std::string& path) {
    PlacedSound sound;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    if (!video || !audio || video->pts.empty() || audio->pts.empty()) return sound;
    sound.samples = DecodeAudioMono(path, &sound.rate);
    if (sound.rate <= 0) sound.samples.clear();
    // Puts time zero at the first video frame: audio from 0.5 s and video from 0.2 s give 0.3. It
    // is negative when the sound starts first.
    sound.startSeconds = FirstPtsSeconds(*audio) - FirstPtsSeconds(*video);
    return sound;
}

double HannToneLevel(const std::vector<float>& samples, int rate, double frequency, size_t start, size_t count) {
    if (rate <= 0 || start >= samples.size()) return 0;
    count = std::min(count, samples.size() - start);
    if (count == 0) return 0;
    const double w = 2 * M_PI * frequency / rate;
    double re = 0, im = 0, weights = 0;
    for (size_t i = 0; i < count; ++i) {
        const double h = HannWeight(i, count);
        const double v = h * samples[start + i];
        re += v * std::cos(w * static_cast<double>(i));
        im -= v * std::sin(w * static_cast<double>(i));
        weights += h;
    }
    // Half of a sine's amplitude lands at the positive frequency, hence the 2; dividing by the
    // weights' sum undoes the window. A steady sine of amplitude 0.5 therefore reads about 0.5.
    return 2 * std::hypot(re, im) / weights;
}

double SteadyToneLevel(const PlacedSound& sound, double frequency) {
    const size_t second = static_cast<size_t>(sound.rate);
    if (sound.samples.size() < second + second / 4) return 0;
    // Measures one second that ends a quarter second before the last sample, which keeps the
    // recording's tail out. At 48000 Hz it starts 60000 samples before the end.
    return MedianToneLevel(sound.samples, sound.rate, frequency, sound.samples.size() - second - second / 4, second,
                           second / 20);
}

std::optional<double> ToneOnsetSeconds(const PlacedSound& sound, double frequency, double threshold,
                                       double fromSeconds) {
    // Windows of 20 ms move on by 2.5 ms, 960 and 120 samples at 48000 Hz. The middle of the first
    // window to reach the threshold is reported: a tone that fills half a window reads about half
    // its level, so a threshold near half the level puts the result close to the true onset.
    const size_t window = static_cast<size_t>(sound.rate) / 50;
    const size_t hop = static_cast<size_t>(sound.rate) / 400;
    for (size_t at = sound.IndexAt(fromSeconds); at + window <= sound.samples.size(); at += hop)
        if (HannToneLevel(sound.samples, sound.rate, frequency, at, window) >= threshold)
            return sound.TimeOf(at + window / 2);
    return std::nullopt;
}

double FitFrequency(const std::vector<float>& samples, int rate, double nominal, size_t start, size_t count,
                    double searchHz) {
    const auto level = [&](double f) { return HannToneLevel(samples, rate, f, start, count); };
    // A grid finer than the window's main lobe finds the peak's lobe; golden section
    // then closes in on its top.
    const double seconds = static_cast<double>(count) / rate;
    // A Hann window's main lobe is 4 / seconds wide, so this step puts about 16 grid points across
    // it. One second of sound gives steps of 0.25 Hz.
    const double step = 0.25 / std::max(seconds, 1e-3);
    double best = nominal, bestLevel = -1;
    for (double f = nominal - searchHz; f <= nominal + searchHz; f += step) {
        const double l = level(f);
        if (l > bestLevel) bestLevel = l, best = f;
    }
    double lo = best - step, hi = best + step;
    // With the golden ratio's inverse, one inner point of the old bracket is also an inner point
    // of the new one, so each round needs a single new level. The bracket shrinks to 0.618 of its
    // width each time: from 0.5 Hz it takes 13 rounds to get below 0.001 Hz.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double la = level(a), lb = level(b);
    while (hi - lo > 1e-3) {
        if (la > lb) {
            hi = b, b = a, lb = la;
            a = hi - g * (hi - lo), la = level(a);
        } else {
            lo = a, a = b, la = lb;
            b = lo + g * (hi - lo), lb = level(b);
        }
    }
    return (lo + hi) / 2;
}

namespace {

// The tones' least-squares fit (an offset, then a cosine and a sine per tone) in each
// whole window of [start, start + count): calls `use(at, coefficients, basisAt)` per
// window, where basisAt(i, basis) fills the basis at sample i. False when a fit fails.
template <typename Use>
bool FitTonesPerWindow(const std::vector<float>& samples, int rate, const std::vector<double>& frequencies,
                       size_t start, size_t count, size_t window, Use use) {
    if (start >= samples.size() || window == 0 || rate <= 0) return false;
    count = std::min(count, samples.size() - start);
    const size_t n = 1 + 2 * frequencies.size();
    std::vector<double> basis(n);
    const auto fill = [&](size_t i, std::vector<double>& b) {
        b[0] = 1;
        for (size_t k = 0; k < frequencies.size(); ++k) {
            // The phase counts from sample 0 of the whole recording, not from the window's start.
            // ToneContinuity relies on this common origin when it compares phases between windows.
            const double phase = 2 * M_PI * frequencies[k] * static_cast<double>(i) / rate;
            b[1 + 2 * k] = std::cos(phase);
            b[2 + 2 * k] = std::sin(phase);
        }
    };
    // A remainder shorter than a window is left out.
    for (size_t at = start; at + window <= start + count; at += window) {
        // Builds the normal equations: products of basis functions on the left, their products
        // with the samples on the right. Solve then overwrites projection with the coefficients. A
        // frequency of 0 fails here, because its cosine repeats the constant offset.
        std::vector<std::vector<double>> normal(n, std::vector<double>(n, 0));
        std::vector<double> projection(n, 0);
        for (size_t i = at; i < at + window; ++i) {
            fill(i, basis);
            for (size_t r = 0; r < n; ++r) {
                projection[r] += basis[r] * samples[i];
                for (size_t c = 0; c < n; ++c) normal[r][c] += basis[r] * basis[c];
            }
        }
        if (!Solve(normal, projection)) return false;
        use(at, projection, fill);
    }
    return true;
}

// An angle brought into (-pi, pi].
double Wrapped(double radians) { return radians - 2 * M_PI * std::floor((radians + M_PI) / (2 * M_PI)); }

}  // namespace

Residue ToneResidue(const std::vector<float>& samples, int rate, const std::vector<double>& frequencies, size_t start,
                    size_t count, size_t window) {
    Residue residue;
    double rest = 0, total = 0;
    std::vector<double> basis(1 + 2 * frequencies.size());
    const bool fitted = FitTonesPerWindow(
        samples, rate, frequencies, start, count, window,
        [&](size_t at, const std::vector<double>& coefficients, const auto& fill) {
            double windowRest = 0, windowTotal = 0;
            for (size_t i = at; i < at + window; ++i) {
                fill(i, basis);
                double value = 0;
                for (size_t r = 0; r < basis.size(); ++r) value += coefficients[r] * basis[r];
                const double e = samples[i] - value;
                windowRest += e * e;
                windowTotal += static_cast<double>(samples[i]) * samples[i];
            }
            // Powers are summed before the ratio is taken, so loud windows weigh more in the
            // overall figure, while worstDb judges each window against its own power.
            rest += windowRest;
            total += windowTotal;
            const double db = Db(windowRest, windowTotal);
            if (db > residue.worstDb) residue.worstDb = db, residue.worstAt = at;
        });
    // Windows before the failed one have already changed residue, so a default one is returned
    // instead.
    if (!fitted) return Residue{};
    residue.db = Db(rest, total);
    return residue;
}

std::vector<ToneSteps> ToneContinuity(const std::vector<float>& samples, int rate,
                                      const std::vector<double>& frequencies, size_t start, size_t count,
                                      size_t window) {
    std::vector<std::vector<double>> amplitude(frequencies.size()), phase(frequencies.size());
    std::vector<size_t> at;
    const bool fitted = FitTonesPerWindow(
        samples, rate, frequencies, start, count, window,
        [&](size_t from, const std::vector<double>& coefficients, const auto&) {
            at.push_back(from);
            for (size_t k = 0; k < frequencies.size(); ++k) {
                const double c = coefficients[1 + 2 * k], s = coefficients[2 + 2 * k];
                amplitude[k].push_back(std::hypot(c, s));
                // c * cos(x) + s * sin(x) equals A * cos(x + p) with c = A * cos(p) and s = -A *
                // sin(p), hence the minus sign.
                phase[k].push_back(std::atan2(-s, c));
            }
        });
    std::vector<ToneSteps> steps(frequencies.size());
    // A change of phase advance takes three windows to see. The count also covers a range too
    // short for one window, for which the fit still returns true.
    if (!fitted || at.size() < 3) {
        for (ToneSteps& tone : steps) tone.measured = false;
        return steps;
    }
    for (size_t k = 0; k < frequencies.size(); ++k) {
        ToneSteps& tone = steps[k];
        // The median stands for the tone's normal level, so a few faulty windows hardly move it.
        // It works on a copy because nth_element reorders, and amplitude must stay in window
        // order.
        std::vector<double> sorted = amplitude[k];
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
        tone.level = sorted[sorted.size() / 2];
        for (size_t w = 0; w < at.size(); ++w) {
            // Relative to the median: 0.09 against 0.10 is a step of 0.1. A tone with a median of
            // zero counts as fully off.
            const double off = tone.level > 0 ? std::fabs(amplitude[k][w] / tone.level - 1) : 1;
            if (off > tone.levelStep) tone.levelStep = off, tone.levelAt = at[w];
        }
        // A steady tone advances its phase by the same amount each window, whatever the
        // fitted frequency's last digits: a change of that advance is a slip of the sound.
        for (size_t w = 1; w + 1 < at.size(); ++w) {
            // Wrapping keeps a pass over pi from looking like a jump: from 3.1 to -3.1 is an
            // advance of about 0.08. Phases 0.1, 0.2, 0.3, 0.9 advance by 0.1, 0.1, 0.6, so the
            // step is 0.5 and phaseAt is the fourth window's start.
            const double before = Wrapped(phase[k][w] - phase[k][w - 1]);
            const double after = Wrapped(phase[k][w + 1] - phase[k][w]);
            const double step = std::fabs(Wrapped(after - before));
            if (step > tone.phaseStep) tone.phaseStep = step, tone.phaseAt = at[w + 1];
        }
    }
    return steps;
}

}  // namespace sorvane_test
