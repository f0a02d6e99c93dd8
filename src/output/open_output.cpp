#include "output/open_output.h"

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/muxer_options.h"
#include "output/output_format.h"
#include "output/output_part.h"
#include "video/video_encoder.h"
#include "video/video_part.h"

namespace sorvane {
namespace {

// A stream of the output carrying what the encoder makes, in time base timeBase.
AVStream* AddStream(AVFormatContext* output, const AVCodecContext* encoder, AVRational timeBase, int* copied) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream) return nullptr;
    stream->time_base = timeBase;
    *copied = avcodec_parameters_from_context(stream->codecpar, encoder);
    return stream;
}

}  // namespace

bool OpenVideoEncoderAndOutput(OutputPart& out, const VideoPart& v) {
    avformat_alloc_output_context2(&out.output, ChooseOutputFormat(out.outputPath), nullptr, out.outputPath.c_str());
    if (!out.output) {
        Log("Failed to create output context.\n");
        return false;
    }
    out.silentTrack = SilentTrackWithoutSound(out.output->oformat);
    out.video.encoder = OpenVideoEncoder(v, out.output->oformat);
    if (!out.video.encoder) return false;
    int copied = 0;
    AVStream* video = AddStream(out.output, out.video.encoder, AVRational{1, v.fps}, &copied);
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
    AVStream* audio = AddStream(out.output, out.audio.encoder, AVRational{1, out.audio.encoder->sample_rate}, &copied);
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
    title(out.output->streams[out.audio.streamIndex], "Mix");
    for (const std::string& name : names) {
        OutputStream track;
        track.encoder = OpenAudioEncoder();
        if (!track.encoder) return false;
        int copied = 0;
        AVStream* stream = AddStream(out.output, track.encoder, AVRational{1, track.encoder->sample_rate}, &copied);
        if (!stream || copied < 0) {
            track.Release();
            Log("Failed to create an audio stream!\n");
            return false;
        }
        track.streamIndex = stream->index;
        title(stream, name.c_str());
        out.tracks.push_back(std::move(track));
    }
    return true;
}

}  // namespace sorvane
