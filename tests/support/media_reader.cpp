/*
 * Opens a media file with FFmpeg and turns it into plain values that tests can compare. ReadMedia
 * walks the packets without decoding them and gathers timing and keyframe figures per stream.
 * DecodeVideo and DecodeAudioMono share one path: Open, then OpenDecoder, then DecodeStream, which
 * hands each frame to a callback that converts and stores it. A file or decoder that does not open
 * yields an empty result, not an error. The functions at the end work on sample vectors and byte
 * images alone, with no file involved.
 */
#include "support/media_reader.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

namespace sorvane_test {
namespace {

// FFmpeg's free functions take the address of the pointer and null it; these deleters pass their
// own local copy, which lets unique_ptr own the objects and release them on every early return.
struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

Input Open(const std::string& path) {
    AVFormatContext* c = nullptr;
    if (avformat_open_input(&c, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Ownership is taken right after the open succeeds, so a failure to find stream info still
    // closes the file. After a failed open there is nothing to close, since avformat_open_input
    // frees the context itself.
    Input input(c);
    if (avformat_find_stream_info(c, nullptr) < 0) return nullptr;
    return input;
}

Codec OpenDecoder(AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    Codec ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    // Tells the decoder the unit of the packets' timestamps, which it needs where it has to adjust
    // them, for example when samples are skipped.
    ctx->pkt_timebase = stream->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

// Feeds every packet of stream `index` to the decoder and hands each frame to f
// until f returns false.
template <class F>
void DecodeStream(AVFormatContext* input, int index, AVCodecContext* decoder, F&& f) {
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    bool more = true;
    // One packet can yield no frame or several, so frames are taken until the decoder asks for
    // more input. The frame is unreferenced after each callback, which means f must copy whatever
    // it wants to keep.
    auto drain = [&] {
        while (more && avcodec_receive_frame(decoder, frame.get()) == 0) {
            more = f(frame.get());
            av_frame_unref(frame.get());
        }
    };
    while (more && av_read_frame(input, packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(decoder, packet.get());
            drain();
        }
        // Runs for packets of other streams too, since av_read_frame hands over a reference each
        // time.
        av_packet_unref(packet.get());
    }
    // At the end of the file the decoder may still hold delayed frames, and a null packet releases
    // them. When f has already said stop, they are not wanted.
    if (more) {
        avcodec_send_packet(decoder, nullptr);
        drain();
    }
}

}  // namespace

const StreamInfo* MediaInfo::Find(AVMediaType type) const {
    for (const auto& s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

MediaInfo ReadMedia(const std::string& path) {
    MediaInfo info;
    Input input = Open(path);
    if (!input) return info;
    info.opened = true;
    info.format = input->iformat->name;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(input->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) info.metadata[e->key] = e->value;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        StreamInfo s;
        s.index = static_cast<int>(i);
        s.type = st->codecpar->codec_type;
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        s.profile = st->codecpar->profile;
        s.level = st->codecpar->level;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sampleRate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.timeBase = st->time_base;
        s.avgFrameRate = st->avg_frame_rate;
        info.streams.push_back(s);
    }
    Packet packet(av_packet_alloc());
    // Packets since the last keyframe, that keyframe included; -1 until the stream's first
    // keyframe, so packets before it count towards no gap.
    std::vector<int64_t> sinceKey(info.streams.size(), -1);
    std::vector<int64_t> firstPts(info.streams.size(), AV_NOPTS_VALUE), endPts(info.streams.size(), AV_NOPTS_VALUE);
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const int i = packet->stream_index;
        StreamInfo& s = info.streams[i];
        info.packetStreams.push_back(i);
        ++s.packets;
        s.pts.push_back(packet->pts);
        s.dts.push_back(packet->dts);
        if (packet->flags & AV_PKT_FLAG_KEY) {
            ++s.keyframes;
            // With keyframes at packets 0 and 30 the counter is set to 0 and raised to 1 at packet
            // 0, stands at 30 after packet 29, and so gives a gap of 30 here.
            if (sinceKey[i] >= 0 && sinceKey[i] > s.maxKeyframeGap) s.maxKeyframeGap = sinceKey[i];
            sinceKey[i] = 0;
        }
        if (sinceKey[i] >= 0) ++sinceKey[i];
        if (packet->pts != AV_NOPTS_VALUE) {
            // Smallest and largest are tracked because pts need not rise in file order when a
            // stream has reordered frames.
            if (firstPts[i] == AV_NOPTS_VALUE || packet->pts < firstPts[i]) firstPts[i] = packet->pts;
            const int64_t end = packet->pts + packet->duration;
            if (endPts[i] == AV_NOPTS_VALUE || end > endPts[i]) endPts[i] = end;
        }
        av_packet_unref(packet.get());
    }
    for (size_t i = 0; i < info.streams.size(); ++i) {
        StreamInfo& s = info.streams[i];
        // The run after the last keyframe counts as well; otherwise a file with a single keyframe
        // would report a gap of 0.
        if (sinceKey[i] > s.maxKeyframeGap) s.maxKeyframeGap = sinceKey[i];
        if (firstPts[i] != AV_NOPTS_VALUE) s.durationSeconds = (endPts[i] - firstPts[i]) * av_q2d(s.timeBase);
    }
    return info;
}

std::vector<RgbFrame> DecodeVideo(const std::string& path, int maxFrames) {
    std::vector<RgbFrame> frames;
    Input input = Open(path);
    if (!input) return frames;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return frames;
    Codec decoder = OpenDecoder(input->streams[index]);
    if (!decoder) return frames;
    SwsContext* sws = nullptr;
    DecodeStream(input.get(), index, decoder.get(), [&](AVFrame* f) {
        // Returns the same context while size and pixel format stay the same, and replaces it when
        // they change in mid-stream. Input and output sizes are equal, so this converts the format
        // without resizing.
        sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                   f->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        RgbFrame out;
        out.width = f->width;
        out.height = f->height;
        out.pts = f->pts;
        out.rgb.resize(static_cast<size_t>(f->width) * f->height * 3);
        uint8_t* dst[1] = {out.rgb.data()};
        int stride[1] = {f->width * 3};
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
        frames.push_back(std::move(out));
        return static_cast<int>(frames.size()) < maxFrames;
    });
    sws_freeContext(sws);
    return frames;
}

std::vector<float> DecodeAudioMono(const std::string& path, int* sampleRate, int nth) {
    std::vector<float> samples;
    *sampleRate = 0;
    Input input = Open(path);
    if (!input) return samples;
    // With nth 0 FFmpeg chooses the stream. Otherwise the loop below counts audio streams alone:
    // in a file with video, audio, audio, nth 1 gives stream index 2. Too high an nth leaves -1
    // and the result is empty.
    int index = nth == 0 ? av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
    for (unsigned i = 0, seen = 0; nth > 0 && i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (static_cast<int>(seen++) == nth) index = static_cast<int>(i);
    }
    if (index < 0) return samples;
    Codec decoder = OpenDecoder(input->streams[index]);
    if (!decoder) return samples;
    *sampleRate = decoder->sample_rate;
    DecodeStream(input.get(), index, decoder.get(), [&](AVFrame* f) {
        const int channels = f->ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(f->format);
        for (int n = 0; n < f->nb_samples; ++n) {
            double sum = 0;
            for (int c = 0; c < channels; ++c) {
                // Planar formats keep each channel in its own plane, packed ones interleave them
                // in plane 0, hence the two ways of indexing. 16-bit samples are divided by 32768
                // to match the float range; a format not listed adds nothing and comes out as
                // silence.
                switch (format) {
                    case AV_SAMPLE_FMT_FLTP: sum += reinterpret_cast<const float*>(f->data[c])[n]; break;
                    case AV_SAMPLE_FMT_FLT: sum += reinterpret_cast<const float*>(f->data[0])[n * channels + c]; break;
                    case AV_SAMPLE_FMT_S16P: sum += reinterpret_cast<const int16_t*>(f->data[c])[n] / 32768.0; break;
                    case AV_SAMPLE_FMT_S16:
                        sum += reinterpret_cast<const int16_t*>(f->data[0])[n * channels + c] / 32768.0;
                        break;
                    default: break;
                }
            }
            samples.push_back(static_cast<float>(channels ? sum / channels : 0));
        }
        return true;
    });
    return samples;
}

double ToneLevel(const std::vector<float>& samples, int sampleRate, double frequency, size_t start, size_t count) {
    // A start past the end gives 0, which also keeps the final division from dividing by zero. A
    // count of 0, or one that runs past the end, means up to the last sample.
    if (start >= samples.size() || sampleRate <= 0) return 0;
    if (count == 0 || start + count > samples.size()) count = samples.size() - start;
    const double w = 2 * M_PI * frequency / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        // The Goertzel recurrence: a resonator tuned to the frequency, which needs just its last
        // two values as state.
        const double s0 = samples[start + i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over N samples ends with a magnitude near A * N / 2, so 2 / N brings
    // back A. Rounding can push a tiny power below zero, hence the max before the root.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

double MedianToneLevel(const std::vector<float>& samples, int sampleRate, double frequency, size_t start,
                       size_t count, size_t window) {
    if (start >= samples.size() || window == 0) return 0;
    if (count == 0 || start + count > samples.size()) count = samples.size() - start;
    std::vector<double> levels;
    // Whole windows alone are measured: 10000 samples with a window of 4096 give two levels, and
    // the last 1808 samples are left out. A range shorter than one window gives 0.
    for (size_t at = start; at + window <= start + count; at += window)
        levels.push_back(ToneLevel(samples, sampleRate, frequency, at, window));
    if (levels.empty()) return 0;
    // Puts the middle element in its place without a full sort. For an even number of windows it
    // is the upper of the two middle ones: of four, the third smallest.
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

double Rms(const std::vector<float>& samples, size_t start, size_t count) {
    if (start >= samples.size()) return 0;
    if (count == 0 || start + count > samples.size()) count = samples.size() - start;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[start + i]) * samples[start + i];
    return std::sqrt(sum / static_cast<double>(count));
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
    double sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Equal images have no error and the ratio would be infinite, so 100 stands for a perfect
    // match. For comparison, a mean squared error of 1 gives about 48 dB.
    if (sum == 0) return 100;
    const double mse = sum / static_cast<double>(bytes);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace sorvane_test
