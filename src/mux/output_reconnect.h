#pragma once
// A network output (rtmp, rtmps, srt, tcp) that fails while recording is opened
// again on the same URL: the first try at once, then after 1, 2, 4 and every 8 s,
// for at most kReconnectForUs. Meanwhile the mux thread goes on taking, encoding
// and dropping what the sources deliver, so no queue grows; the new connection
// starts with a header and a keyframe, and the timestamps carry on. It is back once
// it has taken data for kOutputBackAfterUs; one that fails or stalls before is the
// same loss going on. Mux thread only.
#include <cstdint>

#include "output/output_part.h"

namespace sorvane {

// How long a lost output is tried again before the recording ends through the
// failure path.
constexpr int64_t kReconnectForUs = 60 * 1000000LL;

class OutputReconnect {
public:
    enum class State { Up, Down, Gone };

    explicit OutputReconnect(OutputPart& out) : out_(out) {}

    // A write or encode just failed. Down when the output was a network peer's that
    // failed in its writing, while recording: "Output lost: ..." and packets are
    // dropped from here on. Gone otherwise: the failure path ends the recording.
    State Failed(bool stopping);
    // While Down: tries to open it again when the time has come (on trial). Gone
    // once the time for trying passed, or at Stop: what is lost stays lost.
    State Poll(bool stopping);
    bool Down() const { return !out_.connected; }

private:
    OutputPart& out_;
    int64_t lostAtUs_ = 0;   // av_gettime_relative at the loss
    int lostError_ = 0;      // the write error that lost the output
    int64_t nextTryUs_ = 0;
    int64_t waitUs_ = 0;     // before the try after next
};

}  // namespace sorvane
