#include "output/output_io.h"

#include "core/ffmpeg.h"
#include "output/bounded_io.h"
#include "output/muxer_options.h"
#include "output/output_format.h"
#include "output/output_part.h"
#include "platform/broken_pipe.h"

namespace sorvane {
namespace {

int OpenIo(OutputPart& out, AVFormatContext* context) {
    context->interrupt_callback = out.watch.Callback();
    if (context->oformat->flags & AVFMT_NOFILE) return 0;
    WatchedOperation opening(out.watch, kOutputOpenBoundUs);
    if (NeedsWriterThread(out.outputPath))
        return OpenWithWriterThread(&context->pb, out.outputPath, context->interrupt_callback);
    return avio_open2(&context->pb, out.outputPath.c_str(), AVIO_FLAG_WRITE, &context->interrupt_callback, nullptr);
}

// The streams of `from` on `to`, in the same order, in the encoders' time bases.
int CopyStreams(const OutputPart& out, const AVFormatContext* from, AVFormatContext* to) {
    for (unsigned i = 0; i < from->nb_streams; ++i) {
        const AVStream* was = from->streams[i];
        AVStream* stream = avformat_new_stream(to, nullptr);
        if (!stream) return AVERROR(ENOMEM);
        if (const int copied = avcodec_parameters_copy(stream->codecpar, was->codecpar); copied < 0) return copied;
        const OutputStream* source = out.StreamWithIndex(static_cast<int>(i));
        stream->time_base = source && source->encoder ? source->encoder->time_base : was->time_base;
        av_dict_copy(&stream->metadata, was->metadata, 0);
        stream->avg_frame_rate = was->avg_frame_rate;
    }
    return 0;
}

}  // namespace

bool OpenOutputIo(OutputPart& out, const std::atomic<bool>* stopRequested, int* error) {
    out.watch.Watch(stopRequested, kOutputWriteAfterStopBoundUs);
    out.watch.Clear();
    *error = OpenIo(out, out.output);
    return *error >= 0;
}

int WriteOutputHeader(OutputPart& out, AVFormatContext* context) {
    AVDictionary* options = CrashSafeMuxerOptions(context->oformat, IsLocalFileOutput(out.outputPath));
    int header = 0;
    {
        // A peer that takes nothing must not hold the writing thread, and a reader
        // that is gone must not end the host: this may run on the host's thread.
        WatchedOperation writing(out.watch, kOutputOpenBoundUs);
        BrokenPipeGuard noSignal;
        header = avformat_write_header(context, &options);
    }
    av_dict_free(&options);
    return header;
}

bool ReopenOutput(OutputPart& out, int* error) {
    // While the context is replaced, and for as long as none is connected, the end of
    // the process must not finish it.
    out.muxerBusy = true;
    AVFormatContext* old = out.output;
    {
        // A connection that ran out of time stays expired, so this returns at once.
        WatchedOperation closing(out.watch, kOutputWriteAfterStopBoundUs);
        CloseOutputIo(&old->pb);
    }
    AVFormatContext* made = nullptr;
    *error = avformat_alloc_output_context2(&made, old->oformat, nullptr, out.outputPath.c_str());
    if (*error < 0 || !made) {
        if (*error >= 0) *error = AVERROR(ENOMEM);
        return false;
    }
    made->max_interleave_delta = old->max_interleave_delta;
    made->flags = old->flags;
    out.watch.Clear();
    if ((*error = CopyStreams(out, old, made)) >= 0 && (*error = av_dict_copy(&made->metadata, old->metadata, 0)) >= 0 &&
        (*error = OpenIo(out, made)) >= 0)
        *error = WriteOutputHeader(out, made);
    if (*error < 0) {
        WatchedOperation closing(out.watch, kOutputWriteAfterStopBoundUs);
        CloseOutputIo(&made->pb);
        avformat_free_context(made);
        return false;
    }
    avformat_free_context(old);
    out.output = made;
    out.muxerBusy = false;
    return true;
}

std::string OutputFailureText(const OutputPart& out, int error) {
    if (out.watch.Expired()) return "no answer from the peer in time";
    return AvErrorText(error);
}

}  // namespace sorvane
