// What each output beside the first costs the mux thread: one second of a 1080p30
// recording's encoded packets (x264 on scrolling content, AAC frames of silence,
// encoded once beforehand) delivered through DeliverPacket to one, two and four
// Matroska files, written in place with the crash-safe muxer options. Process CPU
// time per recorded second; the encode itself is the same for any number of outputs.
//
//   bench_deliver_packets [--out-dir=DIR] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "audio/audio_encoder.h"
#include "content.h"
#include "output/encode_write.h"
#include "output/output_io.h"
#include "output/output_part.h"

namespace {

std::string gOutDir = "/tmp";
constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

// The encoders stay open in out because each run copies its stream parameters from them; the
// targets in out belong to one run and are cleared at its end.
struct Encoded {
    sorvane::OutputPart out;
    std::vector<sorvane::PacketPtr> video, audio;  // one second of each
};

AVCodecContext* OpenX264() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!enc) return nullptr;
    enc->width = kWidth;
    enc->height = kHeight;
    enc->time_base = AVRational{1, kFps};
    enc->framerate = AVRational{kFps, 1};
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->gop_size = 250;
    // Without B-frames packets come out in display order with equal pts and dts, which the
    // benchmark relies on when it stamps both with one value.
    enc->max_b_frames = 0;
    // Puts the parameter sets into the encoder's extradata instead of the packets, where the
    // Matroska header needs them.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // On failure avcodec_free_context also sets enc to null, so the caller sees a null encoder.
    if (avcodec_open2(enc, codec, nullptr) < 0) avcodec_free_context(&enc);
    return enc;
}

// Takes out whatever the encoder has ready. Any negative result ends the loop, be it a need for
// more input, the end of the stream or an error.
void Drain(AVCodecContext* enc, std::vector<sorvane::PacketPtr>& into) {
    for (;;) {
        sorvane::PacketPtr packet(av_packet_alloc());
        if (avcodec_receive_packet(enc, packet.get()) < 0) return;
        into.push_back(std::move(packet));
    }
}

// The encoders and one second of their packets, made once for every run.
Encoded& Packets() {
    // The static initialiser runs on the first call only, before that run's timed loop, so
    // encoding never enters the figures. If an encoder is missing, the packet lists stay empty and
    // the benchmark reports it.
    static Encoded* made = [] {
        auto* e = new Encoded;
        e->out.video.encoder = OpenX264();
        e->out.video.streamIndex = 0;
        e->out.audio.encoder = sorvane::OpenAudioEncoder();
        e->out.audio.streamIndex = 1;
        if (!e->out.video.encoder || !e->out.audio.encoder) return e;
        const sorvane_bench::ScrollingContent content(kWidth, kHeight, 4);
        SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGBA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        AVFrame* frame = av_frame_alloc();
        frame->width = kWidth;
        frame->height = kHeight;
        frame->format = AV_PIX_FMT_YUV420P;
        av_frame_get_buffer(frame, 0);
        for (int n = 0; n < 3 * kFps; ++n) {
            const uint8_t* src[] = {content.Frame(n)};
            const int stride[] = {kWidth * 4};
            // The encoder may still hold a reference to the previous picture's buffer; this gives
            // the frame a buffer of its own before sws_scale overwrites it.
            av_frame_make_writable(frame);
            sws_scale(sws, src, stride, 0, kHeight, frame->data, frame->linesize);
            frame->pts = n;
            avcodec_send_frame(e->out.video.encoder, frame);
            Drain(e->out.video.encoder, e->video);
        }
        // A null frame tells the encoder that the input has ended, so the pictures it held back
        // come out too and the last 30 packets really are the last second.
        avcodec_send_frame(e->out.video.encoder, nullptr);
        Drain(e->out.video.encoder, e->video);
        // The last second: P-frames at the recording's steady rate, as most are.
        if (e->video.size() > static_cast<size_t>(kFps))
            e->video.erase(e->video.begin(), e->video.end() - kFps);
        AVFrame* silence = av_frame_alloc();
        silence->nb_samples = e->out.audio.encoder->frame_size;
        silence->format = e->out.audio.encoder->sample_fmt;
        av_channel_layout_copy(&silence->ch_layout, &e->out.audio.encoder->ch_layout);
        av_frame_get_buffer(silence, 0);
        // Planar audio has one plane per channel, all of the size in linesize[0].
        for (int i = 0; i < silence->ch_layout.nb_channels; ++i)
            std::memset(silence->data[i], 0, static_cast<size_t>(silence->linesize[0]));
        // Rounded up to cover a full second: at 48000 Hz and 1024 samples per block, 46 + 1 = 47
        // blocks.
        const int blocks = e->out.audio.encoder->sample_rate / silence->nb_samples + 1;
        // The audio encoder is not flushed, so two further blocks make up for input it may still
        // hold; the surplus is cut off below.
        for (int n = 0; n < blocks + 2; ++n) {
            silence->pts = static_cast<int64_t>(n) * silence->nb_samples;
            avcodec_send_frame(e->out.audio.encoder, silence);
            Drain(e->out.audio.encoder, e->audio);
        }
        if (e->audio.size() > static_cast<size_t>(blocks)) e->audio.resize(static_cast<size_t>(blocks));
        av_frame_free(&silence);
        av_frame_free(&frame);
        sws_freeContext(sws);
        return e;
    }();
    return *made;
}

// Opens one output file and adds it to out only once its header is written; the file extension
// picks the container format.
bool AddTarget(sorvane::OutputPart& out, const std::string& path) {
    auto target = std::make_unique<sorvane::OutputTarget>(static_cast<int32_t>(out.targets.size()), path);
    if (avformat_alloc_output_context2(&target->context, nullptr, nullptr, path.c_str()) < 0) return false;
    // The order matters: video becomes stream 0 and audio stream 1, matching the streamIndex
    // values set in Packets.
    for (const sorvane::OutputStream* s : {&out.video, &out.audio}) {
        AVStream* stream = avformat_new_stream(target->context, nullptr);
        if (!stream || avcodec_parameters_from_context(stream->codecpar, s->encoder) < 0) return false;
        // Only a request, as a libavformat muxer may choose another time base when the header is
        // written.
        stream->time_base = s->encoder->time_base;
    }
    int error = 0;
    if (!sorvane::OpenOutputIo(*target, nullptr, &error) || sorvane::WriteOutputHeader(*target, target->context) < 0)
        return false;
    target->headerWritten = true;
    out.targets.push_back(std::move(target));
    return true;
}

// One iteration delivers one recorded second to as many files as the argument says. Google
// Benchmark may call this several times to settle the iteration count, so each call opens its own
// files and removes them again.
void BM_DeliverOneSecond(benchmark::State& state) {
    Encoded& e = Packets();
    if (e.video.empty() || e.audio.empty()) {
        state.SkipWithError("no packets were encoded");
        return;
    }
    sorvane::OutputPart& out = e.out;
    const int outputs = static_cast<int>(state.range(0));
    for (int i = 0; i < outputs; ++i)
        if (!AddTarget(out, gOutDir + "/bench_deliver_" + std::to_string(i) + ".mkv")) {
            state.SkipWithError("cannot open an output");
            return;
        }
    const int64_t audioPerSecond = e.out.audio.encoder->sample_rate;
    sorvane::PacketPtr packet(av_packet_alloc());
    int64_t second = 0;
    for (auto _ : state) {
        // Video and sound interleaved as the mux loop sends them, a second later each time.
        size_t a = 0;
        for (size_t v = 0; v < e.video.size(); ++v) {
            const int64_t videoPts = second * kFps + static_cast<int64_t>(v);
            // Sound goes out first when it is due no later than the picture: at 48000 Hz, frame 1
            // stands at sample 1600, so packets up to that pts precede it.
            while (a < e.audio.size() && av_compare_ts(e.audio[a]->pts, AVRational{1, static_cast<int>(audioPerSecond)},
                                                       static_cast<int64_t>(v), AVRational{1, kFps}) <= 0) {
                // The reference shares the payload with the stored packet, so nothing is copied
                // and the new timestamps leave the original fit for the next iteration.
                av_packet_ref(packet.get(), e.audio[a].get());
                packet->pts = packet->dts = e.audio[a]->pts + second * audioPerSecond;
                sorvane::DeliverPacket(out, out.audio, packet.get());
                av_packet_unref(packet.get());
                ++a;
            }
            av_packet_ref(packet.get(), e.video[v].get());
            // The kept packets carry the times of the third encoded second, so the index replaces
            // them: frame 5 of second 2 gets 65.
            packet->pts = packet->dts = videoPts;
            sorvane::DeliverPacket(out, out.video, packet.get());
            av_packet_unref(packet.get());
        }
        // Timestamps must keep rising within a file, so each iteration continues where the last
        // one stopped.
        ++second;
    }
    // Read before the trailers are written, so it covers the delivery and not the closing of the
    // file.
    const double bytes = static_cast<double>(out.targets.front()->figures->bytesWritten.load());
    state.counters["bytes_per_output_per_s"] = second > 0 ? bytes / static_cast<double>(second) : 0;
    for (auto& target : out.targets) {
        sorvane::WriteOutputTrailer(*target);
        target->Release();
    }
    // The shared OutputPart must be empty again, or the next run would deliver to these closed
    // targets as well.
    out.targets.clear();
    for (int i = 0; i < outputs; ++i) std::remove((gOutDir + "/bench_deliver_" + std::to_string(i) + ".mkv").c_str());
    state.counters["outputs"] = outputs;
}

}  // namespace

// Process CPU time includes threads other than the one running the loop, while wall time decides
// how many iterations are run.
BENCHMARK(BM_DeliverOneSecond)->Arg(1)->Arg(2)->Arg(4)->MeasureProcessCPUTime()->UseRealTime()->Unit(
    benchmark::kMicrosecond);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--out-dir=", 10) == 0) gOutDir = argv[i] + 10;
    // The directory is read first because the runs use it. Initialize leaves --out-dir in argv,
    // and nothing here rejects unknown flags.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
