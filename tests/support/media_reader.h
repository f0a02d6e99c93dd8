#pragma once
// Reads recordings back with libavformat/libavcodec: streams, packets, decoded
// pictures and sound, and small measures on them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace sorvane_test {

struct StreamInfo {
    int index = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    int profile = 0, level = 0;
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0;
    AVRational timeBase{0, 1};
    AVRational avgFrameRate{0, 1};
    int64_t packets = 0;
    int64_t keyframes = 0;
    int64_t maxKeyframeGap = 0;        // packets from one keyframe to the next, at most
    std::vector<int64_t> pts;          // of every packet, in file order
    std::vector<int64_t> dts;
    double durationSeconds = 0;        // first pts to the end of the last packet
};

struct MediaInfo {
    bool opened = false;
    std::string format;
    std::vector<StreamInfo> streams;
    std::map<std::string, std::string> metadata;   // container metadata
    std::vector<int> packetStreams;                // the stream of every packet in file order

    const StreamInfo* Find(AVMediaType type) const;
};

MediaInfo ReadMedia(const std::string& path);

struct RgbFrame {
    int width = 0, height = 0;
    int64_t pts = 0;
    std::vector<uint8_t> rgb;  // RGB24, rows without gaps
};

// Decodes up to maxFrames pictures of the first video stream, as RGB24.
std::vector<RgbFrame> DecodeVideo(const std::string& path, int maxFrames);

// Decodes an audio stream to one channel (the mean of all), at its own rate: the
// container's best one, or with nth > 0 the nth audio stream counting from 0.
std::vector<float> DecodeAudioMono(const std::string& path, int* sampleRate, int nth = 0);

// Amplitude of the frequency in samples [start, start + count) (Goertzel), scaled
// so that a full-scale sine gives about 1.
double ToneLevel(const std::vector<float>& samples, int sampleRate, double frequency, size_t start = 0,
                 size_t count = 0);

// The median of ToneLevel over consecutive windows of `window` samples in
// [start, start + count): a tone that is there throughout scores its amplitude even
// when a glitch breaks its phase somewhere, which one long window would punish.
double MedianToneLevel(const std::vector<float>& samples, int sampleRate, double frequency, size_t start,
                       size_t count, size_t window);

// Root mean square of the samples in [start, start + count).
double Rms(const std::vector<float>& samples, size_t start = 0, size_t count = 0);

// Peak signal-to-noise ratio in dB of two byte images of the same size.
double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes);

}  // namespace sorvane_test
