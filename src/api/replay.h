#pragma once
#include <cstdint>

// The replay buffer's side of Init. Host thread, during Init.
namespace sorvane {

struct RecorderState;

// SetReplayBuffer's setting for the next Init: on when seconds > 0.
struct ReplaySetting {
    int32_t seconds = 0;
    int32_t maxMegabytes = 0;
};
ReplaySetting ReplayBufferSetting();

// With the setting on, starts the output's replay buffer on the opened encoders'
// streams; nothing otherwise. False after a message.
bool StartReplayBuffer(RecorderState& r);

}  // namespace sorvane
