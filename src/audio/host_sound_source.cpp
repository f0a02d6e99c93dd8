#include "audio/host_sound_source.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/timeline.h"

namespace sorvane {
namespace {

// How long a read waits for a push: it bounds how late Stop is seen, and a host that
// pushes once per frame wakes it earlier.
constexpr int kPushWaitMs = 20;
// While a block is being handed over as its time passes: the size of its steps.
constexpr int kReleaseWaitMs = 5;

int64_t DurationUs(const HostSoundBlock& block) {
    return static_cast<int64_t>(block.Frames()) * 1000000 / block.rate;
}

// Sets one side of the resampler on the existing context: swr_alloc_set_opts2 frees
// the context when it fails, and the bus input holds its pointer.
bool SetSide(SwrContext* swr, const char* prefix, int channels, AVSampleFormat format, int rate) {
    AVChannelLayout layout{};
    // Two channels are stereo; more get FFmpeg's usual layout for that count, so that
    // they are downmixed by its standard matrix rather than misread.
    av_channel_layout_default(&layout, channels);
    const std::string p(prefix);
    const bool ok = av_opt_set_chlayout(swr, (p + "chlayout").c_str(), &layout, 0) >= 0 &&
                    av_opt_set_sample_fmt(swr, (p + "sample_fmt").c_str(), format, 0) >= 0 &&
                    av_opt_set_int(swr, (p + "sample_rate").c_str(), rate, 0) >= 0;
    av_channel_layout_uninit(&layout);
    return ok;
}

// Room for what converting `frames` at `rate` can give, with what the resampler holds
// and the drift correction's few percent.
int OutputBound(SwrContext* swr, int64_t frames, int rate, int busRate) {
    const int64_t in = swr_get_delay(swr, rate) + frames;
    return static_cast<int>(av_rescale_rnd(in, busRate, rate, AV_ROUND_UP) * 103 / 100 + 32);
}

}  // namespace

HostSoundInbox& HostSound() {
    static HostSoundInbox* inbox = new HostSoundInbox;  // lives as long as the library
    return *inbox;
}

HostSoundInbox::Pushed HostSoundInbox::Push(HostSoundBlock&& block, bool* droppedOldest) {
    *droppedOldest = false;
    HostSoundBlock gone;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!taking_) {
            declared_ = true;
            return Pushed::NotTaken;
        }
        pendingUs_ += DurationUs(block);
        blocks_.push_back(std::move(block));
        bool dropped = false;
        while (pendingUs_ > kHostMaxPendingUs && blocks_.size() > 1) {
            pendingUs_ -= DurationUs(blocks_.front());
            gone = std::move(blocks_.front());
            blocks_.pop_front();
            dropped = true;
        }
        if (dropped && !saidDropped_) *droppedOldest = saidDropped_ = true;
    }
    arrived_.Set();
    return Pushed::Taken;
}

void HostSoundInbox::Declare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taking_) declared_ = true;
}

bool HostSoundInbox::Declared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return declared_;
}

void HostSoundInbox::Attach() {
    std::lock_guard<std::mutex> lock(mutex_);
    taking_ = true;
    blocks_.clear();
    pendingUs_ = 0;
    saidDropped_ = false;
}

void HostSoundInbox::Detach() {
    std::deque<HostSoundBlock> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    taking_ = false;
    gone.swap(blocks_);
    pendingUs_ = 0;
}

void HostSoundInbox::EndDeclaration() {
    std::lock_guard<std::mutex> lock(mutex_);
    declared_ = false;
}

void HostSoundInbox::Take(std::deque<HostSoundBlock>* into, int waitMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.empty()) arrived_.Reset();
        else waitMs = 0;
    }
    // A push between the look and the wait sets the event: the wait ends at once.
    if (waitMs > 0) arrived_.WaitFor(std::chrono::milliseconds(waitMs));
    std::lock_guard<std::mutex> lock(mutex_);
    for (HostSoundBlock& block : blocks_) into->push_back(std::move(block));
    blocks_.clear();
    pendingUs_ = 0;
}

HostSoundSource::HostSoundSource(const BusFormat& bus, HostSoundInbox& inbox) : bus_(bus), inbox_(inbox) {}

HostSoundSource::~HostSoundSource() {
    inbox_.Detach();
    swr_free(&resampler_);
}

const char* HostSoundSource::StopMessage() const {
    return "HostSound Record Thread" SV_COLON "Stop record host sound.\n";
}

bool HostSoundSource::Open() {
    resampler_ = swr_alloc();
    // Until the first push it converts from the bus's own rate in stereo.
    int produced = 0;
    if (!resampler_ || !SetSide(resampler_, "out_", bus_.channels, bus_.format, bus_.rate) ||
        !Reconfigure(2, bus_.rate, &produced)) {
        Log("Host sound: audio option setting failed!\n");
        return false;
    }
    inbox_.Attach();
    return true;
}

bool HostSoundSource::BeginCapture() {
    inbox_.EndDeclaration();
    if (!output_.Allocate(bus_.channels, bus_.rate / 10, bus_.format, 1)) {
        Log("HostSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
        return false;
    }
    return true;
}

bool HostSoundSource::EnsureCapacity(int samples, int produced) {
    if (samples <= output_.capacity) return true;
    // Keeps the `produced` samples already converted.
    SampleBlock grown;
    if (!grown.Allocate(bus_.channels, samples, bus_.format, 1)) return false;
    if (produced > 0) av_samples_copy(grown.planes, output_.planes, 0, 0, produced, bus_.channels, bus_.format);
    std::swap(grown.planes, output_.planes);
    std::swap(grown.capacity, output_.capacity);
    return true;
}

bool HostSoundSource::Reconfigure(int channels, int rate, int* produced) {
    if (inRate_ > 0) {
        // What the old format left in the filter belongs before the new format's sound.
        if (!EnsureCapacity(*produced + OutputBound(resampler_, 0, inRate_, bus_.rate), *produced)) return false;
        uint8_t* at[AV_NUM_DATA_POINTERS] = {};
        const bool planar = av_sample_fmt_is_planar(bus_.format);
        const int step = av_get_bytes_per_sample(bus_.format) * (planar ? 1 : bus_.channels);
        for (int c = 0; c < (planar ? bus_.channels : 1); ++c) at[c] = output_.planes[c] + *produced * step;
        const int flushed = swr_convert(resampler_, at, output_.capacity - *produced, nullptr, 0);
        if (flushed > 0) *produced += flushed;
    }
    if (!SetSide(resampler_, "in_", channels, AV_SAMPLE_FMT_FLT, rate) || swr_init(resampler_) < 0) {
        Log("Host sound: swr_init failed for %d channels at %d Hz!\n", channels, rate);
        return false;
    }
    inChannels_ = channels;
    inRate_ = rate;
    return true;
}

SoundSource::Got HostSoundSource::Read(const Timeline& timeline, uint8_t*** planes, int* samples, std::string*) {
    // A block still being released wakes the read soon; one released in full waits for
    // the next push.
    inbox_.Take(&pending_, pending_.size() > 1 ? 0 : pending_.empty() ? kPushWaitMs : kReleaseWaitMs);
    // What came well before the first image is not part of the recording.
    const int64_t startUs = timeline.OriginUs() - kHostBeforeStartUs;
    while (!pending_.empty() && pending_.front().arrivedUs < startUs) {
        pending_.pop_front();
        released_ = 0;
    }
    if (pending_.empty()) return Got::Nothing;

    // The host sends the sound from now on; the bus input places a delivery as sound
    // that ends now. So each block is handed over as its time passes, from its
    // arrival on; the next block's arrival hands over the rest at once (a host whose
    // clock runs fast sends more than real time: the drift correction takes that up).
    // One delivery holds the leading blocks of one format; a change of format is the
    // next delivery, through the resampler set up anew.
    const int64_t nowUs = NowUs();
    const int channels = pending_.front().channels;
    const int rate = pending_.front().rate;
    size_t whole = 0;  // blocks handed over in full
    int64_t frames = 0;
    int lastFrames = 0;  // of the block after them, handed over in part
    while (whole < pending_.size() && pending_[whole].channels == channels && pending_[whole].rate == rate) {
        const HostSoundBlock& block = pending_[whole];
        const int from = whole == 0 ? released_ : 0;
        if (whole + 1 == pending_.size()) {
            const int64_t due = (nowUs - block.arrivedUs) * rate / 1000000;
            lastFrames = static_cast<int>(std::clamp<int64_t>(due - from, 0, block.Frames() - from));
            if (from + lastFrames < block.Frames()) break;
            lastFrames = 0;
        }
        frames += block.Frames() - from;
        ++whole;
    }
    frames += lastFrames;
    if (frames == 0) return Got::Nothing;

    int produced = 0;
    if ((channels != inChannels_ || rate != inRate_) && !Reconfigure(channels, rate, &produced)) return Got::Broken;
    if (!EnsureCapacity(produced + OutputBound(resampler_, frames, rate, bus_.rate), produced)) {
        Log("HostSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
        return Got::Broken;
    }
    const bool planar = av_sample_fmt_is_planar(bus_.format);
    const int step = av_get_bytes_per_sample(bus_.format) * (planar ? 1 : bus_.channels);
    const auto convert = [&](const HostSoundBlock& block, int from, int count) {
        uint8_t* at[AV_NUM_DATA_POINTERS] = {};
        for (int c = 0; c < (planar ? bus_.channels : 1); ++c) at[c] = output_.planes[c] + produced * step;
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(block.samples.data() + static_cast<size_t>(from) *
                                                                                            block.channels)};
        const int got = swr_convert(resampler_, at, output_.capacity - produced, in, count);
        if (got < 0) return false;
        produced += got;
        return true;
    };
    bool ok = true;
    for (size_t i = 0; ok && i < whole; ++i) {
        const int from = i == 0 ? released_ : 0;
        ok = convert(pending_[i], from, pending_[i].Frames() - from);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (whole > 0) released_ = 0;
    if (ok && lastFrames > 0) {
        ok = convert(pending_.front(), released_, lastFrames);
        released_ += lastFrames;
    }
    if (!ok) {
        Log("HostSound Record Thread" SV_COLON "swr_convert error!\n");
        return Got::Broken;
    }
    *planes = output_.planes;
    *samples = produced;
    return produced > 0 ? Got::Sound : Got::Nothing;
}

}  // namespace sorvane
