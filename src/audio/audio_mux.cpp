#include "audio/audio_mux.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "audio/sound_sources.h"
#include "core/lifecycle.h"

namespace sorvane {
namespace {

// The source filters' time base: fine enough that no block boundary rounds.
constexpr int kSourceTimeBaseDen = 10000000;

struct InOutDeleter {
    void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

AVFilterInOut* OpenEnd(const char* name, AVFilterContext* filter) {
    AVFilterInOut* io = avfilter_inout_alloc();
    if (!io) return nullptr;
    io->name = av_strdup(name);
    io->filter_ctx = filter;
    io->pad_idx = 0;
    io->next = nullptr;
    if (!io->name) avfilter_inout_free(&io);
    return io;
}

// Gives a working frame a block of n samples in the encoder's format.
bool PrepareBlock(AVFrame* frame, const AVCodecContext* encoder, int n) {
    if (!frame) return false;
    frame->nb_samples = n;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0) return false;
    return av_frame_get_buffer(frame, 0) >= 0;
}

// What a source queue holds once it has a whole block or is closed.
struct Held {
    int samples;
    bool closed;
};

// Waits until the queue holds n samples or is closed, or (when `ready` says so) no
// longer.
template <class Ready>
Held WaitForBlock(AudioQueue& queue, int n, Ready ready) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.dataCond.wait(lock, [&] { return av_audio_fifo_size(queue.fifo) >= n || queue.closed || !ready(); });
    return {av_audio_fifo_size(queue.fifo), queue.closed};
}

// Reads up to `take` samples into a block of n, the rest silence.
void ReadBlock(AudioQueue& queue, AVFrame* frame, int take, int n) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        take = av_audio_fifo_read(queue.fifo, reinterpret_cast<void**>(frame->data), take);
    }
    queue.spaceCond.notify_one();
    if (take < 0) take = 0;
    if (take < n)
        av_samples_set_silence(frame->data, take, n - take, frame->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(frame->format));
}

// Writes a frame's samples into mixQueue. Everything mixed reaches the file: the
// queue is closed only after the graph has been drained.
void WriteMixed(SoundSources& s, const AVFrame* frame) {
    bool written;
    {
        std::lock_guard<std::mutex> lock(s.mixQueue.mutex);
        written = av_audio_fifo_write(s.mixQueue.fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(frame->data)),
                                      frame->nb_samples) >= frame->nb_samples;
    }
    if (!written) Log("Could not write data to audio_fifo\n");  // outside the lock: stdout may block
    s.mixQueue.dataCond.notify_one();
}

// Every frame the sink has ready into mixQueue. False after a message.
bool DrainSink(SoundSources& s, AVFrame* frame) {
    for (;;) {
        const int got = av_buffersink_get_frame(s.mixSinkFilter, frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) {
            Log("AudioMux" SV_COLON "failed to call av_buffersink_get_frame_flags\n");
            return false;
        }
        WriteMixed(s, frame);
        av_frame_unref(frame);
    }
}

// One step of the mixer. False when the thread has to end.
bool MixStep(SoundSources& s, const AVCodecContext& encoder, AVFrame* micFrame, AVFrame* speakerFrame, int micTake, int speakerTake, int n) {
    if (!PrepareBlock(micFrame, &encoder, n) || !PrepareBlock(speakerFrame, &encoder, n)) {
        Log("AudioMux" SV_COLON "failed to alloc buffer for pFrame_mic ro pFrame_spk!\n");
        return false;
    }
    ReadBlock(s.speakerQueue, speakerFrame, speakerTake, n);
    ReadBlock(s.micQueue, micFrame, micTake, n);
    if (av_buffersrc_add_frame(s.micSourceFilter, micFrame) < 0) {
        Log("AudioMux" SV_COLON "failed to call av_buffersrc_add_frame (microphone)\n");
        return false;
    }
    if (av_buffersrc_add_frame(s.speakerSourceFilter, speakerFrame) < 0) {
        Log("AudioMux" SV_COLON "failed to call av_buffersrc_add_frame (spktem sound)\n");
        return false;
    }
    return DrainSink(s, micFrame);
}

}  // namespace

bool InitMixFilter(SoundSources& s, const AVCodecContext& encoder) {
    s.mixGraph = avfilter_graph_alloc();
    if (!s.mixGraph) {
        Log("Filter: failed to call avfilter_graph_alloc\n");
        return false;
    }
    const AVFilter* micSource = avfilter_get_by_name("abuffer");
    const AVFilter* speakerSource = avfilter_get_by_name("abuffer");
    const AVCodecContext* enc = &encoder;
    const uint64_t mask = enc->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? enc->ch_layout.u.mask : 0;
    char micArgs[512] = {}, speakerArgs[512] = {};
    for (char* args : {micArgs, speakerArgs})
        snprintf(args, 512, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64, 1,
                 kSourceTimeBaseDen, kAudioSampleRate, av_get_sample_fmt_name(enc->sample_fmt), mask);
    Log("filter mic: %s\n", micArgs);
    Log("filter spk: %s\n", speakerArgs);

    if (avfilter_graph_create_filter(&s.micSourceFilter, micSource, "in0", micArgs, nullptr, s.mixGraph) < 0) {
        Log("Filter: failed to call avfilter_graph_create_filter -- src mic\n");
        return false;
    }
    if (avfilter_graph_create_filter(&s.speakerSourceFilter, speakerSource, "in1", speakerArgs, nullptr,
                                     s.mixGraph) < 0) {
        Log("Filter: failed to call avfilter_graph_create_filter -- src spk\n");
        return false;
    }
    if (avfilter_graph_create_filter(&s.mixSinkFilter, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     s.mixGraph) < 0) {
        Log("Filter: failed to call avfilter_graph_create_filter -- sink\n");
        return false;
    }

    // The sink accepts exactly the encoder's format, layout and rate.
    const int sampleFormat = enc->sample_fmt;
    if (av_opt_set_bin(s.mixSinkFilter, "sample_fmts", reinterpret_cast<const uint8_t*>(&sampleFormat),
                       sizeof sampleFormat, AV_OPT_SEARCH_CHILDREN) < 0) {
        Log("Filter: failed to call av_opt_set_bin -- sample_fmts\n");
        return false;
    }
    char layoutName[64] = {};
    if (av_channel_layout_describe(&enc->ch_layout, layoutName, sizeof layoutName) < 0 ||
        av_opt_set(s.mixSinkFilter, "ch_layouts", layoutName, AV_OPT_SEARCH_CHILDREN) < 0) {
        Log("Filter: failed to call av_opt_set_bin -- channel_layouts\n");
        return false;
    }
    const int sampleRate = enc->sample_rate;
    if (av_opt_set_bin(s.mixSinkFilter, "sample_rates", reinterpret_cast<const uint8_t*>(&sampleRate),
                       sizeof sampleRate, AV_OPT_SEARCH_CHILDREN) < 0) {
        Log("Filter: failed to call av_opt_set_bin -- sample_rates\n");
        return false;
    }

    InOutPtr outputs(OpenEnd("in0", s.micSourceFilter));
    if (outputs) outputs->next = OpenEnd("in1", s.speakerSourceFilter);
    InOutPtr inputs(OpenEnd("out", s.mixSinkFilter));
    if (!outputs || !outputs->next || !inputs) {
        Log("Filter: failed to call avfilter_graph_parse_ptr\n");
        return false;
    }
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    const int parsed = avfilter_graph_parse_ptr(s.mixGraph, "[in0][in1]amix=inputs=2[out]", &in, &out, nullptr);
    avfilter_inout_free(&in);
    avfilter_inout_free(&out);
    if (parsed < 0) {
        Log("Filter: failed to call avfilter_graph_parse_ptr\n");
        return false;
    }
    if (avfilter_graph_config(s.mixGraph, nullptr) < 0) {
        Log("Filter: failed to call avfilter_graph_config\n");
        return false;
    }
    return true;
}

void AudioMux(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder) {
    FramePtr micFrame(av_frame_alloc());      // a microphone block in, then the mixed frames out
    FramePtr speakerFrame(av_frame_alloc());  // a loopback block in
    const int n = s.mixFrameSamples;

    // Both producers keep their sound to the recording's clock, so pairing blocks in
    // queue order pairs sound of the same moment and neither queue can grow.
    bool ok = true;
    const auto always = [] { return true; };
    while (ok) {
        const Held mic = WaitForBlock(s.micQueue, n, always);
        Held speaker = WaitForBlock(s.speakerQueue, n, [&] { return s.speakerStarted.load() || life.Stopping(); });
        if (speaker.samples < n && !speaker.closed) {
            // The loopback has not started: the microphone goes out alone.
            if (mic.samples >= n) {
                FramePtr block(av_frame_alloc());
                ok = block && PrepareBlock(block.get(), &encoder, n);
                if (!ok) {
                    Log("AudioMux" SV_COLON "failed to alloc buffer for pFrame_mic ro pFrame_spk!\n");
                    break;
                }
                ReadBlock(s.micQueue, block.get(), n, n);
                WriteMixed(s, block.get());
                continue;
            }
            // The microphone has ended: what the loopback still brings goes with it.
            speaker = WaitForBlock(s.speakerQueue, n, always);
        }
        if (mic.closed && speaker.closed && mic.samples < n && speaker.samples < n) {
            // Both ended: what is left of the longer, against silence.
            const int m = std::max(mic.samples, speaker.samples);
            if (m > 0) ok = MixStep(s, encoder, micFrame.get(), speakerFrame.get(), mic.samples, speaker.samples, m);
            break;
        }
        // A whole block from each; a source that ended gives silence.
        ok = MixStep(s, encoder, micFrame.get(), speakerFrame.get(), std::min(mic.samples, n), std::min(speaker.samples, n), n);
    }
    if (ok) {
        // The graph's end: amix gives back what it still holds.
        if (av_buffersrc_add_frame(s.micSourceFilter, nullptr) < 0 ||
            av_buffersrc_add_frame(s.speakerSourceFilter, nullptr) < 0 || !DrainSink(s, micFrame.get()))
            Log("AudioMux" SV_COLON "failed to call av_buffersrc_add_frame (end of stream)\n");
    }
    Log("Spkfifo or Afifo is empty!");
    Log("stop audio muxing\n");
    s.mixQueue.Close();
}

}  // namespace sorvane
