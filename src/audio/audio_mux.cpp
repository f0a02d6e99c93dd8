#include "audio/audio_mux.h"

#include <cinttypes>
#include <cstdio>

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/mux_steps.h"
#include "platform/clock.h"

namespace sorvane {
namespace {

// The mixer polls its two inputs; one block of 1024 samples lasts 23 ms, so a 10 ms
// pass keeps up with more than twice real time.
constexpr int kMixPollMs = 10;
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

void ReadBlock(AudioQueue& queue, AVFrame* frame, int n) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        av_audio_fifo_read(queue.fifo, reinterpret_cast<void**>(frame->data), n);
    }
    queue.spaceCond.notify_one();
}

// Writes a frame's samples into mixQueue unless Stop has been seen there. False on Stop.
bool WriteMixed(RecorderState& r, const AVFrame* frame) {
    {
        std::lock_guard<std::mutex> lock(r.mixQueue.mutex);
        if (r.stopRequested) return false;
        if (av_audio_fifo_write(r.mixQueue.fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(frame->data)), frame->nb_samples) <
            frame->nb_samples)
            Log("Could not write data to audio_fifo\n");
    }
    r.mixQueue.dataCond.notify_one();
    return true;
}

}  // namespace

bool InitMixFilter() {
    RecorderState& r = gRecorder;
    r.mixGraph = avfilter_graph_alloc();
    if (!r.mixGraph) {
        Log("Filter: failed to call avfilter_graph_alloc\n");
        return false;
    }
    const AVFilter* micSource = avfilter_get_by_name("abuffer");
    const AVFilter* speakerSource = avfilter_get_by_name("abuffer");
    const AVCodecContext* enc = r.audioEncoder;
    const uint64_t mask = enc->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? enc->ch_layout.u.mask : 0;
    char micArgs[512] = {}, speakerArgs[512] = {};
    for (char* args : {micArgs, speakerArgs})
        snprintf(args, 512, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64, 1,
                 kSourceTimeBaseDen, kAudioSampleRate, av_get_sample_fmt_name(enc->sample_fmt), mask);
    Log("filter mic: %s\n", micArgs);
    Log("filter spk: %s\n", speakerArgs);

    if (avfilter_graph_create_filter(&r.micSourceFilter, micSource, "in0", micArgs, nullptr, r.mixGraph) < 0) {
        Log("Filter: failed to call avfilter_graph_create_filter -- src mic\n");
        return false;
    }
    if (avfilter_graph_create_filter(&r.speakerSourceFilter, speakerSource, "in1", speakerArgs, nullptr,
                                     r.mixGraph) < 0) {
        Log("Filter: failed to call avfilter_graph_create_filter -- src spk\n");
        return false;
    }
    if (avfilter_graph_create_filter(&r.mixSinkFilter, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     r.mixGraph) < 0) {
        Log("Filter: failed to call avfilter_graph_create_filter -- sink\n");
        return false;
    }

    // The sink accepts exactly the encoder's format, layout and rate.
    const int sampleFormat = enc->sample_fmt;
    if (av_opt_set_bin(r.mixSinkFilter, "sample_fmts", reinterpret_cast<const uint8_t*>(&sampleFormat),
                       sizeof sampleFormat, AV_OPT_SEARCH_CHILDREN) < 0) {
        Log("Filter: failed to call av_opt_set_bin -- sample_fmts\n");
        return false;
    }
    char layoutName[64] = {};
    if (av_channel_layout_describe(&enc->ch_layout, layoutName, sizeof layoutName) < 0 ||
        av_opt_set(r.mixSinkFilter, "ch_layouts", layoutName, AV_OPT_SEARCH_CHILDREN) < 0) {
        Log("Filter: failed to call av_opt_set_bin -- channel_layouts\n");
        return false;
    }
    const int sampleRate = enc->sample_rate;
    if (av_opt_set_bin(r.mixSinkFilter, "sample_rates", reinterpret_cast<const uint8_t*>(&sampleRate),
                       sizeof sampleRate, AV_OPT_SEARCH_CHILDREN) < 0) {
        Log("Filter: failed to call av_opt_set_bin -- sample_rates\n");
        return false;
    }

    InOutPtr outputs(OpenEnd("in0", r.micSourceFilter));
    if (outputs) outputs->next = OpenEnd("in1", r.speakerSourceFilter);
    InOutPtr inputs(OpenEnd("out", r.mixSinkFilter));
    if (!outputs || !outputs->next || !inputs) {
        Log("Filter: failed to call avfilter_graph_parse_ptr\n");
        return false;
    }
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    const int parsed = avfilter_graph_parse_ptr(r.mixGraph, "[in0][in1]amix=inputs=2[out]", &in, &out, nullptr);
    avfilter_inout_free(&in);
    avfilter_inout_free(&out);
    if (parsed < 0) {
        Log("Filter: failed to call avfilter_graph_parse_ptr\n");
        return false;
    }
    if (avfilter_graph_config(r.mixGraph, nullptr) < 0) {
        Log("Filter: failed to call avfilter_graph_config\n");
        return false;
    }
    return true;
}

void AudioMux(RecorderState* recorder) {
    RecorderState& r = *recorder;
    FramePtr micFrame(av_frame_alloc());      // a microphone block in, then the mixed frames out
    FramePtr speakerFrame(av_frame_alloc());  // a loopback block in

    for (;;) {
        const int speakerHeld = QueuedSamples(r.speakerQueue);
        const int micHeld = QueuedSamples(r.micQueue);
        if (r.stopRequested && (speakerHeld < r.mixFrameSamples || micHeld < r.mixFrameSamples)) {
            Log("Spkfifo or Afifo is empty!");
            Log("stop audio muxing\n");
            return;
        }
        if (speakerHeld < r.mixFrameSamples) {
            // Until the loopback has started, the microphone goes out alone.
            if (micHeld >= r.mixFrameSamples && !r.speakerStarted) {
                FramePtr block(av_frame_alloc());
                if (block && PrepareBlock(block.get(), r.audioEncoder, r.mixFrameSamples)) {
                    ReadBlock(r.micQueue, block.get(), r.mixFrameSamples);
                    if (!WriteMixed(r, block.get())) {
                        Log("stop audio muxing\n");
                        return;
                    }
                }
            }
            SleepMs(kMixPollMs);
            continue;
        }
        if (micHeld < r.mixFrameSamples) {
            SleepMs(kMixPollMs);
            continue;
        }

        if (!PrepareBlock(micFrame.get(), r.audioEncoder, r.mixFrameSamples) ||
            !PrepareBlock(speakerFrame.get(), r.audioEncoder, r.mixFrameSamples)) {
            Log("AudioMux" SV_COLON "failed to alloc buffer for pFrame_mic ro pFrame_spk!\n");
            return;
        }
        ReadBlock(r.speakerQueue, speakerFrame.get(), r.mixFrameSamples);
        ReadBlock(r.micQueue, micFrame.get(), r.mixFrameSamples);
        if (av_buffersrc_add_frame(r.micSourceFilter, micFrame.get()) < 0) {
            Log("AudioMux" SV_COLON "failed to call av_buffersrc_add_frame (microphone)\n");
            return;
        }
        if (av_buffersrc_add_frame(r.speakerSourceFilter, speakerFrame.get()) < 0) {
            Log("AudioMux" SV_COLON "failed to call av_buffersrc_add_frame (spktem sound)\n");
            return;
        }
        for (;;) {
            const int got = av_buffersink_get_frame(r.mixSinkFilter, micFrame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                SleepMs(kMixPollMs);
                break;
            }
            if (got < 0) {
                Log("AudioMux" SV_COLON "failed to call av_buffersink_get_frame_flags\n");
                return;
            }
            const bool written = WriteMixed(r, micFrame.get());
            av_frame_unref(micFrame.get());
            if (!written) {
                SleepMs(kMixPollMs);  // during a stop the mixed frame is dropped
                break;
            }
        }
    }
}

}  // namespace sorvane
