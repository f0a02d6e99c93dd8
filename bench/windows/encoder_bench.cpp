// The Windows build's H.264 encoder on the benchmarks' scrolling page, run under Wine
// by bench/encoder_compare: the encoder as the library opens it (OpenVideoEncoder, so
// x264 in the default build and OpenH264 in the LGPL one), fed every frame at once.
//
//   sorvane-encoder-bench WIDTH HEIGHT FPS FRAMES OUT.h264 [SOURCE.yuv] [KBPS...]
//
// Writes the stream to OUT.h264 (Annex B), the encoder's input to SOURCE.yuv (YUV
// 4:2:0, for the quality against it) and prints key=value lines: the encoder's open
// time, the CPU seconds (every thread of the process) and wall seconds of the encoding,
// the stream's bytes, and Init's time through the exported function (median of five),
// each line starting with "bench." among the library's own.
// Each KBPS after the file names encodes the same frames again with the library's
// settings read back from its encoder and that bit rate, into OUT-KBPS.h264.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../content.h"
#include "core/ffmpeg.h"
extern "C" {
#include <libswscale/swscale.h>
}
#include "sorvane.h"
#include "video/video_encoder.h"
#include "video/video_part.h"

namespace {

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Encoded {
    double cpuSeconds = 0, wallSeconds = 0;
    int64_t bytes = 0, packets = 0;
};

// Every frame at once, then the flush; the packets into `out`.
Encoded EncodeAll(AVCodecContext* enc, const std::vector<AVFrame*>& frames, const std::string& out) {
    FILE* file = std::fopen(out.c_str(), "wb");
    Encoded result;
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(enc, packet) == 0) {
            result.bytes += packet->size;
            ++result.packets;
            if (file) std::fwrite(packet->data, 1, packet->size, file);
            av_packet_unref(packet);
        }
    };
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (AVFrame* frame : frames) {
        avcodec_send_frame(enc, frame);
        drain();
    }
    avcodec_send_frame(enc, nullptr);
    drain();
    result.wallSeconds = Since(t0);
    result.cpuSeconds = ProcessCpuSeconds() - cpu0;
    av_packet_free(&packet);
    if (file) std::fclose(file);
    return result;
}

// Another encoder of the same codec with the settings the library gave `library`,
// and `kbps`.
AVCodecContext* WithBitRate(const AVCodecContext* library, int64_t kbps) {
    AVCodecContext* enc = avcodec_alloc_context3(library->codec);
    enc->width = library->width;
    enc->height = library->height;
    enc->time_base = library->time_base;
    enc->framerate = library->framerate;
    enc->pix_fmt = library->pix_fmt;
    enc->profile = library->profile;
    enc->level = library->level;
    enc->gop_size = library->gop_size;
    enc->keyint_min = library->keyint_min;
    enc->max_b_frames = library->max_b_frames;
    enc->refs = library->refs;
    enc->slices = library->slices;
    enc->thread_count = library->thread_count;
    enc->colorspace = library->colorspace;
    enc->color_primaries = library->color_primaries;
    enc->color_trc = library->color_trc;
    enc->color_range = library->color_range;
    enc->flags = library->flags;
    enc->bit_rate = kbps * 1000;
    if (avcodec_open2(enc, library->codec, nullptr) < 0) avcodec_free_context(&enc);
    return enc;
}

double MedianInitMs(int width, int height, int fps) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = Init("init-time.mkv", width, height, 4, 0, fps, "", false);
        ms.push_back(Since(t0) * 1000);
        Stop();
        while (!IsDone()) Sleep(1);  // the host's documented wait
        if (!ok) return -1;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FPS FRAMES OUT.h264 [SOURCE.yuv] [KBPS...]\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), fps = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const std::string out = argv[5];

    // The page as RGBA, converted once into the frames the encoder gets (the library's
    // BT.601 limited range), so the encoding is all that is timed.
    const sorvane_bench::ScrollingContent content(width, height, 4);
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    std::vector<AVFrame*> frames;
    FILE* source = argc > 6 && std::string(argv[6]) != "-" ? std::fopen(argv[6], "wb") : nullptr;
    for (int n = 0; n < count; ++n) {
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        const uint8_t* rgba = content.Frame(n);
        const int stride = width * 4;
        sws_scale(sws, &rgba, &stride, 0, height, frame->data, frame->linesize);
        frame->pts = n;
        if (source)
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? height / 2 : height); ++y)
                    std::fwrite(frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p], 1, p ? width / 2 : width,
                                source);
        frames.push_back(frame);
    }
    if (source) std::fclose(source);
    sws_freeContext(sws);

    sorvane::VideoPart part;
    part.outWidth = width;
    part.outHeight = height;
    part.fps = fps;
    const auto t0 = std::chrono::steady_clock::now();
    AVCodecContext* enc = sorvane::OpenVideoEncoder(part, av_guess_format("h264", nullptr, nullptr));
    const double openMs = Since(t0) * 1000;
    if (!enc) return 1;
    std::printf("bench.encoder=%s\nbench.open_ms=%.1f\nbench.bit_rate=%lld\n", enc->codec->name, openMs,
                static_cast<long long>(enc->bit_rate));
    const Encoded e = EncodeAll(enc, frames, out);
    std::printf("bench.frames=%d\nbench.packets=%lld\nbench.bytes=%lld\nbench.cpu_s=%.3f\nbench.wall_s=%.3f\n", count,
                static_cast<long long>(e.packets), static_cast<long long>(e.bytes), e.cpuSeconds, e.wallSeconds);
    for (int i = 7; i < argc; ++i) {
        AVCodecContext* other = WithBitRate(enc, std::atoll(argv[i]));
        if (!other) return 1;
        const std::string name = out.substr(0, out.rfind('.')) + "-" + argv[i] + ".h264";
        const Encoded o = EncodeAll(other, frames, name);
        std::printf("bench.kbps_%s_bytes=%lld\nbench.kbps_%s_cpu_s=%.3f\n", argv[i], static_cast<long long>(o.bytes), argv[i],
                    o.cpuSeconds);
        avcodec_free_context(&other);
    }
    avcodec_free_context(&enc);
    std::printf("bench.init_ms=%.1f\n", MedianInitMs(width, height, fps));
    for (AVFrame*& frame : frames) av_frame_free(&frame);
    return 0;
}
