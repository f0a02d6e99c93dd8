#include "mux/output_reconnect.h"

#include <algorithm>
#include <string>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/output_format.h"
#include "output/output_io.h"

namespace sorvane {
namespace {

constexpr int64_t kFirstWaitUs = 1000000;
constexpr int64_t kLongestWaitUs = 8000000;

}  // namespace

OutputReconnect::State OutputReconnect::Failed(bool stopping) {
    const int error = target_.writeError;
    // The error stays for the failure path, which tells the host why.
    if (error == 0 || stopping || !ReconnectableOutput(target_.path)) return State::Gone;
    target_.writeError = 0;
    target_.connected = false;
    if (target_.onTrialSinceUs) {
        // Opened again but never back (a peer that accepts and does not read): the
        // same loss goes on, with its time for trying and its next wait.
        target_.onTrialSinceUs = 0;
        nextTryUs_ = av_gettime_relative() + waitUs_;
        waitUs_ = std::min(waitUs_ * 2, kLongestWaitUs);
        return State::Down;
    }
    lostError_ = error;
    out_.stats->NoteOutputDown(target_.index);
    Log("Output lost: %s (%s)\n", OutputFailureText(target_, error).c_str(),
        OutputNameForMessages(target_.path).c_str());
    lostAtUs_ = nextTryUs_ = av_gettime_relative();
    waitUs_ = kFirstWaitUs;
    return State::Down;
}

OutputReconnect::State OutputReconnect::Poll(bool stopping) {
    if (target_.connected) return State::Up;
    const int64_t now = av_gettime_relative();
    if (stopping || now - lostAtUs_ >= kReconnectForUs) {
        // With other outputs left the recording goes on without this one.
        int left = 0;
        for (const auto& other : out_.targets) left += other.get() != &target_ && !other->ended;
        Log("Output gone: no connection to %s for %lld s; %s\n", OutputNameForMessages(target_.path).c_str(),
            static_cast<long long>((now - lostAtUs_) / 1000000),
            left ? "the other outputs go on" : "the recording ends");
        // What lost it is what ended it.
        target_.writeError = lostError_;
        out_.stats->NoteOutputGone(target_.index);
        return State::Gone;
    }
    if (now < nextTryUs_) return State::Down;
    int error = 0;
    if (!ReopenOutput(out_, target_, &error)) {
        nextTryUs_ = av_gettime_relative() + waitUs_;
        waitUs_ = std::min(waitUs_ * 2, kLongestWaitUs);
        return State::Down;
    }
    // The encoders stay: what x264 still holds is dropped up to the keyframe.
    av_opt_set_int(out_.video.encoder->priv_data, "forced-idr", 1, AV_OPT_SEARCH_CHILDREN);
    target_.connected = true;
    out_.stats->NoteOutputReopened(target_.index);
    out_.forceKeyframe = true;
    target_.awaitKeyframe = true;
    // "Output back" once it takes data (WritePacketTo).
    target_.onTrialSinceUs = av_gettime_relative();
    return State::Up;
}

}  // namespace sorvane
