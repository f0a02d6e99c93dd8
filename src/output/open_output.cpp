/*
 * Builds the containers of a recording and the encoders that feed them. The first output's context
 * is the model: its streams are created along with the encoders, and added outputs copy them, so
 * source tracks have to be added before the other outputs are created. No connection is opened and
 * no header written here. On failure, what already hangs on the OutputPart stays there for its
 * Release.
 */
#include "output/open_output.h"

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/muxer_options.h"
#include "output/output_format.h"
#include "output/output_io.h"
#include "output/output_part.h"
#include "video/video_encoder.h"
#include "video/video_part.h"

namespace sorvane {
namespace {

// A stream of the output carrying what the encoder makes, in time base timeBase.
AVStream* AddStream(AVFormatContext* output, const AVCodecContext* encoder, AVRational timeBase, int* copied) {
    // The context owns the stream and numbers it by creation order, so the order of calls decides
    // the indexes.
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream) return nullptr;
    stream->time_base = timeBase;
    *copied = avcodec_parameters_from_context(stream->codecpar, encoder);
    // A failed copy still returns the stream, so callers check both the pointer and *copied; a
    // null return leaves *copied untouched.
    return stream;
}

}  // namespace

bool OpenVideoEncoderAndOutput(OutputPart& out, const VideoPart& v, const std::vector<std::string>& addedPaths) {
    // Has to precede AddTarget, which counts outputs up from the zero set here.
    out.BeginFigures();
    OutputTarget& first = out.AddTarget(std::make_unique<OutputTarget>(0, out.outputPath));
    // With a null format FFmpeg guesses from the file name itself, so the context pointer is what
    // tells success.
    avformat_alloc_output_context2(&first.context, ChooseOutputFormat(out.outputPath), nullptr, out.outputPath.c_str());
    if (!first.context) {
        Log("Failed to create output context.\n");
        return false;
    }
    AVFormatContext* output = first.context;
    out.silentTrack = SilentTrackWithoutSound(output->oformat);
    // The container whose needs the encoder follows: one that stores the parameter
    // sets once, if any output does.
    const AVOutputFormat* headers = output->oformat;
    // One set of encoders serves all outputs, so their needs are merged before any encoder opens.
    // With an MP4 first and an MPEG-TS added, silentTrack turns from false to true, while headers
    // stays MP4 because MPEG-TS lacks the global header flag.
    for (const std::string& path : addedPaths) {
        const AVOutputFormat* format = ChooseOutputFormat(path);
        if (!format) {
            Log("AddOutput: no container is known for '%s'\n", OutputNameForMessages(path).c_str());
            return false;
        }
        if (SilentTrackWithoutSound(format)) out.silentTrack = true;
        if (format->flags & AVFMT_GLOBALHEADER) headers = format;
    }
    out.video.encoder = OpenVideoEncoder(v, headers);
    if (!out.video.encoder) return false;
    int copied = 0;
    // One tick is one frame slot: at 30 fps, pts 90 is second 3.
    AVStream* video = AddStream(output, out.video.encoder, AVRational{1, v.fps}, &copied);
    if (!video) {
        Log("Failed to create a video stream!\n");
        return false;
    }
    out.video.streamIndex = video->index;
    if (copied < 0) {
        Log("Output avcodec_parameters_from_context,error code:%d\n", copied);
        return false;
    }
    video->avg_frame_rate = AVRational{v.fps, 1};

    out.audio.encoder = OpenAudioEncoder();
    if (!out.audio.encoder) return false;
    // Audio pts count samples, so one second is sample_rate ticks.
    AVStream* audio = AddStream(output, out.audio.encoder, AVRational{1, out.audio.encoder->sample_rate}, &copied);
    if (!audio) {
        Log("Failed to create an audio stream!\n");
        return false;
    }
    out.audio.streamIndex = audio->index;
    if (copied < 0) {
        Log("Output avcodec_parameters_from_context,error code%d:\n", copied);
        return false;
    }
    return true;
}

bool AddSourceTracks(OutputPart& out, const std::vector<std::string>& names) {
    // What players play by default: the first audio track, the mix.
    // Matroska keeps a track's title; MP4 and MOV its handler's name.
    const auto title = [](AVStream* stream, const char* name) {
        av_dict_set(&stream->metadata, "title", name, 0);
        av_dict_set(&stream->metadata, "handler_name", name, 0);
    };
    // Needs the first output and its mix stream, so OpenVideoEncoderAndOutput must have succeeded.
    AVFormatContext* output = out.First()->context;
    title(output->streams[out.audio.streamIndex], "Mix");
    for (const std::string& name : names) {
        OutputStream track;
        track.encoder = OpenAudioEncoder();
        if (!track.encoder) return false;
        int copied = 0;
        AVStream* stream = AddStream(output, track.encoder, AVRational{1, track.encoder->sample_rate}, &copied);
        if (!stream || copied < 0) {
            // The track is not in out.tracks yet, so nobody else would free its encoder.
            track.Release();
            Log("Failed to create an audio stream!\n");
            return false;
        }
        track.streamIndex = stream->index;
        title(stream, name.c_str());
        // The move copies the raw encoder pointer; OutputStream has no destructor, so only the
        // entry in tracks frees it later.
        out.tracks.push_back(std::move(track));
    }
    return true;
}

bool CreateAddedOutputs(OutputPart& out, const std::vector<std::string>& addedPaths) {
    const AVFormatContext* first = out.First()->context;
    for (const std::string& path : addedPaths) {
        // The index is the target's place in the list, 1 for the first added output, and also
        // picks its slot in figures, so it must stay below kMaxOutputs.
        auto target = std::make_unique<OutputTarget>(static_cast<int32_t>(out.targets.size()), path);
        if (const int made = MakeContextLike(out, first, ChooseOutputFormat(path), path, &target->context); made < 0) {
            Log("AddOutput: could not create the output '%s' (%s)\n", OutputNameForMessages(path).c_str(),
                AvErrorText(made).c_str());
            return false;
        }
        // Joins the list only once it has a context; a failure above drops just this target and
        // keeps the earlier ones.
        out.AddTarget(std::move(target));
    }
    return true;
}

}  // namespace sorvane
