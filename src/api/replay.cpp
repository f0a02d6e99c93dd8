// SetReplayBuffer and SaveReplay: the last seconds of a recording kept in memory, and
// written into a file of their own on the host's request.
#include "api/replay.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "api/recording.h"
#include "core/log.h"
#include "output/output_format.h"
#include "output/split_files.h"
#include "platform/files.h"
#include "record/recorder_state.h"
#include "replay/replay_file.h"
#include "sorvane.h"

using namespace sorvane;

namespace {

// The bounds a setting must keep: an hour of picture, 16 GiB of packets.
constexpr int32_t kMaxReplaySeconds = 3600;
constexpr int32_t kMaxReplayMegabytes = 16384;

// Any thread sets it; Init reads it once.
std::mutex gSettingMutex;
ReplaySetting gSetting;

// Why a name cannot take a saved replay; empty when it can. A save runs on the
// host's thread and returns once the file is whole: it goes to a file on a disk,
// never to a peer or a reader that may hold it.
std::string RefusalFor(const std::string& path) {
    if (path.empty()) return "no path given";
    if (IsReplayOnlyOutput(path)) return "'replay:' names the buffer itself; give a file name";
    const std::string file = LocalFilePath(path);
    if (file.empty() || IsStandardOutput(path))
        return "'" + OutputNameForMessages(path) + "' is not a local file; a replay is saved into a file";
    if (IsDirectory(file)) return "'" + path + "' is a directory; give a file name inside it";
    if (KindOfFile(file) == FileKind::Other) return "'" + path + "' is not a regular file";
    return {};
}

// Whether `path` and `output` name the same local file, however spelt.
bool SameLocalFile(const std::string& path, const std::string& output) {
    const std::string file = LocalFilePath(path), recording = LocalFilePath(output);
    if (file.empty() || recording.empty()) return false;
    if (file == recording) return true;
    std::error_code error;
    return std::filesystem::equivalent(file, recording, error) && !error;
}

// Whether a save into `path` would overwrite a file the recording writes or wrote: an
// output, or a part of a split one (closed, open or still to come).
bool IsRecordingOutput(const std::string& path, const std::vector<RecordedOutput>& outputs) {
    const int part = SplitPartNumber(path);
    for (const RecordedOutput& output : outputs) {
        if (SameLocalFile(path, output.path)) return true;
        if (output.split && part > 0 && SameLocalFile(path, SplitPartName(output.path, part))) return true;
    }
    return false;
}

}  // namespace

ReplaySetting sorvane::ReplayBufferSetting() {
    std::lock_guard<std::mutex> lock(gSettingMutex);
    return gSetting;
}

bool sorvane::StartReplayBuffer(RecorderState& r) {
    const ReplaySetting setting = ReplayBufferSetting();
    if (setting.seconds <= 0) return true;
    std::vector<ReplayStream> streams;
    // Every output has the same streams; the first's stand for the encode.
    const AVFormatContext* first = r.out.First()->context;
    for (unsigned i = 0; i < first->nb_streams; ++i) {
        const AVStream* from = first->streams[i];
        const OutputStream* encoded = r.out.StreamWithIndex(static_cast<int>(i));
        ReplayStream stream;
        stream.parameters.reset(avcodec_parameters_alloc());
        if (!encoded || !encoded->encoder || !stream.parameters ||
            avcodec_parameters_copy(stream.parameters.get(), from->codecpar) < 0) {
            Log("Init: could not set up the replay buffer\n");
            return false;
        }
        stream.timeBase = encoded->encoder->time_base;
        if (const AVDictionaryEntry* title = av_dict_get(from->metadata, "title", nullptr, 0)) stream.title = title->value;
        streams.push_back(std::move(stream));
    }
    std::vector<RecordedOutput> outputs;
    for (const auto& target : r.out.targets) outputs.push_back({target->path, target->split != nullptr});
    if (!r.out.replay.Start(setting.seconds, static_cast<int64_t>(setting.maxMegabytes) << 20, std::move(streams),
                            r.out.video.streamIndex, std::move(outputs))) {
        Log("Init: could not set up the replay buffer\n");
        return false;
    }
    return true;
}

extern "C" SORVANE_API bool SetReplayBuffer(int32_t seconds, int32_t maxMegabytes) {
    if (seconds < 0 || seconds > kMaxReplaySeconds) {
        Log("SetReplayBuffer: seconds must be between 0 (off) and %d, not %d\n", kMaxReplaySeconds, seconds);
        return false;
    }
    if (seconds > 0 && (maxMegabytes < 1 || maxMegabytes > kMaxReplayMegabytes)) {
        Log("SetReplayBuffer: maxMegabytes must be between 1 and %d, not %d\n", kMaxReplayMegabytes, maxMegabytes);
        return false;
    }
    std::lock_guard<std::mutex> lock(gSettingMutex);
    gSetting = seconds > 0 ? ReplaySetting{seconds, maxMegabytes} : ReplaySetting{};
    return true;
}

extern "C" SORVANE_API bool SaveReplay(const char* path) {
    if (!path) {
        Log("SaveReplay: path is null\n");
        return false;
    }
    if (const std::string refusal = RefusalFor(path); !refusal.empty()) {
        Log("SaveReplay: %s\n", refusal.c_str());
        return false;
    }
    const AVOutputFormat* format = ChooseOutputFormat(path);
    if (!format || (format->flags & AVFMT_NOTIMESTAMPS)) {
        Log("SaveReplay: no container for H.264 video with AAC sound is known for '%s'\n", path);
        return false;
    }
    // Under the buffer's lock only for the copies of its references: the mux thread
    // goes on while the file is written.
    ReplaySnapshot snapshot;
    struct Released {
        const ReplayBuffer& buffer;
        ReplaySnapshot& snapshot;
        ~Released() { buffer.ReleaseSnapshot(snapshot); }
    } released{gRecorder.out.replay, snapshot};
    switch (gRecorder.out.replay.Snapshot(&snapshot)) {
    case ReplayBuffer::Take::Off:
        Log("SaveReplay: no recording with a replay buffer is running (SetReplayBuffer, then Init)\n");
        return false;
    case ReplayBuffer::Take::Empty:
        Log("SaveReplay: the replay buffer holds no picture yet\n");
        return false;
    case ReplayBuffer::Take::OutOfMemory:
        Log("SaveReplay: out of memory; the buffer is kept\n");
        return false;
    case ReplayBuffer::Take::Taken:
        break;
    }
    if (IsRecordingOutput(path, snapshot.recordingOutputs)) {
        Log("SaveReplay: '%s' is the recording's own output; give another name\n", path);
        return false;
    }
    std::string why;
    if (!WriteReplayFile(snapshot, path, format, &why)) {
        Log("SaveReplay: could not save '%s': %s; the buffer is kept\n", path, why.c_str());
        return false;
    }
    return true;
}
