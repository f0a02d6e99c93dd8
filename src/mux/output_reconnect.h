#pragma once
// A network output (rtmp, rtmps, srt, tcp) that fails while recording is opened
// again on the same URL: the first try at once, then after 1, 2, 4 and every 8 s,
// for at most kReconnectForUs. Meanwhile the mux thread goes on taking, encoding
// and dropping what the sources deliver, so no queue grows; the new connection
// starts with a header and a keyframe, and the timestamps carry on. It is back once
// it has taken data for kOutputBackAfterUs; one that fails or stalls before is the
// same loss going on. Each output has its own; the others go on meanwhile. Mux
// thread only.
#include <cstdint>

#include "output/output_part.h"

namespace sorvane {

// How long a lost output is tried again before it is given up (the recording ends
// through the failure path when no other output is left).
constexpr int64_t kReconnectForUs = 60 * 1000000LL;

class OutputReconnect {
public:
    enum class State { Up, Down, Gone };

    OutputReconnect(OutputPart& out, OutputTarget& target) : out_(out), target_(target) {}

    // A write of this output just failed (target.writeError). Down when the output
    // was a network peer's, while recording: "Output lost: ..." and packets are
    // dropped from here on. Gone otherwise: the output is given up.
    State Failed(bool stopping);
    // While Down: tries to open it again when the time has come (on trial). Gone
    // once the time for trying passed, or at Stop: what is lost stays lost; the
    // writeError then holds what lost it.
    State Poll(bool stopping);
    bool Down() const { return !target_.connected && !target_.ended; }
    OutputTarget& Target() const { return target_; }

private:
    OutputPart& out_;
    OutputTarget& target_;
    int64_t lostAtUs_ = 0;   // av_gettime_relative at the loss
    int lostError_ = 0;      // the write error that lost the output
    int64_t nextTryUs_ = 0;
    int64_t waitUs_ = 0;     // before the try after next
};

}  // namespace sorvane
