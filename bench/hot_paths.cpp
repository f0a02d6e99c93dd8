// The library's per-image and per-frame work, each beside the plain operation that
// bounds it: SendImg against memcpy of the same bytes (counters sendimg_ms, memcpy_ms),
// also while the sampler converts at 30 fps (how long SendImg may wait for its lock),
// the sampler's frame against the conversion alone, the image copy alone and the
// swscale conversion it replaced, the hand-over through the video queue against a
// memcpy of the YUV bytes, and the crop/orientation copy against a memcpy of the window.
//
//   bench_hot_paths [--out-dir=DIR] [Google Benchmark flags]
//
// DIR receives the short recordings the SendImg figures need (default: /tmp).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "api/recording.h"
#include "content.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/reference_conversion.h"
#include "support/window_copy.h"
#include "video/video_queue.h"
#include "video/video_sampler.h"
#include "video/window_to_yuv.h"

namespace {

using sorvane_bench::ScrollingContent;

std::string gOutDir = "/tmp";

struct Size {
    int width, height;
};
// What the host pushes for SendImg: exactly the standard sizes.
constexpr Size kImageSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
// What the sampler gets: a little larger than a standard size, so there is a crop
// (1366 x 768 -> 1280 x 720 at 43, 24; 2000 x 1125 -> 1920 x 1080; 3900 x 2200 -> 3840 x 2160).
constexpr Size kSamplerSources[] = {{1366, 768}, {2000, 1125}, {3900, 2200}};
constexpr const char* kFlipNames[] = {"None", "Mirror", "Vertical", "Rotate180"};

std::string SizeName(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }
const char* FormatName(int bpp) { return bpp == 3 ? "RGB24" : "RGBA"; }

// Content frames are cycled so that consecutive images start at different rows, as a
// host's would; 60 frames cover a whole scroll period at every size used here.
constexpr int kCycle = 60;

// SendImg on a started recording against memcpy of the same bytes, in alternating
// blocks of calls so that both see the same machine at the same moment. One frame per
// second, and the timed calls start 1.2 s into the recording and end before its
// third sample, keep the sampler's copy and the encoder's start-up out of the figures.
void BM_SendImg(benchmark::State& state, Size size, int bpp) {
    constexpr int kBlock = 8;
    const ScrollingContent content(size.width, size.height, bpp);
    std::vector<uint8_t> dst(content.FrameBytes());
    const std::string path = gOutDir + "/sendimg-" + SizeName(size.width, size.height) + "-" + FormatName(bpp) + ".mp4";
    if (!Init(path.c_str(), size.width, size.height, bpp, 0, 1, "", false)) {
        state.SkipWithError("Init failed");
        return;
    }
    SendImg(content.Frame(0));  // starts the recording: header and threads
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    using Clock = std::chrono::steady_clock;
    Clock::duration sending{}, copying{};
    int64_t n = 1;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int k = 0; k < kBlock; ++k) SendImg(content.Frame((n + k) % kCycle));
        const auto t1 = Clock::now();
        for (int k = 0; k < kBlock; ++k) {
            std::memcpy(dst.data(), content.Frame((n + k) % kCycle), dst.size());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        sending += t1 - t0;
        copying += t2 - t1;
        n += kBlock;
    }
    const double calls = static_cast<double>(state.iterations()) * kBlock;
    state.counters["sendimg_ms"] = std::chrono::duration<double, std::milli>(sending).count() / calls;
    state.counters["memcpy_ms"] = std::chrono::duration<double, std::milli>(copying).count() / calls;
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// SendImg one call at a time on a 30 fps recording, so that calls meet the sampler's
// conversion under the image lock; every call is timed against a memcpy of the same
// bytes right after it. Counters: mean, p99 and max of both.
void BM_SendImgDuringSampling(benchmark::State& state, Size size, int bpp) {
    const ScrollingContent content(size.width, size.height, bpp);
    std::vector<uint8_t> dst(content.FrameBytes());
    const std::string path = gOutDir + "/sendimg30-" + SizeName(size.width, size.height) + "-" + FormatName(bpp) + ".mp4";
    if (!Init(path.c_str(), size.width, size.height, bpp, 0, 30, "", false)) {
        state.SkipWithError("Init failed");
        return;
    }
    SendImg(content.Frame(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    using Clock = std::chrono::steady_clock;
    std::vector<double> sending, copying;
    int64_t n = 1;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        SendImg(content.Frame(n % kCycle));
        const auto t1 = Clock::now();
        std::memcpy(dst.data(), content.Frame(n % kCycle), dst.size());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        sending.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        copying.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        ++n;
        // Calls at about 250 a second: most meet no conversion, some do.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    const auto stats = [&](std::vector<double> v, const std::string& name) {
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        state.counters[name + "_ms"] = sum / static_cast<double>(v.size());
        state.counters[name + "_p99_ms"] = v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))];
        state.counters[name + "_max_ms"] = v.back();
    };
    stats(sending, "sendimg");
    stats(copying, "memcpy");
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The sampler's geometry exactly as Init sets it, for a source image of `source`, with
// the swscale reference conversion beside it (yuvFrame: the frame converted into).
struct SamplerSetup {
    SamplerSetup(Size source, int bpp, uint32_t flip) : content(source.width, source.height, bpp) {
        ok = sorvane::ApplyInitParameters((gOutDir + "/unused.mp4").c_str(), source.width, source.height, bpp,
                                          static_cast<int32_t>(flip), 30, "", false);
        if (!ok) return;
        sorvane::RecorderState& r = sorvane::gRecorder;
        ref.emplace(r.video);
        ok = ref->ok();
        if (!ok) return;
        std::memcpy(r.video.latestImage, content.Frame(0), r.video.latestImageBytes);
        copy.resize(r.video.latestImageBytes);
        std::memcpy(copy.data(), r.video.latestImage, copy.size());
        windowBytes = static_cast<size_t>(r.video.outWidth) * r.video.outHeight * bpp;
        // The converter may read a little past a packed RGB24 source, as in the sampler.
        window.resize(windowBytes + sorvane_test::kConverterPadding);
        sorvane_test::CopyWindow(copy.data(), r.video.srcWidth, r.video.bytesPerPixel, r.video.cropX, r.video.cropY,
                                 r.video.outWidth, r.video.outHeight, r.video.flip, window.data());
        ref->srcFrame->data[0] = window.data();
    }
    ScrollingContent content;
    std::optional<sorvane_test::ReferenceConversion> ref;
    std::vector<uint8_t> copy, window;
    size_t windowBytes = 0;
    bool ok = false;
};

void Swscale(const sorvane_test::ReferenceConversion& ref) {
    sws_scale(ref.scaler, ref.srcFrame->data, ref.srcFrame->linesize, 0, ref.srcFrame->height, ref.yuvFrame->data,
              ref.yuvFrame->linesize);
}

sorvane::FramePtr YuvFrame(const sorvane::RecorderState& r, int height) {
    sorvane::FramePtr f(av_frame_alloc());
    f->width = r.video.outWidth;
    f->height = height;
    f->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(f.get(), 0) < 0) f.reset();
    return f;
}

// One pass of the sampler's work on a frame: the conversion of the window straight
// from the host's image under its lock, with the orientation.
void BM_SamplerFrame(benchmark::State& state, Size source, int bpp, uint32_t flip) {
    SamplerSetup s(source, bpp, flip);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    sorvane::RecorderState& r = sorvane::gRecorder;
    const sorvane::FramePtr strip = YuvFrame(r, sorvane::kMirrorStripRows);
    for (auto _ : state) {
        sorvane::SampleLatestImage(r.video, s.ref->yuvFrame, strip.get());
        benchmark::ClobberMemory();
    }
}

// The conversion alone, no lock, no orientation.
void BM_ConvertOnly(benchmark::State& state, Size source, int bpp) {
    SamplerSetup s(source, bpp, 0);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    sorvane::RecorderState& r = sorvane::gRecorder;
    for (auto _ : state) {
        sorvane::WindowToYuv(r.video.latestImage, r.video.srcWidth, r.video.bytesPerPixel, r.video.cropX, r.video.cropY, r.video.outWidth, r.video.outHeight,
                             sorvane::FlipNone, s.ref->yuvFrame, nullptr);
        benchmark::ClobberMemory();
    }
}

// R,G,B through libyuv's own routine, which the one-pass conversion replaced: it goes
// through an R,G,B,A row on x86.
void BM_LibyuvRgb24Only(benchmark::State& state, Size source) {
    SamplerSetup s(source, 3, 0);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    sorvane::RecorderState& r = sorvane::gRecorder;
    const uint8_t* first = r.video.latestImage + (static_cast<size_t>(r.video.cropY) * r.video.srcWidth + r.video.cropX) * 3;
    AVFrame* y = s.ref->yuvFrame;
    for (auto _ : state) {
        libyuv::RAWToI420(first, r.video.srcWidth * 3, y->data[0], y->linesize[0], y->data[1], y->linesize[1], y->data[2],
                          y->linesize[2], r.video.outWidth, r.video.outHeight);
        benchmark::ClobberMemory();
    }
}

// The conversion the sampler used before: swscale on the copied window.
void BM_SwscaleOnly(benchmark::State& state, Size source, int bpp) {
    SamplerSetup s(source, bpp, 0);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    for (auto _ : state) {
        Swscale(*s.ref);
        benchmark::ClobberMemory();
    }
}

// One frame from the queue's pool into the video queue and out to the mux thread's
// frame, against a memcpy of the YUV bytes (counter yuv_memcpy_ms): what handing a
// frame over costs beside copying it once.
void BM_QueueHandOver(benchmark::State& state, Size source) {
    SamplerSetup s(source, 4, 0);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    sorvane::RecorderState& r = sorvane::gRecorder;
    const size_t yuvBytes = static_cast<size_t>(r.video.outWidth) * r.video.outHeight * 3 / 2;
    sorvane::FramePtr taken(av_frame_alloc());
    std::vector<uint8_t> packed(yuvBytes);
    if (!sorvane::CreateVideoFrameQueue(r.video) || !taken) return state.SkipWithError("queue set-up failed");
    using Clock = std::chrono::steady_clock;
    Clock::duration copying{};
    int64_t slot = 0;
    for (auto _ : state) {
        sorvane::PutVideoFrameBy(r.video, sorvane::NewVideoFrame(r.video), slot++, Clock::now() + std::chrono::hours(1));
        sorvane::TakeVideoFrame(r.video, taken.get());
        benchmark::ClobberMemory();
        state.PauseTiming();
        const auto t0 = Clock::now();
        std::memcpy(packed.data(), s.ref->yuvFrame->data[0], yuvBytes);
        benchmark::ClobberMemory();
        copying += Clock::now() - t0;
        state.ResumeTiming();
    }
    state.counters["yuv_memcpy_ms"] =
        std::chrono::duration<double, std::milli>(copying).count() / static_cast<double>(state.iterations());
    taken.reset();
    sorvane::FreeVideoFrameQueue(r.video);
}

void BM_ImageCopyOnly(benchmark::State& state, Size source, int bpp) {
    SamplerSetup s(source, bpp, 0);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    sorvane::RecorderState& r = sorvane::gRecorder;
    for (auto _ : state) {
        std::memcpy(s.copy.data(), r.video.latestImage, r.video.latestImageBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.video.latestImageBytes));
}

// The ImageFlip table applied pixel by pixel: what CopyWindow must produce, byte for byte.
bool MatchesReference(const SamplerSetup& s) {
    const sorvane::RecorderState& r = sorvane::gRecorder;
    const int bpp = r.video.bytesPerPixel;
    const bool upsideDown = r.video.flip == sorvane::FlipVertical || r.video.flip == sorvane::FlipRotate180;
    const bool mirrored = r.video.flip == sorvane::FlipMirror || r.video.flip == sorvane::FlipRotate180;
    for (int row = 0; row < r.video.outHeight; ++row)
        for (int col = 0; col < r.video.outWidth; ++col) {
            const int wr = upsideDown ? r.video.outHeight - 1 - row : row;
            const int wc = mirrored ? r.video.outWidth - 1 - col : col;
            const uint8_t* want =
                s.copy.data() + (static_cast<size_t>(r.video.cropY + wr) * r.video.srcWidth + r.video.cropX + wc) * bpp;
            if (std::memcmp(s.window.data() + (static_cast<size_t>(row) * r.video.outWidth + col) * bpp, want, bpp) != 0)
                return false;
        }
    return true;
}

void BM_CopyWindow(benchmark::State& state, Size source, int bpp, uint32_t flip) {
    SamplerSetup s(source, bpp, flip);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    if (!MatchesReference(s)) return state.SkipWithError("CopyWindow output differs from the reference");
    sorvane::RecorderState& r = sorvane::gRecorder;
    for (auto _ : state) {
        sorvane_test::CopyWindow(s.copy.data(), r.video.srcWidth, r.video.bytesPerPixel, r.video.cropX, r.video.cropY,
                                 r.video.outWidth, r.video.outHeight, r.video.flip, s.window.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.windowBytes));
}

// The bound for CopyWindow: the window's bytes moved by one memcpy from the same copy buffer.
void BM_WindowMemcpy(benchmark::State& state, Size source, int bpp) {
    SamplerSetup s(source, bpp, 0);
    if (!s.ok) return state.SkipWithError("sampler set-up failed");
    for (auto _ : state) {
        std::memcpy(s.window.data(), s.copy.data(), s.windowBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.windowBytes));
}

void RegisterAll() {
    for (const Size& size : kImageSizes)
        for (int bpp : {4, 3}) {
            const std::string tail = SizeName(size.width, size.height) + "/" + FormatName(bpp);
            // About half a second of calls at 10 GB/s, inside one sampler period.
            const double bytes = static_cast<double>(size.width) * size.height * bpp;
            const auto blocks = static_cast<benchmark::IterationCount>(std::clamp(3.6e8 / bytes, 8.0, 500.0));
            benchmark::RegisterBenchmark(("SendImg/" + tail).c_str(), BM_SendImg, size, bpp)
                ->UseRealTime()
                ->Iterations(blocks);
            benchmark::RegisterBenchmark(("SendImgDuringSampling/" + tail).c_str(), BM_SendImgDuringSampling, size,
                                         bpp)
                ->UseRealTime()
                ->Iterations(500);
        }
    for (size_t i = 0; i < std::size(kSamplerSources); ++i)
        for (int bpp : {4, 3}) {
            const Size src = kSamplerSources[i];
            const std::string tail = SizeName(kImageSizes[i].width, kImageSizes[i].height) + "/" + FormatName(bpp);
            benchmark::RegisterBenchmark(("ImageCopyOnly/" + tail).c_str(), BM_ImageCopyOnly, src, bpp)->UseRealTime();
            benchmark::RegisterBenchmark(("ConvertOnly/" + tail).c_str(), BM_ConvertOnly, src, bpp)->UseRealTime();
            benchmark::RegisterBenchmark(("SwscaleOnly/" + tail).c_str(), BM_SwscaleOnly, src, bpp)->UseRealTime();
            if (bpp == 3)
                benchmark::RegisterBenchmark(("LibyuvRgb24Only/" + tail).c_str(), BM_LibyuvRgb24Only, src)->UseRealTime();
            if (bpp == 4)
                benchmark::RegisterBenchmark(("QueueHandOver/" + SizeName(kImageSizes[i].width, kImageSizes[i].height))
                                                 .c_str(),
                                             BM_QueueHandOver, src)
                    ->UseRealTime();
            benchmark::RegisterBenchmark(("WindowMemcpy/" + tail).c_str(), BM_WindowMemcpy, src, bpp)->UseRealTime();
            for (uint32_t flip = 0; flip < 4; ++flip) {
                const std::string name = tail + "/" + kFlipNames[flip];
                benchmark::RegisterBenchmark(("SamplerFrame/" + name).c_str(), BM_SamplerFrame, src, bpp, flip)
                    ->UseRealTime();
                benchmark::RegisterBenchmark(("CopyWindow/" + name).c_str(), BM_CopyWindow, src, bpp, flip)
                    ->UseRealTime();
            }
        }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out-dir=", 10) == 0)
            gOutDir = argv[i] + 10;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    RegisterAll();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
