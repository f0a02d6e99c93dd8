// The mux thread's choice of stream, on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "mux/mux_steps.h"
#include "output/encode_write.h"

using namespace sorvane;
using namespace std::chrono_literals;

namespace {

struct ChoiceCase {
    const char* name;
    int64_t videoNext;  // frames at 30 fps
    int64_t audioNext;  // samples at 44100 Hz
    bool videoFinished, audioFinished;
    bool video;  // expected
};

TEST(NextStepIsVideo, FollowsTheNextFrameSentAndKeepsTheSoundBehindThePicture) {
    AVCodecContext* videoEncoder = avcodec_alloc_context3(nullptr);
    AVCodecContext* audioEncoder = avcodec_alloc_context3(nullptr);
    ASSERT_TRUE(videoEncoder && audioEncoder);
    videoEncoder->time_base = AVRational{1, 30};
    audioEncoder->time_base = AVRational{1, 44100};
    const ChoiceCase cases[] = {
        {"start: a tie goes to the picture", 0, 0, false, false, true},
        // Frame 1 starts at 1470 samples; a block from 0 ends at 1024, before it.
        {"a whole block fits before the next frame", 1, 0, false, false, false},
        // A block from 1024 would end at 2048, past frame 1 at 1470.
        {"a block that would pass the next frame waits", 1, 1024, false, false, true},
        {"block end equal to the frame's start: picture first", 2048, 2048 * 1470 - 1024, false, false, true},
        {"video finished: sound only", 5, 0, true, false, false},
        {"audio finished: picture only", 0, 1 << 20, false, true, true},
        {"both finished: nothing is video", 5, 5, true, true, false},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutputStream video, audio;
        video.encoder = videoEncoder;
        audio.encoder = audioEncoder;
        video.nextPts = c.videoNext;
        audio.nextPts = c.audioNext;
        video.finished = c.videoFinished;
        audio.finished = c.audioFinished;
        EXPECT_EQ(NextStepIsVideo(video, audio, 1024), c.video);
    }
    avcodec_free_context(&videoEncoder);
    avcodec_free_context(&audioEncoder);
}

}  // namespace
