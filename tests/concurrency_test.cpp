// Exports called from several host threads at once while images are pushed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

// Calls the exports from several threads at once and checks that the recorder neither hangs nor
// spoils the recording that follows. One test runs Stop, IsDone and the callback setter against a
// steady flow of images. The other two race a single Stop against the first SendImg or against
// Init, delaying it a little more each round so that it lands at different points. In those two
// the main thread joins both racers and then calls Stop once more, since the racing Stop may have
// come too early to end anything.
std::atomic<int> gCallsA{0}, gCallsB{0};
void CallbackA(int32_t, int64_t) { ++gCallsA; }
void CallbackB(int32_t, int64_t) { ++gCallsB; }

}  // namespace

// The pusher, swapper and poller keep running until WaitUntilDone returns, so images, callback
// changes and polls also arrive while the file is being finished, not just while it records.
TEST(Concurrency, StopAndCallbackHammeredWhileImagesArePushed) {
    const std::string path = TestFile("hammer.mkv");
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, 30, "", false));

    std::atomic<bool> quit{false};
    std::thread pusher([&] {
        while (!quit) {
            SendImg(image.data());
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread swapper([&] {
        const TimeStampCallback choices[] = {CallbackA, CallbackB, nullptr};
        for (int i = 0; !quit; ++i) {
            // Cycles A, B, null, A and so on, so the setter both replaces a live callback and
            // removes one.
            SetTimeStampCallback(choices[i % 3]);
            std::this_thread::yield();
        }
    });
    std::thread poller([&] {
        while (!quit) {
            (void)IsDone();
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(1s);
    // Several host threads stop at once, and keep stopping while it finishes.
    std::vector<std::thread> stoppers;
    for (int t = 0; t < 4; ++t)
        stoppers.emplace_back([] {
            // Each thread gives up after 200 rounds of about 1 ms or as soon as the recording is
            // done, so the joins below cannot hang on a recorder that never finishes;
            // WaitUntilDone decides that.
            for (int i = 0; i < 200 && !IsDone(); ++i) {
                Stop();
                std::this_thread::sleep_for(1ms);
            }
        });
    for (auto& s : stoppers) s.join();
    const bool done = WaitUntilDone();
    quit = true;
    pusher.join();
    swapper.join();
    poller.join();
    // Must follow the swapper's join, or the swapper could install a callback again and leave it
    // set for later tests.
    SetTimeStampCallback(nullptr);
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;

    // Only the sum is checked, because timing decides which of the two callbacks is installed when
    // a frame is delivered.
    EXPECT_GT(gCallsA + gCallsB, 0);
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    // About 30 frames; an instrumented build on a small machine makes fewer.
    EXPECT_GE(video->packets, SORVANE_SANITIZED ? 5 : 25);
    // Every packet in the file has to decode to a picture. The limit of 1000 is far above the
    // roughly 30 frames expected, so it does not cut the count.
    EXPECT_EQ(static_cast<int64_t>(DecodeVideo(path, 1000).size()), video->packets);

    // And the recorder takes the next recording.
    Recording next;
    next.path = TestFile("next.mkv");
    next.seconds = 0.3;
    EXPECT_TRUE(RecordFor(next).done);
}

TEST(Concurrency, StopRacingTheFirstImageNeverWedges) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string path = TestFile("race" + std::to_string(round) + ".mkv");
        StdoutCapture capture;
        ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, 30, "", false));
        std::thread host([&] { SendImg(image.data()); });
        std::thread stopper([&] {
            // Round 0 stops at once and round 9 after 2700 microseconds, so Stop can meet a
            // recording with no image yet or one that has just begun.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
            Stop();
        });
        host.join();
        stopper.join();
        // Whichever came first, one more Stop ends it.
        Stop();
        const bool done = WaitUntilDone();
        const std::string log = capture.Finish();
        ASSERT_TRUE(done) << log;
    }
}

// A Stop from another thread while Init runs takes effect once: the prepared recording
// ends (IsDone) and nothing is released twice; the next recording is whole.
TEST(Concurrency, StopDuringInitEndsThePreparedRecordingOnce) {
    const std::string path = TestFile("stop-during-init.mkv");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Holds both threads at the gate, so the stopper's delay, 0 to 9500 microseconds, is
        // measured from about the moment Init is called and not from thread creation.
        std::atomic<bool> go{false};
        bool ok = false;
        std::thread initializer([&] {
            while (!go) std::this_thread::yield();
            ok = Init(path.c_str(), 640, 480, 4, 0, 30, "", false);
        });
        std::thread stopper([&] {
            while (!go) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
            Stop();
        });
        go = true;
        initializer.join();
        stopper.join();
        // Init has to succeed even when Stop cuts in. Reading the plain bool is fine here because
        // the initializer has been joined.
        ASSERT_TRUE(ok);
        // Whichever came first, one more Stop leaves nothing prepared.
        Stop();
        // Checked without waiting: no image was sent, so there is no recording under way to
        // finish.
        EXPECT_TRUE(IsDone());
        const std::string log = CaptureStdout([] {
            const std::vector<uint8_t> image(640 * 480 * 4, 9);
            SendImg(image.data());
        });
        EXPECT_EQ(log, "SendImg: no recording is prepared; call Init first\n");
    }
    Recording after;
    after.path = TestFile("after-stop-during-init.mkv");
    after.seconds = 0.5;
    const RecordResult result = RecordFor(after);
    ASSERT_TRUE(result.initOk && result.done) << result.log;
    const MediaInfo info = ReadMedia(after.path);
    ASSERT_TRUE(info.opened && info.Find(AVMEDIA_TYPE_VIDEO));
    EXPECT_GT(info.Find(AVMEDIA_TYPE_VIDEO)->packets, 5);
}
