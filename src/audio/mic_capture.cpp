#include "audio/mic_capture.h"

#include <bit>
#include <cstring>

#include "audio/audio_encoder.h"
#include "core/log.h"
#include "audio/sound_sources.h"
#include "core/lifecycle.h"
#include "core/clock.h"
#include "platform/com.h"
#include "platform/microphone.h"
#include "audio/synced_writer.h"
#include "sync/recording_clock.h"

namespace sorvane {
namespace {

// Until the first image has written the header there is nothing to record into.
constexpr int kWaitForStartMs = 20;
// A source that vanished (server gone, device unplugged) fails every read at once;
// this keeps the thread from spinning a core until Stop. Under one AAC frame, so a
// source that comes back loses little.
constexpr int kReadRetryMs = 10;
// How often a device that went away is opened again: a restarted sound service
// takes about a second, and each attempt costs a connection to the server.
constexpr int64_t kReopenIntervalUs = 1000000;
// While the source is gone, silence is written at this pace: under one AAC frame,
// so the mux thread never waits for sound.
constexpr int kSilenceTickMs = 20;
// After Stop, how long sound captured before Stop may take to arrive: a device
// period and the server's latency are far shorter.
constexpr int64_t kTailWaitUs = 500000;

// Sources often leave the channel order unspecified; the resampler needs a layout.
AVChannelLayout LayoutOf(const AVCodecParameters& stream) {
    AVChannelLayout layout{};
    if (stream.ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        av_channel_layout_copy(&layout, &stream.ch_layout);
    else
        av_channel_layout_default(&layout, stream.ch_layout.nb_channels);
    return layout;
}

// Opens the device with the platform's input options.
bool OpenMicrophoneInput(AVFormatContext** input, const std::string& device, const AVInputFormat* format) {
    AVDictionary* options = nullptr;
    MicrophoneInputOptions(&options);
    const bool opened = avformat_open_input(input, device.c_str(), format, &options) >= 0;
    av_dict_free(&options);
    return opened;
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

bool OpenMicrophoneDevice(SoundSources& s, const AVCodecContext& encoder) {
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    const std::string device = MicrophoneDeviceString(s.micName);
    // Without the input format FFmpeg would take the name for a file or URL; an
    // empty device is a name the platform does not list.
    if (!format || device.empty() || !OpenMicrophoneInput(&s.micInput, device, format)) {
        Log("%s:Failed to open audio device!\n", "OpenMicrophoneDevice");
        return false;
    }
    // Remembered parameters exist only after a probe in this process; zeros would
    // make a resampler that cannot start.
    const bool probe = s.probeMicrophone || !micParamCache.filled;
    if (probe && avformat_find_stream_info(s.micInput, nullptr) < 0) {
        Log("Failed to find stream info!\n");
        return false;
    }
    AVStream* stream = nullptr;
    for (unsigned i = 0; i < s.micInput->nb_streams && !stream; ++i)
        if (s.micInput->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = s.micInput->streams[i];
    if (!stream) return true;  // nothing to resample; the thread reports each packet

    AVCodecParameters& par = *stream->codecpar;
    if (probe)
        RememberParameters(par);
    else
        ApplyRememberedParameters(par);

    s.micResampler = CreateMicResampler(par, encoder);
    if (!s.micResampler) {
        Log("audio option setting failed!\n");
        return false;
    }
    if (swr_init(s.micResampler) < 0) {
        Log("swr_init failed!\n");
        return false;
    }
    s.micStreamIndex = stream->index;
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

namespace {

int64_t RetryIntervalUs(const MicSource& source) {
    return source.reopen ? kReopenIntervalUs : int64_t{kReadRetryMs} * 1000;
}

}  // namespace

void RunMicCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder,
                   const AVCodecParameters* stream, const MicSource& source) {
    AudioQueue& queue = s.micQueue;
    PacketPtr packet(av_packet_alloc());
    std::unique_ptr<MicPacketConverter> converter;
    if (stream) converter = std::make_unique<MicPacketConverter>(*stream, s.micResampler, encoder);
    SyncedWriter writer(queue, encoder, s.micResampler);
    if (!packet || (converter && !converter->Prepare()) || !writer.Prepare()) {
        queue.Close();
        return;
    }

    bool lost = false;
    int64_t retryUs = 0;
    bool ending = false;
    int64_t endUs = 0;
    // Sound captured before Stop may still be on its way: after Stop the thread
    // reads on until the sound reached Stop's moment, a read fails, or the wait
    // bound passes; nothing beyond that moment is written.
    auto noteStop = [&] {
        if (!life.stopRequested || ending) return;
        ending = true;
        endUs = RecordingEndUs(life, source.now());
        writer.EndAt(endUs);
    };
    for (;;) {
        if (life.stopRequested && !life.started) break;
        noteStop();
        if (ending && (lost || writer.EndReached() || source.now() > endUs + kTailWaitUs)) break;
        if (!life.started) {
            SleepMs(kWaitForStartMs);
            continue;
        }
        if (lost) {
            writer.FillSilenceUntil(source.now());
            // Without a way to reopen, the reads themselves tell when it is back.
            const bool attempt = source.now() >= retryUs && (!source.reopen || source.reopen());
            if (source.now() >= retryUs) retryUs = source.now() + RetryIntervalUs(source);
            if (!attempt || source.read(packet.get()) < 0) {
                SleepMs(source.reopen ? kSilenceTickMs : kReadRetryMs);
                continue;
            }
            lost = false;
            writer.Resume(s.micResampler);
            Log("Microphone back\n");
        } else if (const int got = source.read(packet.get()); got < 0) {
            if (life.stopRequested) {
                lost = true;  // a read that ends with the recording is no loss to report
                continue;
            }
            char reason[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(got, reason, sizeof reason);
            Log("Microphone lost: %s\n", reason);
            lost = true;
            retryUs = source.now() + RetryIntervalUs(source);
            writer.FillSilenceUntil(source.now());
            continue;
        }
        if (!converter || packet->stream_index != s.micStreamIndex) {
            Log("Not an audio packet\n");
            av_packet_unref(packet.get());
            continue;
        }
        if (source.stale && source.stale(*packet)) {
            av_packet_unref(packet.get());
            continue;
        }
        const int produced = converter->Convert(*packet);
        av_packet_unref(packet.get());
        if (produced < 0) {
            // Nothing more can come from this source; silence keeps the track going.
            lost = true;
            retryUs = INT64_MAX;
            continue;
        }
        noteStop();
        writer.Deliver(converter->Output(), produced, source.now());
    }
    if (!ending) endUs = RecordingEndUs(life, source.now());
    if (life.started) {
        writer.Finish(endUs);
    } else {
        queue.Close();
    }
    Log("Audio Record Thread" SV_COLON "Stop record audio.\n");
}

namespace {

// Opens the microphone again after it went away, with the parameters of the first
// open, so that the converter and the resampler stay valid.
bool ReopenMicrophone(SoundSources& s, const AVCodecParameters& was) {
    avformat_close_input(&s.micInput);
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    const std::string device = MicrophoneDeviceString(s.micName);
    if (!format || device.empty() || !OpenMicrophoneInput(&s.micInput, device, format)) return false;
    // Not probed again (that takes a while): the same device comes back with the
    // same packets, which is all the converter needs.
    for (unsigned i = 0; i < s.micInput->nb_streams; ++i) {
        const AVCodecParameters& par = *s.micInput->streams[i]->codecpar;
        if (par.codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (static_cast<int>(i) != s.micStreamIndex || par.codec_id != was.codec_id ||
            par.sample_rate != was.sample_rate || par.ch_layout.nb_channels != was.ch_layout.nb_channels)
            break;
        return true;
    }
    avformat_close_input(&s.micInput);
    return false;
}

}  // namespace

void MicCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder) {
    if (s.micName.empty()) {
        s.micQueue.Close();  // the end of a stream that never carries sound
        return;
    }
    const ComApartment apartment;  // the device's capture graph lives in the system's objects
    AVCodecParameters* stream = nullptr;
    if (s.micStreamIndex >= 0) {
        // A copy: a reopened input replaces the streams the first one had.
        stream = avcodec_parameters_alloc();
        if (!stream || avcodec_parameters_copy(stream, s.micInput->streams[s.micStreamIndex]->codecpar) < 0) {
            avcodec_parameters_free(&stream);
            s.micQueue.Close();
            return;
        }
    }
    MicSource source;
    source.read = [&s](AVPacket* packet) { return s.micInput ? av_read_frame(s.micInput, packet) : AVERROR(EIO); };
    source.now = RecordingElapsedUs;
    // The device has been capturing since Init; what it buffered before the first
    // image would put the whole sound track late against the picture.
    if (stream && MicrophoneTimestampsAreWallClock()) {
        source.stale = [&s](const AVPacket& p) {
            return s.micInput && CapturedBeforeStart(p, s.micInput->streams[s.micStreamIndex]->time_base,
                                                     RecordingStartOnWallClockUs());
        };
    }
    if (stream) source.reopen = [&s, stream] { return ReopenMicrophone(s, *stream); };
    RunMicCapture(s, life, encoder, stream, source);
    avcodec_parameters_free(&stream);
}

}  // namespace sorvane
