#include "replay/replay_buffer.h"

#include "core/log.h"

namespace sorvane {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// The index of the second keyframe of a picture queue that starts with one; 0 for none.
template <class Queue>
size_t SecondKeyframe(const Queue& video) {
    for (size_t i = 1; i < video.size(); ++i)
        if (video[i].packet->flags & AV_PKT_FLAG_KEY) return i;
    return 0;
}

int64_t PacketEnd(const AVPacket* packet) { return packet->pts + (packet->duration > 0 ? packet->duration : 1); }

}  // namespace

bool ReplayBuffer::Start(int32_t seconds, int64_t maxBytes, std::vector<ReplayStream> streams, int videoStream,
                         std::vector<RecordedOutput> recordingOutputs) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
    bytes_ = 0;
    toldShort_ = false;
    if (videoStream < 0 || videoStream >= static_cast<int>(streams.size())) return false;
    seconds_ = seconds;
    maxBytes_ = maxBytes;
    videoStream_ = videoStream;
    streams_ = std::move(streams);
    recordingOutputs_ = std::move(recordingOutputs);
    kept_.resize(streams_.size());
    on_ = true;
    return true;
}

void ReplayBuffer::Keep(int streamIndex, const AVPacket* packet) {
    double heldSeconds = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!on_ || streamIndex < 0 || streamIndex >= static_cast<int>(kept_.size())) return;
        std::deque<Kept>& queue = kept_[streamIndex];
        // The picture starts at a keyframe: until one comes, what depends on an earlier
        // picture is of no use to a save.
        if (streamIndex == videoStream_ && queue.empty() && !(packet->flags & AV_PKT_FLAG_KEY)) return;
        PacketPtr copy(av_packet_clone(packet));
        if (!copy) return;  // out of memory: this packet is not kept, the recording goes on
        const int64_t bytes = (copy->buf ? copy->buf->size : copy->size) + static_cast<int64_t>(sizeof(AVPacket));
        const int64_t timeUs = av_rescale_q(copy->pts, streams_[streamIndex].timeBase, kMicroseconds);
        queue.push_back(Kept{std::move(copy), timeUs, bytes});
        bytes_ += bytes;
        const bool wasShort = toldShort_;
        TrimLocked();
        if (toldShort_ && !wasShort) {
            const std::deque<Kept>& video = kept_[videoStream_];
            heldSeconds = video.empty() ? 0 : (VideoEndUsLocked() - video.front().timeUs) / 1e6;
        }
    }
    // The host hears of it outside the lock: its callback may call SaveReplay.
    if (heldSeconds >= 0)
        Log("Replay buffer: %lld MB hold only %.1f s of the %d s asked for; older pictures are dropped\n",
            static_cast<long long>(maxBytes_ >> 20), heldSeconds, seconds_);
}

int64_t ReplayBuffer::VideoEndUsLocked() const {
    const std::deque<Kept>& video = kept_[videoStream_];
    return av_rescale_q(PacketEnd(video.back().packet.get()), streams_[videoStream_].timeBase, kMicroseconds);
}

void ReplayBuffer::DropFrontLocked(std::deque<Kept>& queue) {
    bytes_ -= queue.front().bytes;
    queue.pop_front();
}

void ReplayBuffer::TrimLocked() {
    std::deque<Kept>& video = kept_[videoStream_];
    const int64_t keepFromUs = video.empty() ? INT64_MIN : VideoEndUsLocked() - seconds_ * 1000000LL;
    // The seconds: the oldest key interval goes once the next one alone covers them.
    for (size_t next; !video.empty() && (next = SecondKeyframe(video)) && video[next].timeUs <= keepFromUs;)
        while (next--) DropFrontLocked(video);
    // The bytes: whole key intervals from the front, all of the picture when one
    // interval is more than the bound (it starts again at the next keyframe).
    while (bytes_ > maxBytes_ && !video.empty()) {
        size_t next = SecondKeyframe(video);
        if (!next) next = video.size();
        if (next == video.size() || video[next].timeUs > keepFromUs) toldShort_ = true;
        while (next--) DropFrontLocked(video);
    }
    // The sound: from the picture's first keyframe on; with no picture kept, the last
    // seconds of it, within the bytes left.
    for (size_t s = 0; s < kept_.size(); ++s) {
        if (static_cast<int>(s) == videoStream_) continue;
        std::deque<Kept>& sound = kept_[s];
        const int64_t fromUs = !video.empty()  ? video.front().timeUs
                               : sound.empty() ? 0
                                               : sound.back().timeUs - seconds_ * 1000000LL;
        while (!sound.empty() && (sound.front().timeUs < fromUs || (video.empty() && bytes_ > maxBytes_)))
            DropFrontLocked(sound);
    }
}

ReplayBuffer::Take ReplayBuffer::Snapshot(ReplaySnapshot* snapshot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_) return Take::Off;
    if (kept_[videoStream_].empty()) return Take::Empty;
    snapshot->streams.clear();
    snapshot->packets.clear();
    for (const ReplayStream& s : streams_) {
        ReplayStream copy;
        copy.parameters.reset(avcodec_parameters_alloc());
        if (!copy.parameters || avcodec_parameters_copy(copy.parameters.get(), s.parameters.get()) < 0)
            return Take::OutOfMemory;
        copy.timeBase = s.timeBase;
        copy.title = s.title;
        snapshot->streams.push_back(std::move(copy));
    }
    for (const std::deque<Kept>& queue : kept_) {
        std::vector<PacketPtr>& packets = snapshot->packets.emplace_back();
        packets.reserve(queue.size());
        for (const Kept& k : queue) {
            PacketPtr ref(av_packet_clone(k.packet.get()));
            if (!ref) return Take::OutOfMemory;
            packets.push_back(std::move(ref));
        }
    }
    snapshot->videoStream = videoStream_;
    snapshot->seconds = seconds_;
    snapshot->recordingOutputs = recordingOutputs_;
    return Take::Taken;
}

void ReplayBuffer::ReleaseSnapshot(ReplaySnapshot& snapshot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.packets.clear();
}

int64_t ReplayBuffer::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void ReplayBuffer::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    on_ = false;
    kept_.clear();
    streams_.clear();
    bytes_ = 0;
    videoStream_ = -1;
}

int64_t ReplayStartPts(const ReplaySnapshot& snapshot) {
    if (snapshot.videoStream < 0) return -1;
    const std::vector<PacketPtr>& video = snapshot.packets[snapshot.videoStream];
    if (video.empty()) return -1;
    const AVRational base = snapshot.streams[snapshot.videoStream].timeBase;
    const int64_t from = PacketEnd(video.back().get()) - av_rescale_q(snapshot.seconds, AVRational{1, 1}, base);
    int64_t start = video.front()->pts;
    for (const PacketPtr& p : video) {
        if (p->pts > from) break;
        if (p->flags & AV_PKT_FLAG_KEY) start = p->pts;
    }
    return start;
}

}  // namespace sorvane
