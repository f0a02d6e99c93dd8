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
    const int error = out_.writeError;
    // The error stays for the failure path, which tells the host why.
    if (error == 0 || stopping || !ReconnectableOutput(out_.outputPath)) return State::Gone;
    out_.writeError = 0;
    out_.connected = false;
    if (out_.onTrialSinceUs) {
        // Opened again but never back (a peer that accepts and does not read): the
        // same loss goes on, with its time for trying and its next wait.
        out_.onTrialSinceUs = 0;
        nextTryUs_ = av_gettime_relative() + waitUs_;
        waitUs_ = std::min(waitUs_ * 2, kLongestWaitUs);
        return State::Down;
    }
    lostError_ = error;
    out_.stats->NoteOutputDown(0);
    Log("Output lost: %s (%s)\n", OutputFailureText(out_, error).c_str(),
        OutputNameForMessages(out_.outputPath).c_str());
    lostAtUs_ = nextTryUs_ = av_gettime_relative();
    waitUs_ = kFirstWaitUs;
    return State::Down;
}

OutputReconnect::State OutputReconnect::Poll(bool stopping) {
    if (out_.connected) return State::Up;
    const int64_t now = av_gettime_relative();
    if (stopping || now - lostAtUs_ >= kReconnectForUs) {
        Log("Output gone: no connection to %s for %lld s; the recording ends\n",
            OutputNameForMessages(out_.outputPath).c_str(), static_cast<long long>((now - lostAtUs_) / 1000000));
        // What lost it is what ended the recording.
        out_.writeError = lostError_;
        out_.stats->NoteOutputGone(0);
        return State::Gone;
    }
    if (now < nextTryUs_) return State::Down;
    int error = 0;
    if (!ReopenOutput(out_, &error)) {
        nextTryUs_ = av_gettime_relative() + waitUs_;
        waitUs_ = std::min(waitUs_ * 2, kLongestWaitUs);
        return State::Down;
    }
    // The encoders stay: what x264 still holds is dropped up to the keyframe.
    av_opt_set_int(out_.video.encoder->priv_data, "forced-idr", 1, AV_OPT_SEARCH_CHILDREN);
    out_.connected = true;
    out_.stats->NoteOutputReopened(0);
    out_.forceKeyframe = true;
    out_.awaitKeyframe = true;
    // "Output back" once it takes data (WriteEncodedPacket).
    out_.onTrialSinceUs = av_gettime_relative();
    return State::Up;
}

}  // namespace sorvane
