#pragma once
// The one process-wide record of the current recording. Exports reach it as
// gRecorder; every worker thread gets a pointer to it as its only argument.
// Pointer fields are owned by the record from Init until ReleaseRecorder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "sorvane.h"

struct AVAudioFifo;
struct AVBufferPool;
struct AVCodecContext;
struct AVFifo;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct SwrContext;
struct SwsContext;

namespace sorvane {

class AudioCaptureClient;
class AudioClient;
class AudioDeviceEnumerator;
class AudioEndpoint;
struct MixFormat;

// The finished mark of videoPts/audioPts: the stream takes no part in interleaving.
constexpr int64_t kStreamFinished = 2147483647;
// AAC frame length: samples per encoded audio frame and the unit of the audio queues.
constexpr int32_t kAudioBlockSamples = 1024;

// A FIFO with its lock. The producer writes under mutex and then signals dataCond;
// the consumer waits on dataCond for a whole unit, reads, then signals spaceCond.
// Only the video producer waits for space (its FIFO does not grow).
// Close() is the explicit end of stream: a reader waits for "a whole unit or closed"
// and, once closed, drains what is left; a writer waiting for space gives up.
template <class Fifo>
struct SampleQueue {
    Fifo* fifo = nullptr;
    bool closed = false;  // guarded by mutex; cleared when the queue is created
    std::mutex mutex;
    std::condition_variable spaceCond;
    std::condition_variable dataCond;

    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        dataCond.notify_all();
        spaceCond.notify_all();
    }
};
using VideoQueue = SampleQueue<AVFifo>;       // AVFrame pointers: YUV 4:2:0 frames, slot in pts
using AudioQueue = SampleQueue<AVAudioFifo>;  // planar float stereo samples

struct RecorderState {
    RecorderState();
    ~RecorderState();
    RecorderState(const RecorderState&) = delete;
    RecorderState& operator=(const RecorderState&) = delete;

    // Frees every object of the recording that still exists; safe to repeat.
    void ReleaseRecorder();
    // The field values a finished recording leaves for the next Init.
    void ResetAfterRecording();
    // ReleaseRecorder, the reset, "All done!" and done, in that order.
    void EndRecording();
    // The two halves of EndRecording, for a caller with work in between.
    void EndRecordingQuietly();  // ReleaseRecorder and the reset
    void MarkDone();             // "All done!" and done
    // Drains both encoders into the output, interleaved by time. Mux thread only.
    bool FlushEncoders();

    std::atomic<TimeStampCallback> timeStampCallback{nullptr};
    std::string micName;
    std::string outputPath;
    int32_t outWidth = 0;
    int32_t outHeight = 0;
    int32_t srcWidth = 0;
    int32_t srcHeight = 0;
    int32_t fps = 0;
    uint32_t flip = 0;
    bool recordSpeaker = false;
    int32_t bytesPerPixel = 0;
    int32_t cropX = 0;
    int32_t cropY = 0;
    std::atomic<int32_t> videoFrameBytes{0};
    std::atomic<int32_t> audioFrameSamples{kAudioBlockSamples};
    int32_t mixFrameSamples = kAudioBlockSamples;
    int32_t videoStreamIndex = -1;
    int32_t audioStreamIndex = -1;
    int32_t micStreamIndex = -1;
    int64_t videoPts = 0;   // mux thread only
    int64_t audioPts = 0;   // mux thread only
    int64_t videoDueUs = 0;      // sampler only
    int64_t videoElapsedUs = 0;  // sampler only
    int64_t sampledFrames = 0;   // sampler only
    std::atomic<int64_t> droppedFrames{0};  // slots the sampler could not queue in time
    std::atomic<bool> started{false};
    std::atomic<bool> imagePending{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<int64_t> stopRequestedAt{0};  // av_gettime() at Stop, stored before stopRequested; 0 until then
    std::atomic<bool> done{false};  // last write of a recording: stored release, loaded acquire
    bool probeMicrophone = true;
    std::atomic<bool> speakerStarted{false};
    std::atomic<bool> modeSpeakerOnly{false};
    std::atomic<bool> modeMicOnly{false};
    std::atomic<bool> modeNoAudio{false};
    std::atomic<bool> modeMicAndSpeaker{false};
    bool silencePrimed = false;                 // mux thread only
    std::atomic<int32_t> speakerStartClock{0};  // written by the loopback thread, read by the mux thread
    AVFormatContext* micInput = nullptr;
    AVFormatContext* output = nullptr;
    AVCodecContext* videoEncoder = nullptr;
    AVCodecContext* audioEncoder = nullptr;
    SwsContext* scaler = nullptr;
    SwrContext* micResampler = nullptr;
    SwrContext* speakerResampler = nullptr;
    AVFilterGraph* mixGraph = nullptr;
    AVFilterContext* speakerSourceFilter = nullptr;
    AVFilterContext* micSourceFilter = nullptr;
    AVFilterContext* mixSinkFilter = nullptr;
    AVFrame* srcFrame = nullptr;
    uint8_t* srcFrameBuffer = nullptr;
    AVFrame* yuvFrame = nullptr;
    uint8_t* latestImage = nullptr;  // av_malloc
    int32_t latestImageBytes = 0;
    std::mutex imageMutex;           // guards the bytes of latestImage
    VideoQueue videoQueue;             // references to frames from videoFramePool
    AVBufferPool* videoFramePool = nullptr;
    AudioQueue micQueue;
    AudioQueue speakerQueue;
    AudioQueue mixQueue;
    AudioClient* audioClient = nullptr;
    AudioCaptureClient* captureClient = nullptr;
    AudioEndpoint* renderDevice = nullptr;
    AudioDeviceEnumerator* deviceEnumerator = nullptr;
    // Points at loopbackEvent while a loopback stream exists; Stop may set it from any
    // thread, so the event itself lives as long as the record.
    std::atomic<Event*> samplesReadyEvent{nullptr};
    MixFormat* mixFormat = nullptr;

    // Beyond the designed fields: what the lifecycle needs to be observable.
    std::thread samplerThread;              // started by the first image, joined by the mux thread
    std::atomic<bool> samplerEnded{false};  // the sampler's last action
    std::atomic<bool> prepared{false};      // Init succeeded and the recording has not ended
    std::atomic<bool> headerWritten{false};  // the first image wrote the output's header
    Event loopbackEvent;
    // Serialises the start of a recording (first image) with Stop, which may come
    // from another host thread.
    std::mutex lifecycleMutex;
};

extern RecorderState gRecorder;

// Process-wide values outside the record.
extern std::atomic<int64_t> recordingStartTime;  // av_gettime() at the first image

struct MicParamCache {
    uint64_t channelLayout = 0;
    int32_t sampleFormat = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    bool filled = false;  // a probe has stored the values in this process
};
extern MicParamCache micParamCache;

}  // namespace sorvane
