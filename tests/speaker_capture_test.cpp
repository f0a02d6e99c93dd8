// The system sound source under the capture loop, its loopback opened on scripted
// objects in place of the platform's: what each kind of packet turns into on its
// lane of the bus, the silence that keeps real time while nothing is announced or
// the stream is gone, the stream opened again, and how Stop ends the thread.
//
// This executable defines CreateDeviceEnumerator and FreeMixFormat itself, so the
// loopback (platform/loopback.cpp) opens the scripted default output below instead
// of the sound server's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/source_capture.h"
#include "audio/system_sound_source.h"
#include "bus/audio_bus.h"
#include "bus/bus_input.h"
#include "core/event.h"
#include "core/ffmpeg.h"
#include "platform/loopback_objects.h"
#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/bus_reader.h"
#include "support/stdout_capture.h"

using namespace sorvane;
using namespace std::chrono_literals;
using sorvane_test::BusSamples;
using sorvane_test::StdoutCapture;
using sorvane_test::TakeHeld;
using sorvane_test::TakeUntilEnded;

namespace {

constexpr char kStopMessage[] = "SpkSound Record Thread\xA3\xBA" "Stop record speaker sound.\n";
constexpr uint16_t kPcm = 1, kFloat = 3;
constexpr MixFormat kFloatStereo{kFloat, 2, 44100, 32};

struct ScriptedPacket {
    uint32_t frames;
    uint32_t flags;
    float value;  // every sample of the packet, as a fraction of full scale
};

// Hands out queued packets in the mix format, one per GetBuffer; counts the calls.
class ScriptedCapture final : public AudioCaptureClient {
public:
    explicit ScriptedCapture(const MixFormat& format) : format_(format) {}

    void Push(ScriptedPacket p) {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(p);
        pushedAtCall_ = calls_;
    }
    HResult GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        cond_.notify_all();
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (failing) return kErrDeviceInvalidated;
        if (packets_.empty()) return kOk;
        const ScriptedPacket p = packets_.front();
        packets_.pop_front();
        Fill(p);
        handedFrames += p.frames;
        *frames = p.frames;
        *flags = p.flags;
        *data = current_.data();
        return kOk;
    }
    HResult ReleaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.push_back(frames);
        return kOk;
    }
    // Waits until the capture thread fetched what was pushed last and came back for
    // more: a fetch follows the delivery of the one before.
    bool WaitUntilTaken() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, 5s, [&] { return packets_.empty() && calls_ >= pushedAtCall_ + 2; });
    }
    std::vector<uint32_t> released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

    std::atomic<int64_t> handedFrames{0};
    std::atomic<bool> failing{false};  // the stream went away

private:
    // Interleaved samples of the mix format, every one p.value.
    void Fill(const ScriptedPacket& p) {
        const size_t samples = static_cast<size_t>(p.frames) * format_.nChannels;
        const size_t bytes = format_.wBitsPerSample / 8;
        current_.assign(samples * bytes, 0);
        for (size_t i = 0; i < samples; ++i) {
            uint8_t* at = current_.data() + i * bytes;
            if (format_.formatTag == kFloat && bytes == 4) {
                const float v = p.value;
                std::memcpy(at, &v, 4);
            } else if (format_.formatTag == kFloat && bytes == 8) {
                const double v = p.value;
                std::memcpy(at, &v, 8);
            } else if (bytes == 2) {
                const auto v = static_cast<int16_t>(p.value * 32768.0f);
                std::memcpy(at, &v, 2);
            } else if (bytes == 4) {
                const auto v = static_cast<int32_t>(static_cast<double>(p.value) * 2147483648.0);
                std::memcpy(at, &v, 4);
            }
        }
    }

    const MixFormat format_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<ScriptedPacket> packets_;
    std::vector<uint8_t> current_;
    std::vector<uint32_t> released_;
    int calls_ = 0;
    int pushedAtCall_ = 0;
};

class ScriptedClient final : public AudioClient {
public:
    ScriptedClient(ScriptedCapture* capture, const MixFormat& format) : capture_(capture), format_(format) {
        capture_->AddRef();
    }
    HResult GetMixFormat(MixFormat** format) override {
        *format = new MixFormat(format_);
        return kOk;
    }
    HResult Initialize(uint32_t, const MixFormat*) override { return kOk; }
    HResult SetEventHandle(Event*) override { return kOk; }
    HResult GetService(AudioCaptureClient** capture) override {
        capture_->AddRef();
        *capture = capture_;
        return kOk;
    }
    HResult Start() override { return startResult; }

    std::atomic<HResult> startResult{kOk};

private:
    ~ScriptedClient() override { capture_->Release(); }
    ScriptedCapture* capture_;
    const MixFormat format_;
};

class ScriptedEndpoint final : public AudioEndpoint {
public:
    explicit ScriptedEndpoint(ScriptedClient* client) : client_(client) { client_->AddRef(); }
    HResult Activate(AudioClient** client) override {
        client_->AddRef();
        *client = client_;
        return kOk;
    }

private:
    ~ScriptedEndpoint() override { client_->Release(); }
    ScriptedClient* client_;
};

class ScriptedEnumerator final : public AudioDeviceEnumerator {
public:
    explicit ScriptedEnumerator(ScriptedEndpoint* endpoint) : endpoint_(endpoint) { endpoint_->AddRef(); }
    HResult GetDefaultAudioEndpoint(AudioEndpoint** endpoint) override {
        endpoint_->AddRef();
        *endpoint = endpoint_;
        return kOk;
    }

private:
    ~ScriptedEnumerator() override { endpoint_->Release(); }
    ScriptedEndpoint* endpoint_;
};

// One default output as a test scripts it. The test's references go with it.
struct ScriptedOutput {
    explicit ScriptedOutput(const MixFormat& format)
        : capture(new ScriptedCapture(format)), client(new ScriptedClient(capture, format)) {}
    ~ScriptedOutput() {
        client->Release();
        capture->Release();
    }
    ScriptedOutput(const ScriptedOutput&) = delete;
    ScriptedOutput& operator=(const ScriptedOutput&) = delete;

    ScriptedCapture* capture;
    ScriptedClient* client;
};

// The default outputs the next opens find, one each; none: no sound server. Any
// thread (the capture thread opens the loopback again).
std::mutex gOutputsMutex;
std::deque<std::shared_ptr<ScriptedOutput>> gOutputs;

std::shared_ptr<ScriptedOutput> AddOutput(const MixFormat& format = kFloatStereo) {
    auto output = std::make_shared<ScriptedOutput>(format);
    std::lock_guard<std::mutex> lock(gOutputsMutex);
    gOutputs.push_back(output);
    return output;
}

}  // namespace

namespace sorvane {

HResult CreateDeviceEnumerator(AudioDeviceEnumerator** enumerator) {
    std::lock_guard<std::mutex> lock(gOutputsMutex);
    if (gOutputs.empty()) return kErrFail;
    const std::shared_ptr<ScriptedOutput> output = gOutputs.front();
    gOutputs.pop_front();
    auto* endpoint = new ScriptedEndpoint(output->client);
    *enumerator = new ScriptedEnumerator(endpoint);
    endpoint->Release();
    return kOk;
}

void FreeMixFormat(MixFormat* format) { delete format; }

}  // namespace sorvane

namespace {

// The record with the system sound as its one source, opened on a scripted output
// of 44100 Hz float stereo (the bus format: frames map 1:1), its lane on the bus,
// and a recording under way without other threads; the capture thread is the
// test's. Stop is the export's.
class SpeakerCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        output = AddOutput();
        auto source = std::make_unique<SystemSoundSource>(BusFormat{});
        ASSERT_EQ(sorvane_test::CaptureStdout([&] { EXPECT_TRUE(source->Open()); }), "");
        speaker = source.get();
        RecorderState& r = gRecorder;
        r.sound.recordSpeaker = true;
        r.sound.Add(std::move(source));
        ASSERT_TRUE(r.sound.bus.Create(1, BusFormat{}, 1024));
        r.life.BeginStatus();
        r.life.MarkPrepared();
        r.life.MarkRecorded();
        r.life.timeline.Begin();
        r.life.started = true;
    }
    void TearDown() override {
        if (thread.joinable()) {
            ::Stop();
            thread.join();
        }
        input.reset();
        gRecorder.ReleaseRecorder();
        gRecorder.ResetAfterRecording();
        gRecorder.life.timeline.Clear();
        std::lock_guard<std::mutex> lock(gOutputsMutex);
        gOutputs.clear();
    }

    // The recording's clock in these tests: the sound handed out so far (rounded up,
    // so it never reads a sample short), unless a test sets it.
    int64_t Now() const {
        if (clockUs >= 0) return clockUs;
        return (output->capture->handedFrames * 1000000 + 44099) / 44100;
    }
    void StartThread() {
        input = std::make_unique<BusInput>(gRecorder.sound.bus, 0, speaker->Name(), speaker->ReportsLateStart());
        thread = std::thread([this] { CaptureSource(*speaker, *input, gRecorder.life, [this] { return Now(); }); });
    }
    void StopAndJoin() {
        ::Stop();
        thread.join();
    }
    // One event with one packet behind it; waits until the thread has delivered it.
    void Deliver(ScriptedPacket p, ScriptedOutput* to = nullptr) {
        ScriptedCapture& capture = *(to ? to : output.get())->capture;
        capture.Push(p);
        speaker->event().Set();
        ASSERT_TRUE(capture.WaitUntilTaken());
    }
    // What the lane holds now, all of it: exactly n samples.
    std::vector<float> TakeExactly(size_t n) {
        BusSamples got;
        EXPECT_TRUE(TakeHeld(gRecorder.sound.bus, static_cast<int>(n), &got)) << n << " samples";
        EXPECT_FALSE(gRecorder.sound.bus.Ready(1)) << "more than " << n << " samples";
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got.left[i], got.right[i]) << i;
        return got.left;
    }
    // Everything the closed lane holds.
    std::vector<float> TakeRest() {
        const BusSamples got = TakeUntilEnded(gRecorder.sound.bus);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got.left[i], got.right[i]) << i;
        return got.left;
    }
    // Waits until the log shows `text`.
    static bool WaitForLog(const StdoutCapture& log, const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (log.Peek().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    RecordingStatus FinalStatus() {
        gRecorder.life.FinishStatus();
        return gRecorder.life.Status();
    }

    std::shared_ptr<ScriptedOutput> output;
    SystemSoundSource* speaker = nullptr;  // in gRecorder.sound
    std::unique_ptr<BusInput> input;
    std::thread thread;
    std::atomic<int64_t> clockUs{-1};
};

}  // namespace

TEST_F(SpeakerCaptureTest, EachPacketConvertsItsOwnFrames) {
    StdoutCapture log;
    StartThread();
    struct Case {
        ScriptedPacket packet;
        size_t expectFrames;
        float expectValue;
    } const cases[] = {
        {{441, 0, 0.5f}, 441, 0.5f},                   // 10 ms at 44.1 kHz, not a 480-frame block
        {{441, kBufferFlagSilent, 0.9f}, 441, 0.0f},   // flagged silent: silence, data unread
        {{0, 0, 0.7f}, 0, 0.0f},                       // an event without frames adds nothing
        {{1000, 0, 0.25f}, 1000, 0.25f},               // larger than the first block: it grows
        {{7, 0, -0.125f}, 7, -0.125f},                 // an odd small packet
    };
    for (const Case& c : cases) {
        Deliver(c.packet);
        const std::vector<float> got = TakeExactly(c.expectFrames);
        ASSERT_EQ(got.size(), c.expectFrames) << c.packet.frames << " frames";
        for (float v : got) ASSERT_FLOAT_EQ(v, c.expectValue);
    }
    StopAndJoin();
    for (uint32_t released : output->capture->released()) EXPECT_LE(released, 1000u);
    EXPECT_EQ(log.Finish(),
              std::string("wait for single to start record speaker\n"
                          "start record speaker\n") +
                  kStopMessage);
    EXPECT_EQ(FinalStatus(), RecordingStatus::Complete);
}

// The mix format the platform states is what the packets are read as; one the
// library cannot convert fails the open with a message, instead of being misread.
TEST(SpeakerMixFormat, PacketsAreReadInTheStatedFormat) {
    struct Case {
        const char* label;
        MixFormat format;
        float value, expected;
    } const cases[] = {
        {"float", {kFloat, 2, 44100, 32}, 0.375f, 0.375f},
        {"double", {kFloat, 2, 44100, 64}, -0.25f, -0.25f},
        {"16-bit", {kPcm, 2, 44100, 16}, 0.5f, 0.5f},
        {"32-bit", {kPcm, 2, 44100, 32}, -0.75f, -0.75f},
        {"extensible 16-bit", {0xfffe, 2, 44100, 16}, 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::shared_ptr<ScriptedOutput> device = AddOutput(c.format);
        SystemSoundSource source{BusFormat{}};
        ASSERT_EQ(sorvane_test::CaptureStdout([&] { EXPECT_TRUE(source.Open()); }), "");
        device->capture->Push({441, 0, c.value});
        uint8_t** planes = nullptr;
        int samples = 0;
        std::string reason;
        Timeline timeline;
        std::string log;
        SoundSource::Got got = SoundSource::Got::Nothing;
        log = sorvane_test::CaptureStdout([&] {
            ASSERT_TRUE(source.BeginCapture());
            got = source.Read(timeline, &planes, &samples, &reason);
            source.EndCapture();
        });
        ASSERT_EQ(got, SoundSource::Got::Sound) << reason;
        ASSERT_EQ(samples, 441);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samples; ++i)
                ASSERT_FLOAT_EQ(reinterpret_cast<const float*>(planes[ch])[i], c.expected) << ch << " " << i;
        EXPECT_EQ(log, "wait for single to start record speaker\nstart record speaker\n");
    }
    struct Refused {
        MixFormat format;
        const char* message;
    } const refused[] = {
        {{kPcm, 2, 44100, 24}, "System sound: the output's mix format (tag 1, 24 bits) cannot be converted\n"},
        {{kFloat, 2, 44100, 16}, "System sound: the output's mix format (tag 3, 16 bits) cannot be converted\n"},
        {{kPcm, 0, 44100, 16}, "System sound: the output's mix format (tag 1, 16 bits) cannot be converted\n"},
        {{kFloat, 2, 0, 32}, "System sound: the output's mix format (tag 3, 32 bits) cannot be converted\n"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        AddOutput(r.format);
        SystemSoundSource source{BusFormat{}};
        bool opened = true;
        EXPECT_EQ(sorvane_test::CaptureStdout([&] { opened = source.Open(); }), r.message);
        EXPECT_FALSE(opened);
    }
    std::lock_guard<std::mutex> lock(gOutputsMutex);
    gOutputs.clear();
}

TEST(SpeakerOpen, WithoutAnOutputTheOpenFailsWithTheMessage) {
    SystemSoundSource source{BusFormat{}};
    bool opened = true;
    EXPECT_EQ(sorvane_test::CaptureStdout([&] { opened = source.Open(); }), "CoCreateInstance failed: 80004005\n");
    EXPECT_FALSE(opened);
}

TEST_F(SpeakerCaptureTest, StopEndsTheThreadWhenNothingEverComes) {
    StdoutCapture log;
    StartThread();
    std::this_thread::sleep_for(50ms);
    StopAndJoin();
    EXPECT_EQ(log.Finish(), std::string("wait for single to start record speaker\n"
                                        "start record speaker\n") +
                                kStopMessage);
    EXPECT_EQ(TakeRest().size(), 0u) << "no sound, and the clock did not move";
}

// A stream that cannot start is reported with its code; the thread goes on with
// silence in its place (and tries to open the default output again) until Stop, and
// the recording ends with a source lost.
TEST_F(SpeakerCaptureTest, AStreamThatCannotStartIsReportedAndReplacedBySilence) {
    output->client->startResult = kErrFail;
    clockUs = 0;
    StdoutCapture log;
    StartThread();
    std::this_thread::sleep_for(100ms);
    clockUs = 300000;
    std::this_thread::sleep_for(100ms);
    StopAndJoin();
    const std::string out = log.Finish();
    // Never started, never back: no "start record speaker", no "System sound back".
    EXPECT_EQ(out, std::string("Unable to get new capture client: 80004005.\n"
                               "wait for single to start record speaker\n") +
                       kStopMessage);
    const std::vector<float> got = TakeRest();
    EXPECT_NEAR(static_cast<double>(got.size()), 300.0 * 441 / 10, 44.0);  // to Stop's moment, within 1 ms
    for (float v : got) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(FinalStatus(), RecordingStatus::SourceLost);
}

// The stream goes away mid-recording: reported once with its code, then silence in
// real time up to Stop, after the sound that came before.
TEST_F(SpeakerCaptureTest, AStreamThatGoesAwayIsReportedAndReplacedBySilence) {
    StdoutCapture log;
    StartThread();
    Deliver({441, 0, 0.5f});
    clockUs = 10000;
    output->capture->failing = true;
    ASSERT_TRUE(WaitForLog(log, "System sound lost"));
    clockUs = 500000;
    std::this_thread::sleep_for(100ms);
    StopAndJoin();
    const std::string out = log.Finish();
    EXPECT_NE(out.find("System sound lost: 88890004\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("System sound lost", out.find("System sound lost") + 1), std::string::npos) << out;
    const std::vector<float> got = TakeRest();
    ASSERT_NEAR(static_cast<double>(got.size()), 22050.0, 44.0);  // to Stop's moment, within 1 ms
    for (size_t i = 0; i < 441; ++i) ASSERT_FLOAT_EQ(got[i], 0.5f);
    for (size_t i = 441; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f);
    EXPECT_EQ(FinalStatus(), RecordingStatus::SourceLost);
}

// Once a second the default output as it is then is opened again; when that works
// the sound goes on from there, after the silence that stood in for it.
TEST_F(SpeakerCaptureTest, AStreamThatGoesAwayIsOpenedAgainAndGoesOn) {
    StdoutCapture log;
    StartThread();
    Deliver({441, 0, 0.5f});
    clockUs = 10000;
    output->capture->failing = true;
    ASSERT_TRUE(WaitForLog(log, "System sound lost"));
    const std::shared_ptr<ScriptedOutput> next = AddOutput();
    clockUs = 1500000;  // past the next attempt
    ASSERT_TRUE(WaitForLog(log, "System sound back\n")) << log.Peek();
    clockUs = 1510000;
    Deliver({441, 0, 0.25f}, next.get());
    StopAndJoin();
    const std::string out = log.Finish();
    EXPECT_NE(out.find("System sound lost: 88890004\nSystem sound back\n"), std::string::npos) << out;
    const std::vector<float> got = TakeRest();
    ASSERT_NEAR(static_cast<double>(got.size()), 1.51 * 44100, 44.0);
    for (size_t i = 0; i < 441; ++i) ASSERT_FLOAT_EQ(got[i], 0.5f) << i;
    const size_t back = 150 * 441;  // 1.5 s
    for (size_t i = 441; i < back; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    for (size_t i = back; i < back + 441 && i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], 0.25f) << i;
    EXPECT_EQ(FinalStatus(), RecordingStatus::Complete) << "it came back";
}

// A stream that announces nothing (a loopback while nothing plays, on some systems):
// real time is kept with silence, a little short of now, before and after an event
// that brings nothing alike.
TEST_F(SpeakerCaptureTest, AStreamThatAnnouncesNothingIsKeptToRealTimeWithSilence) {
    clockUs = 0;
    StdoutCapture log;
    StartThread();
    std::this_thread::sleep_for(50ms);
    clockUs = 1000000;
    BusSamples first;
    for (int i = 0; i < 500 && !gRecorder.sound.bus.Ready(44100 * 9 / 10); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(TakeHeld(gRecorder.sound.bus, 44100 * 9 / 10, &first));
    Deliver({0, 0, 0.f});  // an event, then nothing again
    clockUs = 2000000;
    for (int i = 0; i < 500 && !gRecorder.sound.bus.Ready(44100); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gRecorder.sound.bus.Ready(44100)) << "kept up to 1.9 s";
    StopAndJoin();
    log.Finish();
    std::vector<float> got = first.left;
    const std::vector<float> rest = TakeRest();
    got.insert(got.end(), rest.begin(), rest.end());
    // Padded to Stop's moment at the end, never beyond it: less the real time the thread
    // takes to see Stop, which a sanitizer build on a busy machine stretches to a few ms.
    EXPECT_LE(static_cast<double>(got.size()), 88200.0 + 44.0);
    EXPECT_GE(static_cast<double>(got.size()), 88200.0 - 882.0);
    for (float v : got) ASSERT_EQ(v, 0.0f);
}

// The first sound after such a stretch follows the silence at once: it is placed
// afresh, not pushed back to where the filled silence ran short of real time.
TEST_F(SpeakerCaptureTest, SoundAfterAnIdleStretchFollowsTheSilence) {
    clockUs = 0;
    StdoutCapture log;
    StartThread();
    clockUs = 1000000;
    // Filled up to 50 ms short of now.
    for (int i = 0; i < 500 && !gRecorder.sound.bus.Ready(44100 * 95 / 100); ++i) std::this_thread::sleep_for(10ms);
    Deliver({4410, 0, 0.5f});
    clockUs = 1050000;
    StopAndJoin();
    const std::string out = log.Finish();
    EXPECT_EQ(out.find("first sound"), std::string::npos) << "a loopback is silent by nature\n" << out;
    const std::vector<float> got = TakeRest();
    const size_t filled = 44100 * 95 / 100;
    ASSERT_GE(got.size(), filled + 4410);
    for (size_t i = 0; i < filled; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    for (size_t i = filled; i < filled + 4410; ++i) ASSERT_FLOAT_EQ(got[i], 0.5f) << i;
    EXPECT_EQ(got.size(), filled + 4410) << "nothing after the sound: it reached Stop's moment";
}
