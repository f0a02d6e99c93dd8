#include "audio/mic_capture.h"

#include <bit>
#include <cstring>

#include "audio/audio_encoder.h"
#include "core/ansi_to_utf8.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/microphone.h"

namespace sorvane {
namespace {

// Until the first image has written the header there is nothing to record into.
constexpr int kWaitForStartMs = 20;
// A source that vanished (server gone, device unplugged) fails every read at once;
// this keeps the thread from spinning a core until Stop. Under one AAC frame, so a
// source that comes back loses little.
constexpr int kReadRetryMs = 10;

// Sources often leave the channel order unspecified; the resampler needs a layout.
AVChannelLayout LayoutOf(const AVCodecParameters& stream) {
    AVChannelLayout layout{};
    if (stream.ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        av_channel_layout_copy(&layout, &stream.ch_layout);
    else
        av_channel_layout_default(&layout, stream.ch_layout.nb_channels);
    return layout;
}

void RememberParameters(const AVCodecParameters& stream) {
    AVChannelLayout layout = LayoutOf(stream);
    micParamCache.channelLayout = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    micParamCache.sampleFormat = stream.format;
    micParamCache.sampleRate = stream.sample_rate;
    micParamCache.channels = stream.ch_layout.nb_channels;
    micParamCache.filled = true;
}

void ApplyRememberedParameters(AVCodecParameters& stream) {
    av_channel_layout_uninit(&stream.ch_layout);
    const uint64_t mask = micParamCache.channelLayout;
    if (mask != 0 && std::popcount(mask) == micParamCache.channels)
        av_channel_layout_from_mask(&stream.ch_layout, mask);
    else
        av_channel_layout_default(&stream.ch_layout, micParamCache.channels);
    stream.format = micParamCache.sampleFormat;
    stream.sample_rate = micParamCache.sampleRate;
}

}  // namespace

bool OpenMicrophoneDevice() {
    RecorderState& r = gRecorder;
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    const std::string device = MicrophoneDeviceString(AnsiToUtf8(r.micName));
    AVDictionary* options = nullptr;
    MicrophoneInputOptions(&options);
    // Without the input format FFmpeg would take the name for a file or URL.
    const bool opened = format && avformat_open_input(&r.micInput, device.c_str(), format, &options) >= 0;
    av_dict_free(&options);
    if (!opened) {
        Log("%s:Failed to open audio device!\n", "OpenMicrophoneDevice");
        return false;
    }
    // Remembered parameters exist only after a probe in this process; zeros would
    // make a resampler that cannot start.
    const bool probe = r.probeMicrophone || !micParamCache.filled;
    if (probe && avformat_find_stream_info(r.micInput, nullptr) < 0) {
        Log("Failed to find stream info!\n");
        return false;
    }
    AVStream* stream = nullptr;
    for (unsigned i = 0; i < r.micInput->nb_streams && !stream; ++i)
        if (r.micInput->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = r.micInput->streams[i];
    if (!stream) return true;  // nothing to resample; the thread reports each packet

    AVCodecParameters& par = *stream->codecpar;
    if (probe)
        RememberParameters(par);
    else
        ApplyRememberedParameters(par);

    r.micResampler = CreateMicResampler(par, *r.audioEncoder);
    if (!r.micResampler) {
        Log("audio option setting failed!\n");
        return false;
    }
    if (swr_init(r.micResampler) < 0) {
        Log("swr_init failed!\n");
        return false;
    }
    r.micStreamIndex = stream->index;
    return true;
}

SwrContext* CreateMicResampler(const AVCodecParameters& stream, const AVCodecContext& encoder) {
    SwrContext* resampler = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout inLayout = LayoutOf(stream);
    swr_alloc_set_opts2(&resampler, &stereo, encoder.sample_fmt, kAudioSampleRate, &inLayout,
                        static_cast<AVSampleFormat>(stream.format), stream.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (resampler) {
        // The counts too, for resamplers that still read these older options; newer
        // ones no longer have them, and the results do not matter.
        av_opt_set_int(resampler, "in_channel_count", stream.ch_layout.nb_channels, 0);
        av_opt_set_int(resampler, "out_channel_count", 2, 0);
    }
    return resampler;
}

MicPacketConverter::MicPacketConverter(const AVCodecParameters& stream, SwrContext* resampler,
                                       const AVCodecContext& encoder)
    : stream_(stream),
      resampler_(resampler),
      encoder_(encoder),
      format_(static_cast<AVSampleFormat>(stream.format)),
      channels_(stream.ch_layout.nb_channels),
      bytesPerSample_(av_get_bytes_per_sample(static_cast<AVSampleFormat>(stream.format))) {}

bool MicPacketConverter::Prepare() {
    if (channels_ <= 0 || bytesPerSample_ <= 0) return false;
    return input_.Allocate(channels_, kInitialFrames, format_, 0) &&
           output_.Allocate(encoder_.ch_layout.nb_channels, kInitialFrames, encoder_.sample_fmt, 1);
}

int MicPacketConverter::Convert(const AVPacket& packet) {
    const int frameBytes = bytesPerSample_ * channels_;
    const int frames = packet.size / frameBytes;
    if (frames <= 0) return 0;
    if (frames > input_.capacity && !input_.Allocate(channels_, frames, format_, 0)) {
        Log("Audio Record Thread" SV_COLON "failed to alloc buffer for frame!\n");
        return -1;
    }
    if (av_sample_fmt_is_planar(format_)) {
        // A planar payload holds one channel after the other.
        const int planeBytes = frames * bytesPerSample_;
        for (int c = 0; c < channels_; ++c)
            std::memcpy(input_.planes[c], packet.data + static_cast<size_t>(c) * planeBytes, planeBytes);
    } else {
        std::memcpy(input_.planes[0], packet.data, static_cast<size_t>(frames) * frameBytes);
    }

    // Room for what the resampler still holds plus what these frames become.
    const int64_t need = swr_get_delay(resampler_, encoder_.sample_rate) +
                         av_rescale_rnd(frames, kAudioSampleRate, stream_.sample_rate, AV_ROUND_UP);
    if (need > output_.capacity) {
        if (need > INT32_MAX || !output_.Allocate(encoder_.ch_layout.nb_channels, static_cast<int>(need),
                                                  encoder_.sample_fmt, 1)) {
            Log("Audio Record Thread" SV_COLON "failed to alloc buffer for frame!\n");
            return -1;
        }
    }
    const int produced = swr_convert(resampler_, output_.planes, static_cast<int>(need),
                                     const_cast<const uint8_t**>(input_.planes), frames);
    if (produced < 0) {
        Log("Audio Record Thread" SV_COLON "swr_convert error!\n");
        return -1;
    }
    return produced;
}

bool CapturedBeforeStart(const AVPacket& packet, AVRational timeBase, int64_t startUs) {
    if (packet.pts == AV_NOPTS_VALUE) return false;
    const int64_t endUs = av_rescale_q(packet.pts + packet.duration, timeBase, AVRational{1, 1000000});
    return endUs <= startUs;
}

void RunMicCapture(RecorderState& r, const AVCodecParameters* stream, const MicPacketReader& read,
                   const std::function<bool(const AVPacket&)>& stale) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return;
    std::unique_ptr<MicPacketConverter> converter;
    if (stream) {
        converter = std::make_unique<MicPacketConverter>(*stream, r.micResampler, *r.audioEncoder);
        if (!converter->Prepare()) return;
    }
    AudioQueue& queue = r.micQueue;
    while (!r.stopRequested) {
        if (!r.started) {
            SleepMs(kWaitForStartMs);
            continue;
        }
        if (read(packet.get()) < 0) {
            SleepMs(kReadRetryMs);
            continue;
        }
        if (!converter || packet->stream_index != r.micStreamIndex) {
            Log("Not an audio packet\n");
            av_packet_unref(packet.get());
            continue;
        }
        if (stale && stale(*packet)) {
            av_packet_unref(packet.get());
            continue;
        }
        const int produced = converter->Convert(*packet);
        av_packet_unref(packet.get());
        if (produced < 0) return;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (r.stopRequested) break;
            if (av_audio_fifo_write(queue.fifo, reinterpret_cast<void**>(converter->Output()), produced) < produced)
                Log("Could not write data to audio_fifo\n");
        }
        queue.dataCond.notify_one();
    }
    Log("Audio Record Thread" SV_COLON "Stop record audio.\n");
}

void MicCapture(RecorderState* recorder) {
    RecorderState& r = *recorder;
    if (r.micName.empty()) return;
    const ComApartment apartment;  // the device's capture graph lives in the system's objects
    const AVCodecParameters* stream =
        r.micStreamIndex >= 0 ? r.micInput->streams[r.micStreamIndex]->codecpar : nullptr;
    // The device has been capturing since Init; what it buffered before the first
    // image would put the whole sound track late against the picture.
    std::function<bool(const AVPacket&)> stale;
    if (stream && MicrophoneTimestampsAreWallClock()) {
        const AVRational timeBase = r.micInput->streams[r.micStreamIndex]->time_base;
        stale = [timeBase](const AVPacket& p) { return CapturedBeforeStart(p, timeBase, recordingStartTime); };
    }
    RunMicCapture(r, stream, [&r](AVPacket* packet) { return av_read_frame(r.micInput, packet); }, stale);
}

}  // namespace sorvane
