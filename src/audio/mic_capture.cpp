#include "audio/mic_capture.h"

#include <bit>
#include <cstring>

#include "audio/audio_encoder.h"
#include "core/log.h"
#include "audio/sound_sources.h"
#include "core/lifecycle.h"
#include "core/clock.h"
#include "platform/microphone.h"
#include "audio/reconnecting_source.h"
#include "sync/synced_writer.h"
#include "sync/recording_clock.h"

namespace sorvane {
namespace {

// Until the first image has written the header there is nothing to record into.
constexpr int kWaitForStartMs = 20;
// A source that vanished (server gone, device unplugged) fails every read at once;
// this keeps the thread from spinning a core until Stop. Under one AAC frame, so a
// source that comes back loses little.
constexpr int kReadRetryMs = 10;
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

// Opening a device: a server that does not answer must not hold Init.
constexpr int64_t kMicOpenBoundUs = 5000000;

// Opens the device with the platform's input options and the watch's callback.
bool OpenMicrophoneInput(AVFormatContext** input, const std::string& device, const AVInputFormat* format,
                         IoWatch& watch) {
    if (!(*input = avformat_alloc_context())) return false;
    watch.Clear();  // an open that ran out of time must not fail the next one at once
    (*input)->interrupt_callback = watch.Callback();
    AVDictionary* options = nullptr;
    MicrophoneInputOptions(&options);
    WatchedOperation opening(watch, kMicOpenBoundUs);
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

// The sample format of raw PCM is its decoder's, known without a packet; the open
// reports only the codec.
void TakeFormatFromDecoder(AVCodecParameters& stream) {
    if (stream.format >= 0) return;
    const AVCodec* codec = avcodec_find_decoder(stream.codec_id);
    if (!codec) return;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context && avcodec_parameters_to_context(context, &stream) >= 0 && avcodec_open2(context, codec, nullptr) >= 0)
        stream.format = context->sample_fmt;
    avcodec_free_context(&context);
}

bool FullyKnown(const AVCodecParameters& stream) {
    return stream.format >= 0 && stream.sample_rate > 0 && stream.ch_layout.nb_channels > 0;
}

// Fills in only what the open left unknown: what it reported is the device as it is
// now, and a rate or channel count that changed since the cache was filled would
// build the resampler for the wrong sound.
void FillUnknownFromCache(AVCodecParameters& stream) {
    if (stream.ch_layout.nb_channels <= 0) {
        av_channel_layout_uninit(&stream.ch_layout);
        const uint64_t mask = micParamCache.channelLayout;
        if (mask != 0 && std::popcount(mask) == micParamCache.channels)
            av_channel_layout_from_mask(&stream.ch_layout, mask);
        else
            av_channel_layout_default(&stream.ch_layout, micParamCache.channels);
    }
    if (stream.format < 0) stream.format = micParamCache.sampleFormat;
    if (stream.sample_rate <= 0) stream.sample_rate = micParamCache.sampleRate;
}

AVStream* FirstAudioStream(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return input.streams[i];
    return nullptr;
}

}  // namespace

bool OpenMicrophoneDevice(SoundSources& s, const AVCodecContext& encoder) {
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    const std::string device = MicrophoneDeviceString(s.micName);
    // Without the input format FFmpeg would take the name for a file or URL; an
    // empty device is a name the platform does not list.
    if (!format || device.empty() || !OpenMicrophoneInput(&s.micInput, device, format, s.micWatch)) {
        Log("%s:Failed to open audio device!\n", "OpenMicrophoneDevice");
        return false;
    }
    // The probe reads the device for a while (about two seconds on PulseAudio), so it
    // runs only when the open left the format, rate or channel count unknown, and not
    // when remembered parameters from an earlier probe of this device can fill them.
    AVStream* stream = FirstAudioStream(*s.micInput);
    if (stream) TakeFormatFromDecoder(*stream->codecpar);
    const bool known = stream && FullyKnown(*stream->codecpar);
    const bool fromCache = !known && stream && !s.probeMicrophone && micParamCache.filled;
    if (!known && !fromCache) {
        if (avformat_find_stream_info(s.micInput, nullptr) < 0) {
            Log("Failed to find stream info!\n");
            return false;
        }
        stream = FirstAudioStream(*s.micInput);
    }
    if (!stream) {
        // Nothing to resample; the thread reports each packet.
        if (MicrophoneOpensOnItsThread()) avformat_close_input(&s.micInput);
        return true;
    }

    AVCodecParameters& par = *stream->codecpar;
    if (fromCache)
        FillUnknownFromCache(par);
    else
        RememberParameters(par);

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
    s.micParameters = avcodec_parameters_alloc();
    if (!s.micParameters || avcodec_parameters_copy(s.micParameters, &par) < 0) {
        Log("audio option setting failed!\n");
        return false;
    }
    // Checked and probed; the capture thread opens it again for itself.
    if (MicrophoneOpensOnItsThread()) avformat_close_input(&s.micInput);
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
    return source.reopen ? ReconnectingSource::kReopenIntervalUs : int64_t{kReadRetryMs} * 1000;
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

    ReconnectingSource gone(writer, source.now, "Microphone back\n", "Audio Record Thread" SV_COLON "Stop record audio.\n",
                            RetryIntervalUs(source));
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
        if (ending && (gone.Lost() || writer.EndReached() || source.now() > endUs + kTailWaitUs)) break;
        if (!life.started) {
            SleepMs(kWaitForStartMs);
            continue;
        }
        if (gone.Lost()) {
            gone.FillSilence();
            // Without a way to reopen, the reads themselves tell when it is back.
            const bool attempt = gone.TryReopen([&] { return !source.reopen || source.reopen(); });
            if (!attempt || source.read(packet.get()) < 0) {
                SleepMs(source.reopen ? kSilenceTickMs : kReadRetryMs);
                continue;
            }
            gone.Back(s.micResampler);
            life.NoteSourceBack();
        } else if (const int got = source.read(packet.get()); got < 0) {
            if (life.stopRequested) {
                gone.LoseAtEnd();  // a read that ends with the recording is no loss to report
                continue;
            }
            char reason[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(got, reason, sizeof reason);
            Log("Microphone lost: %s\n", reason);
            life.NoteSourceLost();
            gone.Lose();
            gone.FillSilence();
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
            gone.LoseForGood();
            continue;
        }
        noteStop();
        writer.Deliver(converter->Output(), produced, source.now());
    }
    if (!ending) endUs = RecordingEndUs(life, source.now());
    gone.Finish(life.started, endUs);
}

namespace {

// Opens the microphone again after it went away, with the parameters of the first
// open, so that the converter and the resampler stay valid.
bool ReopenMicrophone(SoundSources& s, const AVCodecParameters& was) {
    avformat_close_input(&s.micInput);
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    const std::string device = MicrophoneDeviceString(s.micName);
    if (!format || device.empty() || !OpenMicrophoneInput(&s.micInput, device, format, s.micWatch)) return false;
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

// The capture thread's own open of the input Init checked: with Init's stream
// parameters when it had an audio stream.
bool OpenMicrophoneHere(SoundSources& s, const AVCodecParameters* stream) {
    if (stream) return ReopenMicrophone(s, *stream);
    avformat_close_input(&s.micInput);
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    const std::string device = MicrophoneDeviceString(s.micName);
    return format && !device.empty() && OpenMicrophoneInput(&s.micInput, device, format, s.micWatch);
}

}  // namespace

void MicCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder) {
    if (s.micName.empty()) {
        s.micQueue.Close();  // the end of a stream that never carries sound
        return;
    }
    // No ComApartment here: an input that needs one sets up this thread's own when it
    // opens and leaves it when it closes (MicrophoneOpensOnItsThread), and a join of
    // ours would be undone by that leave.
    const AVCodecParameters* stream = s.micStreamIndex >= 0 ? s.micParameters : nullptr;
    if (s.micStreamIndex >= 0 && !stream) {
        s.micQueue.Close();
        return;
    }
    const bool ownInput = MicrophoneOpensOnItsThread();
    // A failed open shows as a lost microphone at the first read, opened again
    // about once a second.
    if (ownInput) OpenMicrophoneHere(s, stream);
    MicSource source;
    source.read = [&s](AVPacket* packet) {
        WatchedOperation reading(s.micWatch, kNoBoundUs);
        return s.micInput ? av_read_frame(s.micInput, packet) : AVERROR(EIO);
    };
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
    if (ownInput) avformat_close_input(&s.micInput);  // closed where it was opened
}

}  // namespace sorvane
