// Whole recordings, made through the public header as a host makes them, one per
// process so that CPU time and resident memory belong to that recording alone.
//
//   bench_recording MODE [options] --result FILE
//
//   cpu      record --seconds at --size/--fps, NoAudio; CPU seconds of the process
//   peer     the ffmpeg command line encoding --frames of the same content from raw RGBA
//            on a pipe; CPU seconds of the child
//   x264     the H.264 encoder alone (libavcodec, the library's settings) on --frames of
//            the same content converted to YUV 4:2:0 beforehand; CPU seconds of the encoding.
//            --paced 1 hands it the frames at --fps, as a recording does, instead of at once
//   pacing   record --seconds; frames written against elapsed x fps, callback intervals
//   memory   record --seconds; resident memory at --early seconds and at the end
//   stop     record --seconds, then time Stop -> IsDone; --queue full keeps the mux
//            thread slow (a timestamp callback that sleeps) until Stop, so the video
//            queue is full when Stop comes
//   mic      record --seconds with the microphone --mic (MicOnly); audio against video
//   init     record --seconds with the microphone --mic (if given) and, with --speaker 1,
//            the system sound; the time Init took (init_s)
//
// --start-delay S waits S seconds between Init and the first image (default 0).
// --add-output PATH records into PATH as well, from the same encode (AddOutput).
// --still 1 pushes the first picture throughout: a still screen, a low bit rate.
// Results are appended to FILE as key=value lines; the library's own messages go to
// standard output.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "content.h"
#include "sorvane.h"

namespace {

using Clock = std::chrono::steady_clock;
using sorvane_bench::ScrollingContent;

struct Options {
    std::string mode, out, result, mic, queue = "empty", addOutput;
    int width = 1280, height = 720, bpp = 4, fps = 30;
    double seconds = 10, early = 60, startDelay = 0;
    bool paced = false;
    bool still = false;
    bool speaker = false;
    int64_t frames = 0;
};

bool Parse(int argc, char** argv, Options* o) {
    if (argc < 2) return false;
    o->mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        ++i;
        if (a == "--out") o->out = v;
        else if (a == "--result") o->result = v;
        else if (a == "--mic") o->mic = v;
        else if (a == "--queue") o->queue = v;
        else if (a == "--add-output") o->addOutput = v;
        else if (a == "--size") {
            if (std::sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
        } else if (a == "--bpp") o->bpp = std::atoi(v);
        else if (a == "--fps") o->fps = std::atoi(v);
        else if (a == "--seconds") o->seconds = std::atof(v);
        else if (a == "--early") o->early = std::atof(v);
        else if (a == "--start-delay") o->startDelay = std::atof(v);
        else if (a == "--frames") o->frames = std::atoll(v);
        else if (a == "--paced") o->paced = std::atoi(v) != 0;
        else if (a == "--still") o->still = std::atoi(v) != 0;
        else if (a == "--speaker") o->speaker = std::atoi(v) != 0;
        else return false;
    }
    return !o->out.empty() && !o->result.empty();
}

class Results {
public:
    explicit Results(const std::string& path) : file_(path, std::ios::app) {}
    template <class T>
    void Put(const std::string& key, T value) {
        file_ << key << '=' << value << '\n';
        file_.flush();
    }

private:
    std::ofstream file_;
};

double CpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
int64_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atoll(line.c_str() + prefix.size()) * 1024;
    return -1;
}

// ---- the timestamp callback: arrival times, and a slow mode that holds up the mux thread ----

std::vector<Clock::time_point> gCallbackTimes;
std::atomic<size_t> gCallbacks{0};
std::atomic<bool> gSlowCallback{false};

// Long enough per packet that the mux thread takes about five frames a second.
constexpr auto kSlowCallback = std::chrono::milliseconds(200);

void OnPacket(int32_t, int64_t) {
    const size_t i = gCallbacks.fetch_add(1);
    if (i < gCallbackTimes.size()) gCallbackTimes[i] = Clock::now();
    if (gSlowCallback) std::this_thread::sleep_for(kSlowCallback);
}

// ---- reading the recording back ----

struct StreamFacts {
    int64_t packets = 0;
    double end = 0;  // seconds: the largest pts + duration
};
struct FileFacts {
    bool ok = false;
    StreamFacts video, audio;
};

FileFacts ReadBack(const std::string& path) {
    FileFacts facts;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return facts;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        while (packet && av_read_frame(input, packet) >= 0) {
            const AVStream* s = input->streams[packet->stream_index];
            StreamFacts* f = s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO   ? &facts.video
                             : s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? &facts.audio
                                                                              : nullptr;
            if (f && packet->pts != AV_NOPTS_VALUE) {
                ++f->packets;
                f->end = std::max(f->end, static_cast<double>(packet->pts + packet->duration) * av_q2d(s->time_base));
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        facts.ok = true;
    }
    avformat_close_input(&input);
    return facts;
}

// ---- one recording ----

struct Recording {
    double cpuSeconds = 0;      // the process, from before Init to IsDone
    double elapsedSeconds = 0;  // first image to Stop
    double stopToDoneSeconds = 0;
    double lastPacketToDoneSeconds = -1;  // the last video packet's callback to IsDone: the end beyond draining
    double initSeconds = 0;
    Clock::time_point stopAt;
    size_t callbacksAtStop = 0;
};

// Pushes images at fps for `seconds`, then stops and waits for IsDone. `tick` runs
// after every image with the seconds since the first one.
template <class Tick>
bool Record(const Options& o, const ScrollingContent& content, const char* mic, Recording* rec, Tick tick) {
    gCallbackTimes.assign(static_cast<size_t>(o.seconds * o.fps) + 4096, Clock::time_point{});
    gCallbacks = 0;
    SetTimeStampCallback(OnPacket);
    const double cpu0 = ProcessCpuSeconds();
    const auto initAt = Clock::now();
    if (!o.addOutput.empty() && !AddOutput(o.addOutput.c_str())) return false;
    if (!Init(o.out.c_str(), o.width, o.height, o.bpp, 0, o.fps, mic, o.speaker)) return false;
    auto start = Clock::now();
    rec->initSeconds = std::chrono::duration<double>(start - initAt).count();
    // A host that prepares early and starts later.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.startDelay));
    start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / o.fps);
    for (int64_t n = 0;; ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * n);
        if (due - start >= std::chrono::duration<double>(o.seconds)) break;
        std::this_thread::sleep_until(due);
        SendImg(content.Frame(o.still ? 0 : n));
        tick(std::chrono::duration<double>(Clock::now() - start).count());
    }
    gSlowCallback = false;
    rec->stopAt = Clock::now();
    rec->callbacksAtStop = gCallbacks;
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto done = Clock::now();
    rec->cpuSeconds = ProcessCpuSeconds() - cpu0;
    rec->elapsedSeconds = std::chrono::duration<double>(rec->stopAt - start).count();
    rec->stopToDoneSeconds = std::chrono::duration<double>(done - rec->stopAt).count();
    const size_t calls = gCallbacks.load();
    if (calls > 0 && calls <= gCallbackTimes.size())
        rec->lastPacketToDoneSeconds = std::chrono::duration<double>(done - gCallbackTimes[calls - 1]).count();
    return true;
}

int64_t FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? static_cast<int64_t>(file.tellg()) : -1;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

int RunRecordingMode(const Options& o, Results& out) {
    const ScrollingContent content(o.width, o.height, o.bpp);
    // The host's own pictures stay out of the library's figures.
    const int64_t rssBefore = StatusBytes("VmRSS");
    const bool withMic = o.mode == "mic" || (o.mode == "init" && !o.mic.empty());
    if (o.mode == "stop" && o.queue == "full") gSlowCallback = true;

    int64_t rssEarly = -1, rssLate = -1;
    bool earlyTaken = false;
    double lastSample = -1;
    Recording rec;
    const bool ok = Record(o, content, withMic ? o.mic.c_str() : "", &rec, [&](double t) {
        // Once a second is enough, and keeps the reads of /proc out of the CPU figures.
        if (o.mode != "memory" || t - lastSample < 1.0) return;
        lastSample = t;
        if (!earlyTaken && t >= o.early) {
            rssEarly = StatusBytes("VmRSS");
            earlyTaken = true;
        }
        rssLate = StatusBytes("VmRSS");
    });
    if (!ok) {
        out.Put("init_ok", 0);
        return withMic || o.speaker ? 0 : 1;
    }
    out.Put("init_ok", 1);
    const FileFacts file = ReadBack(o.out);
    out.Put("readback_ok", file.ok ? 1 : 0);
    out.Put("frames", file.video.packets);
    out.Put("file_bytes", FileBytes(o.out));
    out.Put("cpu_s", rec.cpuSeconds);
    out.Put("elapsed_s", rec.elapsedSeconds);
    out.Put("stop_to_done_s", rec.stopToDoneSeconds);
    out.Put("init_s", rec.initSeconds);
    out.Put("recorded_s", static_cast<double>(file.video.packets) / o.fps);
    // The timeline: frames the encoder could not take in time leave gaps, not a shorter file.
    out.Put("duration_s", file.video.end);
    out.Put("expected_frames", rec.elapsedSeconds * o.fps);

    if (o.mode == "pacing") {
        std::vector<double> intervals;
        for (size_t i = 1; i < std::min<size_t>(rec.callbacksAtStop, gCallbackTimes.size()); ++i)
            intervals.push_back(std::chrono::duration<double, std::milli>(gCallbackTimes[i] - gCallbackTimes[i - 1]).count());
        const double ideal = 1000.0 / o.fps;
        std::vector<double> deviation;
        for (double d : intervals) deviation.push_back(std::abs(d - ideal));
        out.Put("intervals", intervals.size());
        out.Put("interval_p50_ms", Percentile(intervals, 50));
        out.Put("interval_p99_ms", Percentile(intervals, 99));
        out.Put("deviation_p50_ms", Percentile(deviation, 50));
        out.Put("deviation_p99_ms", Percentile(deviation, 99));
    }
    if (o.mode == "memory") {
        out.Put("rss_before_init", rssBefore);
        out.Put("rss_early", rssEarly);
        out.Put("rss_late", rssLate);
        out.Put("hwm", StatusBytes("VmHWM"));
        // The queue bound: fps frames of YUV 4:2:0.
        out.Put("queue_bound", static_cast<int64_t>(o.fps) * o.width * o.height * 3 / 2);
    }
    if (o.mode == "stop") {
        out.Put("packets_after_stop", gCallbacks.load() - rec.callbacksAtStop);
        out.Put("last_packet_to_done_s", rec.lastPacketToDoneSeconds);
    }
    if (o.mode == "mic") {
        out.Put("audio_packets", file.audio.packets);
        out.Put("audio_end_s", file.audio.end);
        out.Put("video_end_s", file.video.end);
    }
    return 0;
}

// ---- the ffmpeg command line on the same frames ----

int RunPeer(const Options& o, Results& out) {
    const ScrollingContent content(o.width, o.height, 4);
    const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string rate = std::to_string(o.fps);
    // The library's H.264 settings; everything else is the encoder's default. yuv420p
    // because that is what the library encodes (ffmpeg would pick 4:4:4 for RGBA).
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "rgba", "-video_size", size, "-framerate", rate,
                                     "-i", "pipe:0", "-an", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                     "-profile:v", "high", "-level", "5.0", "-g", "250", "-keyint_min", "25",
                                     "-bf", "0", "-refs", "1", o.out};
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::signal(SIGPIPE, SIG_IGN);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    close(fds[0]);
    bool written = true;
    for (int64_t n = 0; n < o.frames && written; ++n) {
        const uint8_t* p = content.Frame(n);
        size_t left = content.FrameBytes();
        while (left > 0) {
            const ssize_t w = write(fds[1], p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                written = false;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    close(fds[1]);
    int status = 0;
    rusage u{};
    wait4(child, &status, 0, &u);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_recording: ffmpeg failed (status %d)\n", status);
        return 1;
    }
    const FileFacts file = ReadBack(o.out);
    out.Put("frames", file.video.packets);
    out.Put("cpu_s", CpuSeconds(u));
    out.Put("wall_s", wall);
    out.Put("maxrss_kb", u.ru_maxrss);
    out.Put("recorded_s", static_cast<double>(file.video.packets) / o.fps);
    return 0;
}

// ---- the encoder alone on ready YUV ----

int RunEncoderAlone(const Options& o, Results& out) {
    const ScrollingContent content(o.width, o.height, 4);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!enc) return 1;
    enc->profile = FF_PROFILE_H264_HIGH;
    enc->level = 50;
    enc->width = o.width;
    enc->height = o.height;
    enc->gop_size = 250;
    enc->keyint_min = 25;
    enc->max_b_frames = 0;
    enc->refs = 1;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, o.fps};
    enc->framerate = AVRational{o.fps, 1};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc, codec, nullptr) < 0) return 1;

    // The content's distinct frames, converted before the clock starts.
    constexpr int kCycle = 60;
    std::vector<AVFrame*> frames;
    SwsContext* sws = sws_getContext(o.width, o.height, AV_PIX_FMT_RGBA, o.width, o.height, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    for (int i = 0; i < kCycle; ++i) {
        AVFrame* f = av_frame_alloc();
        f->width = o.width;
        f->height = o.height;
        f->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(f, 0) < 0) return 1;
        const uint8_t* src[1] = {content.Frame(i)};
        const int stride[1] = {o.width * 4};
        sws_scale(sws, src, stride, 0, o.height, f->data, f->linesize);
        frames.push_back(f);
    }
    sws_freeContext(sws);

    AVPacket* packet = av_packet_alloc();
    int64_t packets = 0;
    const auto drain = [&] {
        while (avcodec_receive_packet(enc, packet) >= 0) {
            ++packets;
            av_packet_unref(packet);
        }
    };
    const double cpu0 = ProcessCpuSeconds();
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / o.fps);
    for (int64_t n = 0; n < o.frames; ++n) {
        if (o.paced) std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * n));
        AVFrame* f = frames[n % kCycle];
        f->pts = n;
        if (avcodec_send_frame(enc, f) < 0) return 1;
        drain();
    }
    avcodec_send_frame(enc, nullptr);
    drain();
    out.Put("frames", packets);
    out.Put("cpu_s", ProcessCpuSeconds() - cpu0);
    out.Put("wall_s", std::chrono::duration<double>(Clock::now() - start).count());
    out.Put("recorded_s", static_cast<double>(packets) / o.fps);
    for (AVFrame*& f : frames) av_frame_free(&f);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: bench_recording cpu|peer|x264|pacing|memory|stop|mic|init [options] --out FILE --result FILE\n");
        return 2;
    }
    Results out(o.result);
    if (o.mode == "peer") return RunPeer(o, out);
    if (o.mode == "x264") return RunEncoderAlone(o, out);
    if (o.mode == "cpu" || o.mode == "pacing" || o.mode == "memory" || o.mode == "stop" || o.mode == "mic" ||
        o.mode == "init")
        return RunRecordingMode(o, out);
    std::fprintf(stderr, "bench_recording: unknown mode %s\n", o.mode.c_str());
    return 2;
}
