/*
 * Connects an output, writes its header and trailer, and replaces its context when a connection is
 * lost, with the target's watch bounding the blocking calls made here. A first start goes through
 * OpenOutputIo, then WriteOutputHeader; a reopened output gets a fresh context from
 * MakeContextLike, which OpenAndWriteHeader connects. The muxerBusy flag tells
 * FinishOutputAfterThreadsEnded to leave a context alone. Failures travel as negative FFmpeg
 * codes.
 */
#include "output/output_io.h"

#include "core/ffmpeg.h"
#include "output/bounded_io.h"
#include "output/muxer_options.h"
#include "output/output_format.h"
#include "output/output_part.h"
#include "output/split_files.h"
#include "platform/broken_pipe.h"

namespace sorvane {
namespace {

int OpenIo(OutputTarget& target, AVFormatContext* context) {
    // Set before the early return, because a muxer with AVFMT_NOFILE, such as HLS, opens its own
    // files and takes the callback from the context.
    context->interrupt_callback = target.watch.Callback();
    if (context->oformat->flags & AVFMT_NOFILE) return 0;
    WatchedOperation opening(target.watch, kOutputOpenBoundUs);
    if (NeedsWriterThread(target.file))
        return OpenWithWriterThread(&context->pb, target.file, context->interrupt_callback);
    return avio_open2(&context->pb, target.file.c_str(), AVIO_FLAG_WRITE, &context->interrupt_callback, nullptr);
}

}  // namespace

bool OpenOutputIo(OutputTarget& target, const std::atomic<bool>* stopRequested, int* error) {
    target.watch.Watch(stopRequested, kOutputWriteAfterStopBoundUs);
    target.watch.Clear();
    *error = OpenIo(target, target.context);
    return *error >= 0;
}

int WriteOutputHeader(OutputTarget& target, AVFormatContext* context) {
    AVDictionary* options = CrashSafeMuxerOptions(context->oformat, IsLocalFileOutput(target.path));
    int header = 0;
    {
        // A peer that takes nothing must not hold the writing thread, and a reader
        // that is gone must not end the host: this may run on the host's thread.
        WatchedOperation writing(target.watch, kOutputOpenBoundUs);
        BrokenPipeGuard noSignal;
        header = avformat_write_header(context, &options);
    }
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    // Success can be a positive value as well as 0, so callers test for < 0.
    return header;
}

int MakeContextLike(const OutputPart& out, const AVFormatContext* from, const AVOutputFormat* format,
                    const std::string& file, AVFormatContext** made) {
    *made = nullptr;
    AVFormatContext* context = nullptr;
    int error = avformat_alloc_output_context2(&context, format ? format : from->oformat, nullptr, file.c_str());
    if (error < 0 || !context) return error < 0 ? error : AVERROR(ENOMEM);
    context->max_interleave_delta = from->max_interleave_delta;
    context->flags = from->flags;
    // Streams are made in the same order, so a stream index means the same stream in every
    // context.
    for (unsigned i = 0; i < from->nb_streams && error >= 0; ++i) {
        const AVStream* was = from->streams[i];
        AVStream* stream = avformat_new_stream(context, nullptr);
        if (!stream) {
            error = AVERROR(ENOMEM);
            break;
        }
        error = avcodec_parameters_copy(stream->codecpar, was->codecpar);
        const OutputStream* source = out.StreamWithIndex(static_cast<int>(i));
        // Writing a header may change a stream's time base: a 1/30 video stream reads 1/1000 after
        // Matroska's. The encoder's own is taken again, so the new muxer starts from the same
        // request as the first did.
        stream->time_base = source && source->encoder ? source->encoder->time_base : was->time_base;
        // Guarded so that an earlier error is not overwritten by a later success.
        if (error >= 0) error = av_dict_copy(&stream->metadata, was->metadata, 0);
        stream->avg_frame_rate = was->avg_frame_rate;
    }
    if (error >= 0) error = av_dict_copy(&context->metadata, from->metadata, 0);
    if (error < 0) {
        // Frees the streams made so far too; *made is still null.
        avformat_free_context(context);
        return error;
    }
    *made = context;
    return 0;
}

int OpenAndWriteHeader(OutputTarget& target, AVFormatContext* context) {
    int error = OpenIo(target, context);
    if (error >= 0) error = WriteOutputHeader(target, context);
    if (error < 0) {
        // Only the I/O is closed, under the shorter bound; the context stays with the caller, who
        // frees it.
        WatchedOperation closing(target.watch, kOutputWriteAfterStopBoundUs);
        CloseOutputIo(&context->pb);
    }
    return error;
}

bool ReopenOutput(const OutputPart& out, OutputTarget& target, int* error) {
    // While the context is replaced, and for as long as none is connected, the end of
    // the process must not finish it.
    target.muxerBusy = true;
    // Kept until the new header is written: it is the model for the new context and, after a
    // failure, for the next attempt.
    AVFormatContext* old = target.context;
    {
        // A connection that ran out of time stays expired, so this returns at once.
        WatchedOperation closing(target.watch, kOutputWriteAfterStopBoundUs);
        target.CountClosedIo();
        CloseOutputIo(&old->pb);
    }
    AVFormatContext* made = nullptr;
    // Returning early here or below leaves muxerBusy set, so the end of the process passes over an
    // output that has no connection.
    if ((*error = MakeContextLike(out, old, nullptr, target.file, &made)) < 0) return false;
    // Clears the expiry only after the old connection is closed; done sooner, that close could
    // wait on a dead peer.
    target.watch.Clear();
    if ((*error = OpenAndWriteHeader(target, made)) < 0) {
        avformat_free_context(made);
        return false;
    }
    avformat_free_context(old);
    // The new context is in place before muxerBusy drops, so whoever sees the flag clear finds a
    // context with its header written.
    target.context = made;
    target.muxerBusy = false;
    return true;
}

int WriteOutputTrailer(OutputTarget& target) {
    target.muxerBusy = true;  // for good: the output is being finished
    // Split files finish their own parts, so the single trailer and the byte count below are
    // skipped.
    if (target.split) return target.split->Finish(target);
    int trailer = 0;
    {
        WatchedOperation writing(target.watch, kOutputWriteBoundUs);
        trailer = av_write_trailer(target.context);
    }
    target.CountBytes();
    return trailer;
}

std::string OutputFailureText(const OutputTarget& target, int error) {
    // Asked first, because a call ended by the watch returns only FFmpeg's generic code for an
    // interrupted operation, which would hide the timeout.
    if (target.watch.Expired()) return "no answer from the peer in time";
    return AvErrorText(error);
}

}  // namespace sorvane
