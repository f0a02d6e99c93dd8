// Loopback on PulseAudio: the monitor source of the default sink, recorded as
// float32 at the sink's rate and channel count. A monitor delivers little or
// nothing while nothing plays; the audio bus keeps the track in time meanwhile.
// Every wait on the server has a deadline: a server that stopped answering (a
// frozen process accepts connections into its backlog) must not hold Init.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event.h"
#include "platform/loopback_objects.h"

namespace sorvane {
namespace {

// Captured sound kept while nobody fetches it; older sound is dropped beyond this.
constexpr size_t kMaxPendingSeconds = 2;
constexpr uint16_t kFormatIeeeFloat = 3;
// The longest any step of the connection may take (connect, a query, the stream's
// start): a live server answers in milliseconds.
constexpr pa_usec_t kServerBoundUs = 5000000;

// A threaded main loop with a connected context. Operations lock the loop.
class PulseConnection {
public:
    static std::shared_ptr<PulseConnection> Connect(HResult* result) {
        auto c = std::shared_ptr<PulseConnection>(new PulseConnection());
        *result = c->Open();
        return *result == kOk ? c : nullptr;
    }
    ~PulseConnection() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Runs an operation started under the lock and waits for it, at most
    // kServerBoundUs; the callback must signal the loop. False when it ran out.
    bool Await(pa_operation* op) {
        if (!op) return false;
        const bool done = WaitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    // Under the loop's lock: waits until ready() holds, or kServerBoundUs passed
    // (false). Whatever signals the loop makes it look again.
    template <class Ready>
    bool WaitUntil(Ready ready) {
        struct Deadline {
            pa_threaded_mainloop* loop;
            bool passed = false;
        } deadline{loop_};
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + kServerBoundUs,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* d) {
                auto* deadline = static_cast<Deadline*>(d);
                deadline->passed = true;
                pa_threaded_mainloop_signal(deadline->loop, 0);
            },
            &deadline);
        bool ok;
        while (!(ok = ready()) && !deadline.passed) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return ok;
    }

private:
    PulseConnection() = default;

    HResult Open() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return kErrFail;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Sorvane loopback");
        if (!context_) return kErrFail;
        pa_context_set_state_callback(
            context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return kErrFail;
        if (pa_threaded_mainloop_start(loop_) < 0) return kErrFail;
        pa_threaded_mainloop_lock(loop_);
        WaitUntil([this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                                  pa_context_get_state(context_) == PA_CONTEXT_READY; });
        const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop_);
        return ready ? kOk : kErrFail;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct SinkDescription {
    std::string monitorSource;
    uint32_t rate = 0;
    uint8_t channels = 0;
};

// The recording stream and what it has captured. Shared by the audio client and
// its capture service; the main loop thread appends, the capture thread takes.
class LoopbackStream {
public:
    LoopbackStream(std::shared_ptr<PulseConnection> connection, SinkDescription sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}
    ~LoopbackStream() {
        if (!stream_) return;
        pa_threaded_mainloop_lock(connection_->loop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_threaded_mainloop_unlock(connection_->loop());
    }

    const SinkDescription& sink() const { return sink_; }
    void SetEvent(Event* event) {
        std::lock_guard<std::mutex> lock(mutex_);
        event_ = event;
    }
    bool initialized() const { return initialized_; }
    void MarkInitialized() { initialized_ = true; }

    HResult Start() {
        if (stream_) return kOk;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink_.rate, sink_.channels};
        frameBytes_ = pa_frame_size(&spec);
        packetBytes_ = frameBytes_ * (sink_.rate / 100);
        pa_threaded_mainloop* loop = connection_->loop();
        pa_threaded_mainloop_lock(loop);
        stream_ = pa_stream_new(connection_->context(), "Sorvane system sound", &spec, nullptr);
        if (!stream_) {
            pa_threaded_mainloop_unlock(loop);
            return kErrFail;
        }
        pa_stream_set_state_callback(
            stream_, [](pa_stream* s, void* self) { static_cast<LoopbackStream*>(self)->OnStateChanged(s); }, this);
        pa_stream_set_read_callback(
            stream_, [](pa_stream* s, size_t, void* self) { static_cast<LoopbackStream*>(self)->OnReadable(s); },
            this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // server defaults for everything else
        attr.fragsize = static_cast<uint32_t>(packetBytes_);
        HResult result = kOk;
        // Start does not wait for the monitor's first sound: a sink that renders ahead
        // hands a monitor that connects mid-block nothing until its next block (up to
        // two seconds), and the bus keeps time with silence until then.
        if (pa_stream_connect_record(stream_, sink_.monitorSource.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
            !connection_->WaitUntil([this] {
                return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
                       pa_stream_get_state(stream_) == PA_STREAM_READY;
            }) ||
            pa_stream_get_state(stream_) != PA_STREAM_READY) {
            result = kErrFail;
        }
        if (result != kOk) {
            // A later Start tries afresh.
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        return result;
    }

    // Everything captured so far, as whole frames.
    HResult Take(std::vector<uint8_t>* packet, bool* silent) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ && pending_.size() < frameBytes_) {
            packet->clear();
            *silent = false;
            return kErrDeviceInvalidated;
        }
        const size_t bytes = frameBytes_ ? pending_.size() / frameBytes_ * frameBytes_ : 0;
        packet->assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
        *silent = bytes > 0 && holeBytes_ >= bytes;
        holeBytes_ = holeBytes_ > bytes ? holeBytes_ - bytes : 0;
        return kOk;
    }
    size_t frameBytes() const { return frameBytes_; }

private:
    // Main loop thread, for both: the stream's state, sound arrived.
    void OnStateChanged(pa_stream* s) {
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
            // The capture thread waits for the next packet; this tells it there is none.
            if (event_) event_->Set();
        }
        pa_threaded_mainloop_signal(connection_->loop(), 0);
    }

    void OnReadable(pa_stream* s) {
        std::lock_guard<std::mutex> lock(mutex_);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) >= 0 && bytes > 0) {
            if (data)
                Append(static_cast<const uint8_t*>(data), bytes, false);
            else
                Append(nullptr, bytes, true);  // a hole in the stream: the server's own silence
            pa_stream_drop(s);
        }
        SignalPackets();
    }

    // Under mutex_.
    void Append(const uint8_t* data, size_t bytes, bool silent) {
        if (data)
            pending_.insert(pending_.end(), data, data + bytes);
        else
            pending_.insert(pending_.end(), bytes, 0);
        holeBytes_ = silent ? holeBytes_ + bytes : 0;
        sinceEvent_ += bytes;
        const size_t limit = kMaxPendingSeconds * sink_.rate * frameBytes_;
        if (pending_.size() > limit) {
            const size_t excess = (pending_.size() - limit) / frameBytes_ * frameBytes_;
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
        }
    }

    // Under mutex_: one event per 10 ms of sound added.
    void SignalPackets() {
        if (!packetBytes_) return;
        const size_t packets = sinceEvent_ / packetBytes_;
        sinceEvent_ %= packetBytes_;
        if (event_)
            for (size_t i = 0; i < packets; ++i) event_->Set();
    }

    std::shared_ptr<PulseConnection> connection_;
    SinkDescription sink_;
    pa_stream* stream_ = nullptr;
    size_t frameBytes_ = 0, packetBytes_ = 0;
    bool initialized_ = false;

    std::mutex mutex_;             // guards what follows
    bool failed_ = false;          // the stream failed or ended: nothing more comes
    Event* event_ = nullptr;
    std::vector<uint8_t> pending_;
    size_t holeBytes_ = 0;         // trailing bytes of pending_ that came from holes
    size_t sinceEvent_ = 0;
};

class PulseCaptureClient final : public AudioCaptureClient {
public:
    explicit PulseCaptureClient(std::shared_ptr<LoopbackStream> stream) : stream_(std::move(stream)) {}
    HResult GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags) override {
        if (!data || !frames || !flags) return kErrInvalidArg;
        bool silent = false;
        const HResult taken = stream_->Take(&packet_, &silent);
        if (taken < 0) {
            *frames = 0;
            *flags = 0;
            *data = nullptr;
            return taken;
        }
        *frames = stream_->frameBytes() ? static_cast<uint32_t>(packet_.size() / stream_->frameBytes()) : 0;
        *flags = silent ? kBufferFlagSilent : 0;
        *data = *frames ? packet_.data() : nullptr;
        return kOk;
    }
    HResult ReleaseBuffer(uint32_t) override {
        packet_.clear();
        return kOk;
    }

private:
    std::shared_ptr<LoopbackStream> stream_;
    std::vector<uint8_t> packet_;  // valid from GetBuffer to ReleaseBuffer
};

class PulseAudioClient final : public AudioClient {
public:
    explicit PulseAudioClient(std::shared_ptr<LoopbackStream> stream) : stream_(std::move(stream)) {}
    HResult GetMixFormat(MixFormat** format) override {
        if (!format) return kErrInvalidArg;
        *format = new MixFormat{kFormatIeeeFloat, stream_->sink().channels, stream_->sink().rate, 32};
        return kOk;
    }
    HResult Initialize(uint32_t streamFlags, const MixFormat* format) override {
        if (!format || (streamFlags & kStreamFlagsLoopbackEvent) != kStreamFlagsLoopbackEvent) return kErrInvalidArg;
        if (format->nSamplesPerSec != stream_->sink().rate || format->nChannels != stream_->sink().channels ||
            format->wBitsPerSample != 32)
            return kErrInvalidArg;
        stream_->MarkInitialized();
        return kOk;
    }
    HResult SetEventHandle(Event* event) override {
        if (!stream_->initialized()) return kErrNotInitialized;
        stream_->SetEvent(event);
        return kOk;
    }
    HResult GetService(AudioCaptureClient** capture) override {
        if (!capture) return kErrInvalidArg;
        if (!stream_->initialized()) return kErrNotInitialized;
        *capture = new PulseCaptureClient(stream_);
        return kOk;
    }
    HResult Start() override { return stream_->initialized() ? stream_->Start() : kErrNotInitialized; }

private:
    std::shared_ptr<LoopbackStream> stream_;
};

class PulseEndpoint final : public AudioEndpoint {
public:
    PulseEndpoint(std::shared_ptr<PulseConnection> connection, SinkDescription sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}
    HResult Activate(AudioClient** client) override {
        if (!client) return kErrInvalidArg;
        *client = new PulseAudioClient(std::make_shared<LoopbackStream>(connection_, sink_));
        return kOk;
    }

private:
    std::shared_ptr<PulseConnection> connection_;
    SinkDescription sink_;
};

class PulseEnumerator final : public AudioDeviceEnumerator {
public:
    HResult GetDefaultAudioEndpoint(AudioEndpoint** endpoint) override {
        if (!endpoint) return kErrInvalidArg;
        *endpoint = nullptr;
        HResult result = kOk;
        auto connection = PulseConnection::Connect(&result);
        if (!connection) return result;

        struct Query {
            pa_threaded_mainloop* loop;
            std::string defaultSink;
            SinkDescription sink;
            bool found = false;
        } q{connection->loop(), {}, {}, false};
        pa_threaded_mainloop_lock(q.loop);
        const bool answered = connection->Await(pa_context_get_server_info(
            connection->context(),
            [](pa_context*, const pa_server_info* info, void* p) {
                auto* q = static_cast<Query*>(p);
                if (info && info->default_sink_name) q->defaultSink = info->default_sink_name;
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &q));
        if (answered && !q.defaultSink.empty()) {
            connection->Await(pa_context_get_sink_info_by_name(
                connection->context(), q.defaultSink.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                    auto* q = static_cast<Query*>(p);
                    if (!eol && info && info->monitor_source_name) {
                        q->sink.monitorSource = info->monitor_source_name;
                        q->sink.rate = info->sample_spec.rate;
                        q->sink.channels = info->sample_spec.channels;
                        q->found = true;
                    }
                    pa_threaded_mainloop_signal(q->loop, 0);
                },
                &q));
        }
        pa_threaded_mainloop_unlock(q.loop);
        if (!q.found || q.sink.rate == 0 || q.sink.channels == 0) return kErrNotFound;
        *endpoint = new PulseEndpoint(std::move(connection), std::move(q.sink));
        return kOk;
    }
};

}  // namespace

HResult CreateDeviceEnumerator(AudioDeviceEnumerator** enumerator) {
    if (!enumerator) return kErrInvalidArg;
    *enumerator = new PulseEnumerator();
    return kOk;
}

void FreeMixFormat(MixFormat* format) { delete format; }

}  // namespace sorvane
