#include "output/split_files.h"

#include <cstdio>

#include "core/log.h"
#include "output/bounded_io.h"
#include "output/output_format.h"
#include "output/output_io.h"
#include "output/output_part.h"

namespace sorvane {

std::string SplitPartName(const std::string& path, int number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%03d", number);
    const size_t slash = path.find_last_of("/\\");
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= nameStart) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

bool SplittableOutput(const std::string& path, const AVOutputFormat* format) {
    return format && !(format->flags & AVFMT_NOFILE) && IsLocalFileOutput(path) && !NeedsWriterThread(path);
}

int64_t SplitFiles::Offset(const OutputStream& stream, int64_t startPts) const {
    return av_rescale_q(startPts, videoTimeBase_, stream.encoder->time_base);
}

bool SplitFiles::CutIfDue(const OutputPart& out, OutputTarget& target, int64_t videoPts, bool* cut) {
    *cut = false;
    // One cut at a time: the part before the last one is still taking its packets.
    if (previous_) return true;
    const int64_t lengthPts = av_rescale_q(settings_.seconds, AVRational{1, 1}, videoTimeBase_);
    const bool timeUp = settings_.seconds > 0 && videoPts - startPts_ >= lengthPts;
    if (!timeUp && !sizePassed_) return true;
    const std::string name = SplitPartName(target.path, number_ + 1);
    AVFormatContext* made = nullptr;
    int error = MakeContextLike(out, target.context, nullptr, name, &made);
    const std::string current = target.file;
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
    previous_ = target.context;
    previousFile_ = current;
    previousStartPts_ = startPts_;
    target.context = made;
    startPts_ = videoPts;
    ++number_;
    sizePassed_ = false;
    inPrevious_ = inCurrent_;
    inCurrent_.assign(inPrevious_.size(), 0);
    crossed_.assign(inPrevious_.size(), 0);
    *cut = true;
    return true;
}

int SplitFiles::Route(OutputTarget& target, const OutputStream& stream, AVPacket* packet,
                      AVFormatContext** context) {
    const size_t i = static_cast<size_t>(stream.streamIndex);
    if (inCurrent_.size() <= i) inCurrent_.resize(i + 1, 0);
    int64_t offset = Offset(stream, startPts_);
    *context = target.context;
    if (previous_) {
        if (crossed_.size() <= i) crossed_.resize(i + 1, 0);
        if (inPrevious_.size() <= i) inPrevious_.resize(i + 1, 0);
        if (packet->pts != AV_NOPTS_VALUE && packet->pts < offset) {
            // Its time is before the cut: the part being finished takes it.
            offset = Offset(stream, previousStartPts_);
            *context = previous_;
            inPrevious_[i] = 1;
        } else {
            crossed_[i] = 1;
        }
    }
    if (*context == target.context) inCurrent_[i] = 1;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
    if (previous_ && *context == target.context) {
        bool allCrossed = true;
        for (size_t s = 0; s < inPrevious_.size(); ++s) allCrossed = allCrossed && (!inPrevious_[s] || crossed_[s]);
        if (allCrossed) return FinishPrevious(target);
    }
    return 0;
}

void SplitFiles::AfterWrite(const OutputTarget& target) {
    if (settings_.bytes > 0 && target.context->pb && target.context->pb->bytes_written >= settings_.bytes)
        sizePassed_ = true;
}

int SplitFiles::FinishPrevious(OutputTarget& target) {
    int trailer = 0;
    {
        WatchedOperation writing(target.watch, kOutputWriteBoundUs);
        trailer = av_write_trailer(previous_);
        target.CountClosedIo(previous_);
        const int closed = CloseOutputIo(&previous_->pb);
        if (trailer >= 0) trailer = closed;
    }
    avformat_free_context(previous_);
    previous_ = nullptr;
    target.CountBytes();
    if (trailer >= 0) Log("Split file closed: %s\n", OutputNameForMessages(previousFile_).c_str());
    return trailer;
}

int SplitFiles::Finish(OutputTarget& target) {
    int result = previous_ ? FinishPrevious(target) : 0;
    int trailer = 0;
    {
        WatchedOperation writing(target.watch, kOutputWriteBoundUs);
        trailer = av_write_trailer(target.context);
    }
    target.CountBytes();
    if (trailer >= 0) Log("Split file closed: %s\n", OutputNameForMessages(target.file).c_str());
    return result < 0 ? result : trailer;
}

void SplitFiles::Release(OutputTarget& target) {
    if (!previous_) return;
    {
        WatchedOperation closing(target.watch, kOutputWriteAfterStopBoundUs);
        target.CountClosedIo(previous_);
        CloseOutputIo(&previous_->pb);
    }
    avformat_free_context(previous_);
    previous_ = nullptr;
}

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
        out.forceKeyframe = true;
    }
    return opened;
}

}  // namespace sorvane
