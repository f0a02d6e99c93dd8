// What a keyframe forced every N frames costs the encoder, on the library's own H.264
// encoder (OpenVideoEncoder: the recording's settings) and the benchmarks' scrolling
// page at 1920x1080, 30 fps: CPU seconds and bit rate for each interval, the intervals
// interleaved round by round so that a change in the machine's load hits each alike.
// The frames are converted as the sampler converts them; that cost, the same for every
// interval, is measured apart and left out.
//   bench_key_interval [SECONDS] [ROUNDS] [scrolling|moving]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "content.h"
#include "core/ffmpeg.h"
#include "video/video_encoder.h"
#include "video/video_part.h"
#include "video/window_to_yuv.h"

using namespace sorvane;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double cpu = 0;
    double megabits = 0;
};

// Encodes `frames` frames with a keyframe forced every `interval` frames (0: the
// encoder's own, 250); convertOnly skips the encoder. moving: the second content.
Run Encode(const sorvane_bench::ScrollingContent& content, bool moving, int frames, int interval, bool convertOnly) {
    VideoPart v;
    v.outWidth = kWidth;
    v.outHeight = kHeight;
    v.fps = kFps;
    AVCodecContext* encoder = OpenVideoEncoder(v, av_guess_format("mp4", nullptr, nullptr));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame.get(), 0);
    Run run;
    int64_t bytes = 0;
    std::vector<uint8_t> drawn(moving ? static_cast<size_t>(kWidth) * kHeight * 4 : 0);
    const double start = CpuSeconds();
    for (int n = 0; n <= frames; ++n) {
        const bool last = n == frames;
        if (!last) {
            av_frame_make_writable(frame.get());
            if (moving) sorvane_bench::DrawChangingFrame(drawn.data(), kWidth, kHeight, n);
            WindowToYuv(moving ? drawn.data() : content.Frame(n), kWidth, 4, 0, 0, kWidth, kHeight, FlipNone, frame.get(), nullptr);
            frame->pts = n;
            frame->pict_type = interval && n % interval == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        }
        if (convertOnly) continue;
        avcodec_send_frame(encoder, last ? nullptr : frame.get());
        while (avcodec_receive_packet(encoder, packet.get()) >= 0) {
            bytes += packet->size;
            av_packet_unref(packet.get());
        }
    }
    run.cpu = CpuSeconds() - start;
    run.megabits = bytes * 8 / 1e6 / (static_cast<double>(frames) / kFps);
    avcodec_free_context(&encoder);
    return run;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool moving = argc > 3 && std::string(argv[3]) == "moving";
    av_log_set_level(AV_LOG_ERROR);
    const int frames = static_cast<int>(seconds * kFps);
    const sorvane_bench::ScrollingContent content(kWidth, kHeight, 4);
    const int intervals[] = {0, 4 * kFps, 2 * kFps, kFps};  // 250 frames (8.3 s), 4 s, 2 s, 1 s
    std::vector<std::vector<double>> cpu(std::size(intervals)), rate(std::size(intervals));
    std::vector<double> conversion;
    for (int round = 0; round < rounds; ++round) {
        conversion.push_back(Encode(content, moving, frames, 0, true).cpu);
        for (size_t i = 0; i < std::size(intervals); ++i) {
            const Run run = Encode(content, moving, frames, intervals[i], false);
            cpu[i].push_back(run.cpu - conversion.back());
            rate[i].push_back(run.megabits);
        }
    }
    std::printf("%s content, frames %d, rounds %d, drawing and conversion %.2f s CPU per run (left out)\n",
                moving ? "moving" : "scrolling", frames, rounds, Median(conversion));
    std::printf("interval | encoder CPU s (median, min-max) | Mbit/s (median) | CPU vs 250 | bit rate vs 250\n");
    for (size_t i = 0; i < std::size(intervals); ++i) {
        std::printf("%d | %.2f (%.2f-%.2f) | %.3f | %.3f | %.3f\n", intervals[i] ? intervals[i] : 250, Median(cpu[i]),
                    *std::min_element(cpu[i].begin(), cpu[i].end()), *std::max_element(cpu[i].begin(), cpu[i].end()),
                    Median(rate[i]), Median(cpu[i]) / Median(cpu[0]), Median(rate[i]) / Median(rate[0]));
    }
    return 0;
}
