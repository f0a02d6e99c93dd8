#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "api/container_check.h"
#include "api/recording.h"
#include "api/replay.h"
#include "audio/host_sound_source.h"
#include "audio/microphone_source.h"
#include "audio/system_sound_source.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "platform/files.h"
#include "record/recorder_state.h"
#include "video/snap_resolution.h"
#include "video/video_queue.h"
#include "output/muxer_options.h"
#include "output/open_output.h"
#include "output/output_format.h"
#include "output/output_io.h"
#include "output/split_files.h"

using namespace sorvane;

namespace {

bool CreateVideoQueue(RecorderState& r) {
    if (!CreateVideoFrameQueue(r.video)) {
        Log("Could not allocate fifo\n");
        return false;
    }
    return true;
}

// Opens the system sound on a helper thread while the microphone opens here: each
// takes its server's round trips, and side by side Init waits for the longer one
// only. The messages are those of opening one after the other: the microphone's
// failure alone when it fails, else the loopback's.
bool OpenBoth(MicrophoneSource& mic, SystemSoundSource& speaker) {
    std::string speakerFailure;
    bool speakerOpened = false;
    std::thread opening;
    try {
        opening = std::thread([&] { speakerOpened = speaker.Open(&speakerFailure); });
    } catch (const std::system_error&) {
        // No thread to be had: one after the other.
    }
    const bool micOpened = mic.Open();
    if (opening.joinable())
        opening.join();
    else if (micOpened)
        speakerOpened = speaker.Open(&speakerFailure);
    if (!micOpened) return false;
    if (!speakerOpened) Log("%s", speakerFailure.c_str());
    return speakerOpened;
}

// The recording's sound sources, opened, in the order of their lanes, and the bus
// they feed.
bool OpenSoundSources(RecorderState& r) {
    const AVCodecContext& encoder = *r.out.audio.encoder;
    const BusFormat format{encoder.sample_fmt, encoder.ch_layout.nb_channels, encoder.sample_rate};
    SoundSources& s = r.sound;
    std::unique_ptr<MicrophoneSource> mic;
    std::unique_ptr<SystemSoundSource> speaker;
    if (!s.micName.empty())
        mic = std::make_unique<MicrophoneSource>(s.micName, s.probeMicrophone, r.life.stopRequested, format);
    if (s.recordSpeaker) speaker = std::make_unique<SystemSoundSource>(format);
    const bool opened = mic && speaker ? OpenBoth(*mic, *speaker) : mic ? mic->Open() : speaker ? speaker->Open() : true;
    if (!opened) return false;
    // The host's sound is a source when the host declared it with a SendAudio before
    // Init: a host that sends none keeps its recording as it was (an empty track where
    // the container takes one, the mix's 1/N not lowering the others).
    const bool host = HostSound().Declared();
    if (mic) {
        s.microphone = mic.get();
        s.Add(std::move(mic));
    }
    if (speaker) s.Add(std::move(speaker));
    if (host) {
        auto source = std::make_unique<HostSoundSource>(format, HostSound());
        if (!source->Open()) return false;
        s.Add(std::move(source));
        Log("Record: the host's sound (SendAudio) is part of this recording\n");
    }
    // Each lane starts with room for a second of sound; it grows when its reader is slow.
    if (!s.bus.Create(static_cast<int>(s.sources.size()), format, kAudioBlockSamples * r.video.fps)) {
        Log("Could not allocate fifo\n");
        return false;
    }
    if (SeparateAudioTracksWanted() && !s.sources.empty()) {
        std::vector<std::string> names;
        for (const auto& source : s.sources) names.emplace_back(source->TrackTitle());
        if (!AddSourceTracks(r.out, names)) return false;
    }
    if (s.Mixed()) {
        // What the mix takes from each source.
        const uint64_t mask = encoder.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? encoder.ch_layout.u.mask : 0;
        char args[256] = {};
        snprintf(args, sizeof args, "time_base=1/10000000:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64,
                 format.rate, av_get_sample_fmt_name(format.format), mask);
        for (const auto& source : s.sources) Log("filter %s: %s\n", source->MixLabel(), args);
    }
    return true;
}

// Split files for the outputs that can be split: local files in a container of
// one file. The others are written whole, and said so.
void ApplySplit(OutputPart& out, const SplitSettings& split, int32_t fps) {
    if (!split.On()) return;
    for (auto& target : out.targets) {
        if (!SplittableOutput(target->path, target->context->oformat)) {
            Log("Split: '%s' is not a local file of one container; it is written whole\n",
                OutputNameForMessages(target->path).c_str());
            continue;
        }
        target->split = std::make_unique<SplitFiles>(split, AVRational{1, fps}, out.video.streamIndex);
        target->file = SplitPartName(target->path, 1);
    }
}

// The output, the sources and the queues, with the recording's sound said first.
bool PrepareOutputAndSound(RecorderState& r, const std::vector<std::string>& added) {
    const bool mic = !r.sound.micName.empty();
    const bool speaker = r.sound.recordSpeaker;
    Log("%s", mic && speaker ? "Record: Video / Audio(Microphone + Speaker)\n"
              : mic          ? "Record: Video / Audio(Microphone)\n"
              : speaker      ? "Record: Video / Audio(speaker)\n"
                             : "Record: No Audio\n");
    if (!OpenVideoEncoderAndOutput(r.out, r.video, added) || !OpenSoundSources(r)) return false;
    // An empty audio track never receives a packet, so the interleaving writer would
    // hold back every video packet for its default 10 s: write each at once. The
    // outputs added after the first take its setting.
    if (r.sound.sources.empty() && !r.out.silentTrack) r.out.First()->context->max_interleave_delta = 1;
    if (!CreateAddedOutputs(r.out, added) || !CreateVideoQueue(r)) return false;
    ApplySplit(r.out, SplitWanted(), r.video.fps);
    return true;
}

// Highest frame rate accepted: fps sizes the video queue (fps frames) and divides
// the callback's milliseconds.
constexpr int32_t kMaxFps = 240;
// Most memory the video queue may take: it holds one second of frames, allocated at
// Init. 1 GiB keeps 2160p at 60 fps and 1080p at 240 fps (746 MiB each) and stays
// well below av_malloc's 2 GiB limit; 2160p at 120 fps and more is refused.
constexpr int64_t kMaxVideoQueueMiB = 1024;

// Arguments no recording can be made from. False after a message; nothing changed.
bool CheckInitArguments(const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel, int32_t fps,
                        const char* micName) {
    if (!outputPath) {
        Log("Init: outputPath is null\n");
        return false;
    }
    if (!*outputPath) {
        Log("Init: no output path given\n");
        return false;
    }
    if (const std::string file = LocalFilePath(outputPath); !file.empty() && IsDirectory(file)) {
        Log("Init: the output path '%s' is a directory; give a file name inside it\n", outputPath);
        return false;
    }
    if (IsReplayOnlyOutput(outputPath) && ReplayBufferSetting().seconds == 0) {
        Log("Init: 'replay:' records into the replay buffer only; turn it on with SetReplayBuffer first\n");
        return false;
    }
    if (!micName) {
        Log("Init: micName is null; pass \"\" to record without a microphone\n");
        return false;
    }
    if (bytesPerPixel != 3 && bytesPerPixel != 4) {
        Log("Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not %d\n", bytesPerPixel);
        return false;
    }
    if (width <= 0 || height <= 0) {
        Log("Init: invalid image size %dx%d\n", width, height);
        return false;
    }
    // width × height fits in 64 bits; times the pixel size it may not.
    if (static_cast<int64_t>(width) * height > INT32_MAX / bytesPerPixel) {
        Log("Init: an image of %dx%d pixels is too large\n", width, height);
        return false;
    }
    if (fps < 1 || fps > kMaxFps) {
        Log("Init: fps must be between 1 and %d, not %d\n", kMaxFps, fps);
        return false;
    }
    int32_t outWidth = 0, outHeight = 0;
    if (SnapToStandardResolution(width, height, &outWidth, &outHeight) != 0) {
        Log("Init: no standard video size fits in a %dx%d image; the smallest are 320x240 and, upright, 480x640\n",
            width, height);
        return false;
    }
    const int64_t queueBytes =
        static_cast<int64_t>(fps) * (static_cast<int64_t>(VideoFrameBytesFor(outWidth, outHeight)) + 8);
    const int64_t queueMiB = (queueBytes + (1 << 20) - 1) >> 20;
    if (queueMiB > kMaxVideoQueueMiB) {
        Log("Init: one second of %dx%d video at %d fps needs %lld MiB of frame queue, more than the %lld MiB "
            "allowed; lower the frame rate or the image size\n",
            outWidth, outHeight, fps, static_cast<long long>(queueMiB), static_cast<long long>(kMaxVideoQueueMiB));
        return false;
    }
    return true;
}

// AddOutput's outputs beside Init's: none a directory, none named twice. False after
// a message.
// What an output writes to, for telling two names of one place apart: standard output
// under any of its names, a local file by its absolute, normalised path, anything else
// by its name.
std::string OutputPlace(const std::string& name) {
    if (IsStandardOutput(name)) return "standard output";
    const std::string file = LocalFilePath(name);
    if (file.empty()) return name;
    try {
        std::filesystem::path path(file);
        if (path.is_relative()) path = std::filesystem::current_path() / path;
        return "file " + path.lexically_normal().string();
    } catch (const std::exception&) {
        return "file " + file;  // a name the system's narrow encoding cannot hold
    }
}

bool CheckAddedOutputs(const char* outputPath, const std::vector<std::string>& added) {
    std::vector<std::string> places = {OutputPlace(outputPath)};
    for (const std::string& path : added) {
        const std::string shown = OutputNameForMessages(path);
        if (const std::string file = LocalFilePath(path); !file.empty() && IsDirectory(file)) {
            Log("Init: the added output '%s' is a directory; give a file name inside it\n", shown.c_str());
            return false;
        }
        // Two writers of one file or stream would interleave two containers into garbage.
        const std::string place = OutputPlace(path);
        for (size_t i = 0; i < places.size(); ++i) {
            if (places[i] != place) continue;
            if (i == 0)
                Log("Init: '%s' is Init's own output and an added one; each output takes its own place\n",
                    shown.c_str());
            else
                Log("Init: two outputs write to '%s'; each output takes its own place\n", shown.c_str());
            return false;
        }
        places.push_back(place);
    }
    return true;
}

// Opens each output's I/O, in order. False after a message naming the one that failed.
bool OpenOutputs(RecorderState& r) {
    for (auto& target : r.out.targets) {
        if (int error = 0; !OpenOutputIo(*target, &r.life.stopRequested, &error)) {
            // Names the output without the credentials a URL may carry.
            const std::string shown = OutputNameForMessages(target->file);
            Log("Could not open output '%s'.\n", shown.c_str());
            Log("%s\n", OutputFailureText(*target, error).c_str());
            if (target->watch.Expired())
                Log("Init: the output '%s' gave no answer within %lld s\n", shown.c_str(),
                    static_cast<long long>(kOutputOpenBoundUs / 1000000));
            return false;
        }
    }
    return true;
}

bool PrepareRecording(RecorderState& r, const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel,
                      int32_t flag, int32_t fps, const char* micName, bool speaker,
                      const std::vector<std::string>& added) {
    // Whatever an earlier Init left (failed, or prepared and never started) goes first.
    if (r.life.prepared) DiscardPreparedRecording(r);
    r.ReleaseRecorder();
    r.life.prepared = false;
    // A Stop that raced the end of the last recording must not leak into this one.
    r.life.stopRequested = false;
    r.life.timeline.Clear();

    if (!ApplyInitParameters(outputPath, width, height, bytesPerPixel, flag, fps, micName, speaker)) return false;
    if (!PrepareOutputAndSound(r, added)) return false;
    // "replay:" has no container to try: the null muxer takes anything and keeps nothing.
    for (const auto& target : r.out.targets)
        if (!IsReplayOnlyOutput(target->path) && !ContainerTakesStreams(r.out, *target)) return false;
    if (!OpenOutputs(r)) {
        CloseOutputsOfFailedInit(r);
        return false;
    }
    // Replays and HLS segments start only at a keyframe.
    // The one encode serves every output: the shortest interval any of them needs.
    for (const auto& target : r.out.targets) {
        const int64_t interval =
            ForcedKeyframeInterval(target->context->oformat, r.video.fps, ReplayBufferSetting().seconds > 0);
        if (interval && (!r.out.keyframeInterval || interval < r.out.keyframeInterval)) r.out.keyframeInterval = interval;
    }
    if (!StartReplayBuffer(r)) return false;
    CountPreparedRecording(r);
    r.life.prepared = true;
    return true;
}

}  // namespace

extern "C" SORVANE_API bool Init(const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel,
                                 int32_t flag, int32_t fps, const char* micName, bool speaker) {
    RecorderState& r = gRecorder;
    std::vector<std::string> added;
    {
        // Messages under the lock reach the host's callback after it (it may call Stop).
        const HostLogAfterLocks afterLock;
        std::lock_guard<std::mutex> lock(r.life.mutex);
        if (r.life.started && r.life.done) {
            Log("Init: the last recording's sound source does not answer and still holds its thread\n");
            return false;
        }
        if (r.life.started || r.life.initializing) {
            Log("Init: a recording is still running; call Stop and wait for IsDone first\n");
            return false;
        }
        r.life.BeginStatus();
        ResetMisuseNotes();
        ResetPauseNotes();
        ResetSendAudioNotes();
        ResetStatsNotes();
        r.stats.Begin();
        LogToStandardError(outputPath && IsStandardOutput(outputPath));
        if (!CheckInitArguments(outputPath, width, height, bytesPerPixel, fps, micName)) return false;
        // AddOutput's list belongs to this Init from here on, whatever its outcome.
        added = TakeAddedOutputs();
        if (!CheckAddedOutputs(outputPath, added)) return false;
        for (const std::string& path : added)
            if (IsStandardOutput(path)) LogToStandardError(true);
        r.life.initializing = true;
        r.life.stopDuringInit = false;
    }
    const bool prepared =
        PrepareRecording(r, outputPath, width, height, bytesPerPixel, flag, fps, micName, speaker, added);
    // What a failed Init opened (a microphone, the monitor, the encoders, the output)
    // does not stay recording until the next Init.
    if (!prepared) r.ReleaseRecorder();
    const HostLogAfterLocks afterLock;
    std::lock_guard<std::mutex> lock(r.life.mutex);
    r.life.initializing = false;
    if (prepared) r.life.MarkPrepared();
    if (r.life.stopDuringInit && prepared) {
        // Stop came while Init ran: it takes effect once, now, as for a prepared recording.
        DiscardPreparedRecording(r);
        r.MarkDone();
    }
    return prepared;
}
