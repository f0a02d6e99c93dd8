#include "audio/microphone_source.h"

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/timeline.h"
#include "platform/library_thread.h"
#include "platform/microphone.h"

namespace sorvane {
namespace {

// A source that vanished (server gone, device unplugged) fails every read at once;
// this keeps the thread from spinning a core until Stop. Under one AAC frame, so a
// source that comes back loses little.
constexpr int kReadRetryMs = 10;
// While the source is gone, the thread looks at it again at this pace: under one
// AAC frame, so the mux thread never waits for sound.
constexpr int kSilenceTickMs = 20;
// Opening a device: a server that does not answer must not hold Init.
constexpr int64_t kMicOpenBoundUs = 5000000;
constexpr char kNotListed[] = "no capture source of that name is listed";

// The microphone's stream parameters as the last probe in this process found them:
// the probe reads the device for a while, and the same device comes back the same.
struct ProbedParameters {
    uint64_t channelLayout = 0;
    int32_t sampleFormat = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    bool filled = false;  // a probe has stored the values in this process
};
// Init's thread only (Inits are serialised).
ProbedParameters gProbed;

// Sources often leave the channel order unspecified; the resampler needs a layout.
AVChannelLayout LayoutOf(const AVCodecParameters& stream) {
    AVChannelLayout layout{};
    if (stream.ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        av_channel_layout_copy(&layout, &stream.ch_layout);
    else
        av_channel_layout_default(&layout, stream.ch_layout.nb_channels);
    return layout;
}

// An open of the device on a thread of its own, which the opener stops waiting for
// after kMicOpenBoundUs: a sound server that stopped answering (a frozen process still
// accepts connections) holds its client's open for good, and FFmpeg's pulse input
// never asks the interrupt callback. The open owns what it opened until the opener
// takes it; an abandoned one closes it whenever the server lets go.
struct PendingOpen {
    std::string hostName;  // the device string is found on the open's thread: the listing waits on the server too
    const AVInputFormat* format = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    AVFormatContext* input = nullptr;  // guarded by mutex
    std::string failure;               // guarded by mutex: why the open failed
    bool finished = false;             // guarded by mutex
    bool abandoned = false;            // guarded by mutex
    std::atomic<bool> interrupt{false};

    static int Interrupted(void* self) { return static_cast<PendingOpen*>(self)->interrupt.load() ? 1 : 0; }

    // On the open's thread.
    static void Run(void* arg) {
        std::unique_ptr<std::shared_ptr<PendingOpen>> held(static_cast<std::shared_ptr<PendingOpen>*>(arg));
        PendingOpen& p = **held;
        const std::string device = MicrophoneDeviceString(p.hostName);
        std::string failure = device.empty() ? kNotListed : "";
        AVFormatContext* input = device.empty() ? nullptr : avformat_alloc_context();
        if (input) {
            input->interrupt_callback = AVIOInterruptCB{&PendingOpen::Interrupted, &p};
            AVDictionary* options = nullptr;
            MicrophoneInputOptions(&options);
            if (const int opened = avformat_open_input(&input, device.c_str(), p.format, &options); opened < 0) {
                input = nullptr;
                failure = AvErrorText(opened);
            }
            av_dict_free(&options);
        }
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.abandoned) {
            if (input) avformat_close_input(&input);
        } else {
            p.input = input;
            p.failure = failure;
        }
        p.finished = true;
        p.done.notify_all();
    }
};

// Opens the microphone the host named with the platform's input options and the
// watch's callback; *failure says why it could not.
bool OpenMicrophoneInput(AVFormatContext** input, const std::string& hostName, const AVInputFormat* format,
                         IoWatch& watch, std::string* failure) {
    failure->clear();
    watch.Clear();  // an open that ran out of time must not fail the next one at once
    if (MicrophoneOpensOnItsThread()) {
        // An empty device is a name the platform does not list.
        const std::string device = MicrophoneDeviceString(hostName);
        if (device.empty()) {
            *failure = kNotListed;
            return false;
        }
        // Opened, read and closed on one thread; that input's servers are no network peers.
        if (!(*input = avformat_alloc_context())) return false;
        (*input)->interrupt_callback = watch.Callback();
        AVDictionary* options = nullptr;
        MicrophoneInputOptions(&options);
        WatchedOperation opening(watch, kMicOpenBoundUs);
        const int opened = avformat_open_input(input, device.c_str(), format, &options);
        av_dict_free(&options);
        if (opened < 0) *failure = AvErrorText(opened);
        return opened >= 0;
    }
    auto pending = std::make_shared<PendingOpen>();
    pending->hostName = hostName;
    pending->format = format;
    auto* arg = new std::shared_ptr<PendingOpen>(pending);
    if (!StartLibraryThread(&PendingOpen::Run, arg)) {
        delete arg;
        return false;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_for(lock, std::chrono::microseconds(kMicOpenBoundUs), [&] { return pending->finished; })) {
        pending->abandoned = true;
        pending->interrupt = true;
        *failure = "the sound server gave no answer within " + std::to_string(kMicOpenBoundUs / 1000000) + " s";
        return false;
    }
    *input = std::exchange(pending->input, nullptr);
    if (!*input) {
        *failure = pending->failure;
        return false;
    }
    // From here on its waits are the watch's.
    (*input)->interrupt_callback = watch.Callback();
    return true;
}

void RememberParameters(const AVCodecParameters& stream) {
    AVChannelLayout layout = LayoutOf(stream);
    gProbed.channelLayout = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    gProbed.sampleFormat = stream.format;
    gProbed.sampleRate = stream.sample_rate;
    gProbed.channels = stream.ch_layout.nb_channels;
    gProbed.filled = true;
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
// now, and a rate or channel count that changed since the probe would build the
// resampler for the wrong sound.
void FillUnknownFromProbe(AVCodecParameters& stream) {
    if (stream.ch_layout.nb_channels <= 0) {
        av_channel_layout_uninit(&stream.ch_layout);
        const uint64_t mask = gProbed.channelLayout;
        if (mask != 0 && std::popcount(mask) == gProbed.channels)
            av_channel_layout_from_mask(&stream.ch_layout, mask);
        else
            av_channel_layout_default(&stream.ch_layout, gProbed.channels);
    }
    if (stream.format < 0) stream.format = gProbed.sampleFormat;
    if (stream.sample_rate <= 0) stream.sample_rate = gProbed.sampleRate;
}

AVStream* FirstAudioStream(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return input.streams[i];
    return nullptr;
}

}  // namespace

SwrContext* CreateMicResampler(const AVCodecParameters& stream, const BusFormat& bus) {
    SwrContext* resampler = nullptr;
    AVChannelLayout out{};
    av_channel_layout_default(&out, bus.channels);
    AVChannelLayout inLayout = LayoutOf(stream);
    swr_alloc_set_opts2(&resampler, &out, bus.format, bus.rate, &inLayout, static_cast<AVSampleFormat>(stream.format),
                        stream.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&out);
    if (resampler) {
        // The counts too, for resamplers that still read these older options; newer
        // ones no longer have them, and the results do not matter.
        av_opt_set_int(resampler, "in_channel_count", stream.ch_layout.nb_channels, 0);
        av_opt_set_int(resampler, "out_channel_count", bus.channels, 0);
    }
    return resampler;
}

MicPacketConverter::MicPacketConverter(const AVCodecParameters& stream, SwrContext* resampler, const BusFormat& bus)
    : stream_(stream),
      resampler_(resampler),
      bus_(bus),
      format_(static_cast<AVSampleFormat>(stream.format)),
      channels_(stream.ch_layout.nb_channels),
      bytesPerSample_(av_get_bytes_per_sample(static_cast<AVSampleFormat>(stream.format))) {}

bool MicPacketConverter::Prepare() {
    if (channels_ <= 0 || bytesPerSample_ <= 0) return false;
    return input_.Allocate(channels_, kInitialFrames, format_, 0) &&
           output_.Allocate(bus_.channels, kInitialFrames, bus_.format, 1);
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
    const int64_t need = swr_get_delay(resampler_, bus_.rate) +
                         av_rescale_rnd(frames, bus_.rate, stream_.sample_rate, AV_ROUND_UP);
    if (need > output_.capacity) {
        if (need > INT32_MAX || !output_.Allocate(bus_.channels, static_cast<int>(need), bus_.format, 1)) {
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

MicrophoneSource::MicrophoneSource(std::string name, bool probe, const std::atomic<bool>& stopRequested,
                                   const BusFormat& bus)
    : name_(std::move(name)), probe_(probe), bus_(bus) {
    watch_.Watch(&stopRequested, kMicAfterStopBoundUs);
}

MicrophoneSource::~MicrophoneSource() {
    converter_.reset();
    swr_free(&resampler_);
    if (input_) avformat_close_input(&input_);
    avcodec_parameters_free(&parameters_);
}

const char* MicrophoneSource::StopMessage() const { return "Audio Record Thread" SV_COLON "Stop record audio.\n"; }

bool MicrophoneSource::OpenInput() {
    if (input_) avformat_close_input(&input_);
    const AVInputFormat* format = av_find_input_format(MicrophoneInputFormatName());
    // Without the input format FFmpeg would take the name for a file or URL.
    if (!format) {
        openFailure_ = "no input for microphones";
        return false;
    }
    return OpenMicrophoneInput(&input_, name_, format, watch_, &openFailure_);
}

bool MicrophoneSource::Open() {
    if (!OpenInput()) {
        Log("%s:Failed to open audio device!\n", "OpenMicrophoneDevice");
        // The reason on the line after, with the name as the host gave it.
        if (!openFailure_.empty()) Log("Microphone '%s': %s\n", name_.c_str(), openFailure_.c_str());
        return false;
    }
    // The probe reads the device for a while (about two seconds on PulseAudio), so it
    // runs only when the open left the format, rate or channel count unknown, and not
    // when remembered parameters from an earlier probe of this device can fill them.
    AVStream* stream = FirstAudioStream(*input_);
    if (stream) TakeFormatFromDecoder(*stream->codecpar);
    const bool known = stream && FullyKnown(*stream->codecpar);
    const bool fromProbe = !known && stream && !probe_ && gProbed.filled;
    if (!known && !fromProbe) {
        if (avformat_find_stream_info(input_, nullptr) < 0) {
            Log("Failed to find stream info!\n");
            return false;
        }
        stream = FirstAudioStream(*input_);
    }
    if (stream) {
        AVCodecParameters& par = *stream->codecpar;
        if (fromProbe)
            FillUnknownFromProbe(par);
        else
            RememberParameters(par);
        resampler_ = CreateMicResampler(par, bus_);
        if (!resampler_) {
            Log("audio option setting failed!\n");
            return false;
        }
        if (swr_init(resampler_) < 0) {
            Log("swr_init failed!\n");
            return false;
        }
        streamIndex_ = stream->index;
        parameters_ = avcodec_parameters_alloc();
        if (!parameters_ || avcodec_parameters_copy(parameters_, &par) < 0) {
            Log("audio option setting failed!\n");
            return false;
        }
    }
    // Without a stream there is nothing to resample; the thread reports each packet.
    // Checked and probed; where the platform requires it the capture thread opens it
    // again for itself.
    ownInput_ = MicrophoneOpensOnItsThread();
    if (ownInput_) avformat_close_input(&input_);
    packets_ = DevicePackets();
    return true;
}

bool MicrophoneSource::UsePackets(const AVCodecParameters* stream, MicPackets packets) {
    avcodec_parameters_free(&parameters_);
    swr_free(&resampler_);
    streamIndex_ = -1;
    if (stream) {
        parameters_ = avcodec_parameters_alloc();
        if (!parameters_ || avcodec_parameters_copy(parameters_, stream) < 0) return false;
        resampler_ = CreateMicResampler(*stream, bus_);
        if (!resampler_ || swr_init(resampler_) < 0) return false;
        streamIndex_ = 0;
    }
    packets_ = std::move(packets);
    return true;
}

// Opens the microphone again after it went away, with the parameters of the first
// open, so that the converter and the resampler stay valid.
bool MicrophoneSource::ReopenWithParameters() {
    if (!OpenInput()) return false;
    // Not probed again (that takes a while): the same device comes back with the
    // same packets, which is all the converter needs.
    const AVCodecParameters& was = *parameters_;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        const AVCodecParameters& par = *input_->streams[i]->codecpar;
        if (par.codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (static_cast<int>(i) != streamIndex_ || par.codec_id != was.codec_id ||
            par.sample_rate != was.sample_rate || par.ch_layout.nb_channels != was.ch_layout.nb_channels)
            break;
        return true;
    }
    avformat_close_input(&input_);
    return false;
}

MicPackets MicrophoneSource::DevicePackets() {
    MicPackets p;
    p.read = [this](AVPacket* packet) {
        WatchedOperation reading(watch_, kNoBoundUs);
        return input_ ? av_read_frame(input_, packet) : AVERROR(EIO);
    };
    // The device has been capturing since Init; what it buffered before the first
    // image would put the whole sound track late against the picture.
    if (parameters_ && MicrophoneTimestampsAreWallClock()) {
        p.stale = [this](const AVPacket& packet, const Timeline& timeline) {
            return input_ && CapturedBeforeStart(packet, input_->streams[streamIndex_]->time_base,
                                                 timeline.OriginOnWallClockUs(av_gettime()));
        };
    }
    if (parameters_) p.reopen = [this] { return ReopenWithParameters(); };
    return p;
}

int64_t MicrophoneSource::RetryIntervalUs() const { return packets_.reopen ? 1000000 : int64_t{kReadRetryMs} * 1000; }

bool MicrophoneSource::BeginCapture() {
    packet_.reset(av_packet_alloc());
    if (parameters_) {
        converter_ = std::make_unique<MicPacketConverter>(*parameters_, resampler_, bus_);
        if (!converter_->Prepare()) converter_.reset();
    }
    if (!packet_ || (parameters_ && !converter_)) {
        Log("Audio Record Thread" SV_COLON "failed to alloc buffer for frame!\n");
        return false;
    }
    // No ComApartment here: an input that needs one sets up this thread's own when it
    // opens and leaves it when it closes, and a join of ours would be undone by that
    // leave. A failed open shows as a lost microphone at the first read, opened again
    // about once a second.
    if (ownInput_) {
        if (parameters_)
            ReopenWithParameters();
        else
            OpenInput();
    }
    return true;
}

void MicrophoneSource::EndCapture() {
    if (ownInput_ && input_) avformat_close_input(&input_);  // closed where it was opened
}

SoundSource::Got MicrophoneSource::Read(const Timeline& timeline, uint8_t*** planes, int* samples,
                                        std::string* reason) {
    // A packet the last attempt to reopen read first.
    const int got = havePending_ ? 0 : packets_.read(packet_.get());
    havePending_ = false;
    if (got < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(got, text, sizeof text);
        *reason = text;
        return Got::Lost;
    }
    if (!converter_ || packet_->stream_index != streamIndex_) {
        Log("Not an audio packet\n");
        av_packet_unref(packet_.get());
        return Got::Skipped;
    }
    if (packets_.stale && packets_.stale(*packet_, timeline)) {
        av_packet_unref(packet_.get());
        return Got::Skipped;
    }
    const int produced = converter_->Convert(*packet_);
    av_packet_unref(packet_.get());
    if (produced < 0) return Got::Broken;
    *planes = converter_->Output();
    *samples = produced;
    return produced > 0 ? Got::Sound : Got::Nothing;
}

bool MicrophoneSource::Reopen() {
    // Without a way to reopen, the reads themselves tell when it is back; the packet
    // read is the next one Read hands on.
    if (!packets_.reopen) return havePending_ = packets_.read(packet_.get()) >= 0;
    return packets_.reopen();
}

void MicrophoneSource::WaitAWhile() { SleepMs(packets_.reopen ? kSilenceTickMs : kReadRetryMs); }

}  // namespace sorvane
