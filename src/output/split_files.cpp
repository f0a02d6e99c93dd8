/*
 * Splits one output into consecutive part files and directs each packet by its time. Before a
 * video frame is sent, PrepareSplitCuts asks CutIfDue, which moves the current context to older_
 * and puts a new one in target.context. Route then picks the part for each packet, shifts its
 * timestamps and finishes the older parts that the streams have passed. AfterWrite sets the size
 * flag that the next CutIfDue reads. At the end Finish writes the remaining trailers, while
 * Release drops older parts without them and leaves target.context to the target.
 */
#include "output/split_files.h"

#include <cctype>
#include <cstdio>

#include "core/log.h"
#include "output/bounded_io.h"
#include "output/output_format.h"
#include "output/output_io.h"
#include "output/output_part.h"

namespace sorvane {

namespace {

// Where the name's stem ends in `path` (its extension's dot, else the end), and where
// the name starts.
size_t StemEnd(const std::string& path, size_t* nameStart) {
    const size_t slash = path.find_last_of("/\\");
    *nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A dot in a directory lies before the name and is no extension either: "clips.d/take" has its
    // stem end at the end of the string.
    const size_t dot = path.rfind('.');
    // A leading dot names a hidden file, not an extension.
    return dot == std::string::npos || dot <= *nameStart ? path.size() : dot;
}

}  // namespace

std::string SplitPartName(const std::string& path, int number) {
    char suffix[16];
    // Three digits are a minimum: part 7 gives "-007", part 1000 gives "-1000". The buffer holds
    // any int.
    std::snprintf(suffix, sizeof suffix, "-%03d", number);
    size_t nameStart = 0;
    const size_t end = StemEnd(path, &nameStart);
    return path.substr(0, end) + suffix + path.substr(end);
}

int SplitPartNumber(const std::string& path) {
    size_t nameStart = 0;
    const size_t end = StemEnd(path, &nameStart);
    size_t digits = end;
    while (digits > nameStart && std::isdigit(static_cast<unsigned char>(path[digits - 1]))) --digits;
    // Nine digits at most keep the value within int, so stoi cannot overflow. "take-12" has too
    // few digits and gives 0.
    if (end - digits < 3 || end - digits > 9 || digits == nameStart || path[digits - 1] != '-') return 0;
    return std::stoi(path.substr(digits, end - digits));
}

bool SplittableOutput(const std::string& path, const AVOutputFormat* format) {
    return format && !(format->flags & AVFMT_NOFILE) && IsLocalFileOutput(path) && !NeedsWriterThread(path);
}

// Brings a part's start from the video's time base to the stream's: 1800 at 1/30 is 2880000 at
// 1/48000.
int64_t SplitFiles::Offset(const OutputStream& stream, int64_t startPts) const {
    return av_rescale_q(startPts, videoTimeBase_, stream.encoder->time_base);
}

bool SplitFiles::CutIfDue(const OutputPart& out, OutputTarget& target, int64_t videoPts, bool* cut) {
    *cut = false;
    // With 60 seconds and a time base of 1/30 the part is due 1800 ticks after startPts_.
    const int64_t lengthPts = av_rescale_q(settings_.seconds, AVRational{1, 1}, videoTimeBase_);
    const bool timeUp = settings_.seconds > 0 && videoPts - startPts_ >= lengthPts;
    if (!timeUp && !sizePassed_) return true;
    const std::string name = SplitPartName(target.path, number_ + 1);
    AVFormatContext* made = nullptr;
    int error = MakeContextLike(out, target.context, nullptr, name, &made);
    const std::string current = target.file;
    // The target carries the new name while the part opens. On failure the old name comes back,
    // and context, number_ and startPts_ are still untouched.
    target.file = name;
    if (error >= 0) error = OpenAndWriteHeader(target, made);
    if (error < 0) {
        avformat_free_context(made);
        target.file = current;
        target.writeError = error;
        Log("Split: could not start %s (%s)\n", OutputNameForMessages(name).c_str(),
            OutputFailureText(target, error).c_str());
        return false;
    }
    // The old context and start must be stored before the lines below overwrite them; from here
    // older_ owns that context.
    older_.push_back(OpenPart{target.context, current, startPts_});
    target.context = made;
    startPts_ = videoPts;
    ++number_;
    sizePassed_ = false;
    *cut = true;
    return true;
}

int SplitFiles::Route(OutputTarget& target, const OutputStream& stream, AVPacket* packet,
                      AVFormatContext** context) {
    const size_t i = static_cast<size_t>(stream.streamIndex);
    if (lastPts_.size() <= i) {
        lastPts_.resize(i + 1, AV_NOPTS_VALUE);
        timeBase_.resize(i + 1, AVRational{0, 1});
    }
    // Kept because FinishPassedParts compares every stream's last pts without having the streams
    // at hand.
    timeBase_[i] = stream.encoder->time_base;
    // The newest part whose start the packet's time has reached; the oldest open one
    // for a time before every start (the sound's priming in the first part).
    int64_t start = startPts_;
    *context = target.context;
    if (packet->pts != AV_NOPTS_VALUE) {
        lastPts_[i] = packet->pts;
        // Walks back from the newest part. With parts starting at 0 and 2880000 in the stream's
        // units, pts 2879000 goes to the older one, and 2881000 stays in the newest and becomes
        // 1000. The part chosen cannot be finished by this same call, as this stream's last pts is
        // still before its end.
        for (size_t p = older_.size(); p > 0 && packet->pts < Offset(stream, start); --p) {
            start = older_[p - 1].startPts;
            *context = older_[p - 1].context;
        }
    }
    const int64_t offset = Offset(stream, start);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
    return FinishPassedParts(target);
}

int SplitFiles::FinishPassedParts(OutputTarget& target) {
    while (!older_.empty()) {
        // The oldest part ends where the next one starts.
        const int64_t end = older_.size() > 1 ? older_[1].startPts : startPts_;
        // Until the video has given a packet no part may close.
        bool passed = static_cast<size_t>(videoStream_) < lastPts_.size();
        for (size_t s = 0; s < lastPts_.size() && passed; ++s) {
            if (lastPts_[s] == AV_NOPTS_VALUE) {
                // A stream without any pts so far does not hold a part open, unless it is the
                // video.
                passed = static_cast<int>(s) != videoStream_;
                continue;
            }
            passed = lastPts_[s] >= av_rescale_q(end, videoTimeBase_, timeBase_[s]);
        }
        if (!passed) return 0;
        if (const int finished = FinishOldest(target); finished < 0) return finished;
    }
    return 0;
}

// The flag only marks the part as full; the cut waits for the next video frame.
void SplitFiles::AfterWrite(const OutputTarget& target) {
    if (settings_.bytes > 0 && target.context->pb && target.context->pb->bytes_written >= settings_.bytes)
        sizePassed_ = true;
}

int SplitFiles::FinishOldest(OutputTarget& target) {
    OpenPart part = older_.front();
    // Removed from the list first, so that even after a failed trailer no other method meets the
    // freed context, and CountBytes below does not count its bytes twice.
    older_.erase(older_.begin());
    int trailer = 0;
    {
        WatchedOperation writing(target.watch, kOutputWriteBoundUs);
        trailer = av_write_trailer(part.context);
        // The count is read from pb, so it must be taken before the close.
        target.CountClosedIo(part.context);
        const int closed = CloseOutputIo(&part.context->pb);
        if (trailer >= 0) trailer = closed;
    }
    avformat_free_context(part.context);
    target.CountBytes();
    if (trailer >= 0) Log("Split file closed: %s\n", OutputNameForMessages(part.file).c_str());
    return trailer;
}

int SplitFiles::Finish(OutputTarget& target) {
    int result = 0;
    while (!older_.empty()) {
        const int finished = FinishOldest(target);
        // The first error is kept, but the remaining parts still get their trailers.
        if (result >= 0) result = finished;
    }
    int trailer = 0;
    {
        WatchedOperation writing(target.watch, kOutputWriteBoundUs);
        // The newest part's I/O stays open here; OutputTarget::Release closes it and frees the
        // context.
        trailer = av_write_trailer(target.context);
    }
    target.CountBytes();
    if (trailer >= 0) Log("Split file closed: %s\n", OutputNameForMessages(target.file).c_str());
    return result < 0 ? result : trailer;
}

std::vector<AVFormatContext*> SplitFiles::OlderParts() const {
    std::vector<AVFormatContext*> parts;
    for (const OpenPart& part : older_) parts.push_back(part.context);
    return parts;
}

int64_t SplitFiles::OlderBytes() const {
    int64_t bytes = 0;
    for (const OpenPart& part : older_)
        if (part.context->pb) bytes += part.context->pb->bytes_written;
    return bytes;
}

void SplitFiles::Release(OutputTarget& target) {
    for (OpenPart& part : older_) {
        {
            WatchedOperation closing(target.watch, kOutputWriteAfterStopBoundUs);
            target.CountClosedIo(part.context);
            CloseOutputIo(&part.context->pb);
        }
        avformat_free_context(part.context);
    }
    older_.clear();
}

// A failed cut does not stop the loop, so the other outputs still get theirs.
bool PrepareSplitCuts(OutputPart& out, int64_t videoPts) {
    bool opened = true;
    for (auto& target : out.targets) {
        if (!target->split || !target->Takes()) continue;
        bool cut = false;
        if (!target->split->CutIfDue(out, *target, videoPts, &cut)) {
            opened = false;
            continue;
        }
        if (!cut) continue;
        // An IDR picture: nothing after it refers to the part before.
        av_opt_set_int(out.video.encoder->priv_data, "forced-idr", 1, AV_OPT_SEARCH_CHILDREN);
        // The encoder is shared, so one output's cut puts a keyframe into all of them.
        out.forceKeyframe = true;
    }
    return opened;
}

}  // namespace sorvane
