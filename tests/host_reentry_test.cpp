// The host is never hung by the library's own lifecycle: IsDone with nothing to wait
// for, a log callback that calls back into the library, a SetLogCallback that returns
// while the old callback still runs, a Stop behind the first header write, and an Init
// that slips into the end of the last recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

// Runs f on its own thread; a call that does not return within the bound is a hang,
// and the process (one per test) ends with the failure rather than hang the suite.
void ReturnsWithin(std::chrono::seconds bound, const char* what, std::function<void()> f) {
    auto result = std::async(std::launch::async, std::move(f));
    if (result.wait_for(bound) == std::future_status::ready) return result.get();
    ADD_FAILURE() << what << " did not return within " << bound.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
}

bool IsDoneWithin(std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!IsDone()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---- IsDone with nothing prepared or running ----

struct IdleCase {
    const char* name;
    std::function<void()> before;  // what the host did; no recording is left prepared
};

class IdleIsDoneTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleIsDoneTest, IsDoneIsOneAtOnceAndAfterStop) {
    StdoutCapture quiet;
    GetParam().before();
    EXPECT_TRUE(IsDone());
    // A host's shutdown path: Stop, then wait for IsDone.
    Stop();
    EXPECT_TRUE(IsDone());
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, IdleIsDoneTest,
    ::testing::Values(IdleCase{"AfterLoad", [] {}},
                      IdleCase{"AfterARefusedInit",
                               [] { EXPECT_FALSE(Init(TestFile("bad.mkv").c_str(), 640, 480, 4, 0, 0, "", false)); }},
                      IdleCase{"AfterAnUnopenableOutput",
                               [] {
                                   EXPECT_FALSE(
                                       Init(TestFile("no-such-dir/x.mkv").c_str(), 640, 480, 4, 0, 30, "", false));
                               }},
                      IdleCase{"AfterImagesWithoutInit",
                               [] {
                                   const std::vector<uint8_t> image = BlockImage(640, 480, 4);
                                   SendImg(image.data());
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsDone, ZeroFromASuccessfulInitToTheEndOfItsRecording) {
    StdoutCapture quiet;
    ASSERT_TRUE(Init(TestFile("prepared.mkv").c_str(), 640, 480, 4, 0, 30, "", false));
    EXPECT_FALSE(IsDone()) << "prepared";
    Stop();
    EXPECT_TRUE(IsDone()) << "stopped before the first image: ended at once";
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NOTHING_RECORDED);
}

// ---- A log callback that calls back into the library ----

// What the callback does on the first line it receives (later lines only collect).
struct Reentry {
    static std::atomic<int> lines;
    static std::function<void()> action;
    static std::mutex mutex;
    static std::vector<std::string> log;
    static void Callback(const char* line) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.emplace_back(line);
        }
        if (lines++ == 0 && action) action();
    }
};
std::atomic<int> Reentry::lines{0};
std::function<void()> Reentry::action;
std::mutex Reentry::mutex;
std::vector<std::string> Reentry::log;

const std::string& LaterFile() {
    static const std::string path = TestFile("from-callback.mkv");
    return path;
}

struct ReentryCase {
    const char* name;
    bool initFirst;   // a recording is prepared before the callback is set
    bool callsInit;   // the callback calls Init (else Stop)
    std::function<void()> trigger;  // makes the first line, under a lock of the library
};

class ReentryTest : public ::testing::TestWithParam<ReentryCase> {};

TEST_P(ReentryTest, NoDeadlockAndIsDoneWithinTenSeconds) {
    const ReentryCase& c = GetParam();
    StdoutCapture quiet;
    if (c.initFirst) {
        ASSERT_TRUE(Init(TestFile("first.mkv").c_str(), 640, 480, 4, 0, 30, "", false));
    }
    Reentry::action = c.callsInit ? std::function<void()>([] { Init(LaterFile().c_str(), 640, 480, 4, 0, 30, "", false); })
                                  : std::function<void()>([] { Stop(); });
    SetLogCallback(Reentry::Callback);
    ReturnsWithin(10s, c.name, c.trigger);
    ASSERT_GT(Reentry::lines.load(), 0) << "the trigger logged nothing";
    if (c.callsInit) {
        EXPECT_TRUE(std::filesystem::exists(LaterFile())) << "the callback's Init ran";
    }
    // Whatever the callback prepared is ended the way a host ends it.
    ReturnsWithin(10s, "Stop", [] { Stop(); });
    EXPECT_TRUE(IsDoneWithin(10s));
    SetLogCallback(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ReentryTest,
    ::testing::Values(
        // Init's argument messages come under its lock.
        ReentryCase{"RefusedInitCallsStop", false, false,
                    [] { Init(TestFile("bad.mkv").c_str(), 640, 480, 4, 0, 0, "", false); }},
        ReentryCase{"RefusedInitCallsInit", false, true,
                    [] { Init(TestFile("bad.mkv").c_str(), 640, 480, 4, 0, 0, "", false); }},
        // "All done!" of a Stop before the first image comes under Stop's lock.
        ReentryCase{"StopBeforeTheFirstImageCallsStop", true, false, [] { Stop(); }},
        ReentryCase{"StopBeforeTheFirstImageCallsInit", true, true, [] { Stop(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SetLogCallback waits for the calls in flight ----

struct Blocking {
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool entered, release, left;
    static void Callback(const char*) {
        std::unique_lock<std::mutex> lock(mutex);
        if (entered) return;  // only the first call blocks
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 20s, [] { return release; });
        left = true;
    }
};
std::mutex Blocking::mutex;
std::condition_variable Blocking::changed;
bool Blocking::entered = false, Blocking::release = false, Blocking::left = false;

TEST(SetLogCallback, ReturnsOnlyOnceTheOldCallbackHasReturned) {
    SetLogCallback(Blocking::Callback);
    std::thread logger([] { sorvane::Log("a line from a recording's thread\n"); });
    {
        std::unique_lock<std::mutex> lock(Blocking::mutex);
        ASSERT_TRUE(Blocking::changed.wait_for(lock, 10s, [] { return Blocking::entered; }));
    }
    auto unset = std::async(std::launch::async, [] {
        SetLogCallback(nullptr);
        std::lock_guard<std::mutex> lock(Blocking::mutex);
        return Blocking::left;  // a host frees its logger here
    });
    EXPECT_EQ(unset.wait_for(300ms), std::future_status::timeout) << "returned with the old callback still running";
    {
        std::lock_guard<std::mutex> lock(Blocking::mutex);
        Blocking::release = true;
    }
    Blocking::changed.notify_all();
    ASSERT_EQ(unset.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(unset.get()) << "the old callback had not returned when SetLogCallback did";
    logger.join();
}

struct SelfUnsetting {
    static std::atomic<int> calls;
    static void Callback(const char*) {
        ++calls;
        SetLogCallback(nullptr);
    }
};
std::atomic<int> SelfUnsetting::calls{0};

TEST(SetLogCallback, ACallbackThatUnsetsItselfDoesNotDeadlock) {
    SetLogCallback(SelfUnsetting::Callback);
    ReturnsWithin(10s, "a callback that calls SetLogCallback", [] { sorvane::Log("one\n"); });
    const std::string log = CaptureStdout([] { sorvane::Log("two\n"); });
    EXPECT_EQ(SelfUnsetting::calls.load(), 1);
    EXPECT_EQ(log, "two\n") << "after the unset, lines go to standard output";
}

// ---- Stop does not wait for the first header write ----

TEST(StopDuringHeader, ReturnsAtOnceAndTheRecordingEndsRightAfterTheHeader) {
    // A FIFO nobody drains: the header's write blocks until the test reads.
    const std::string path = TestFile("fifo.mkv");
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    StdoutCapture quiet;
    ASSERT_TRUE(Init(path.c_str(), 320, 240, 4, 0, 10, "", false));
    const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::vector<char> junk(4096, 'x');
    while (write(filler, junk.data(), junk.size()) > 0) {
    }
    close(filler);

    const std::vector<uint8_t> image = BlockImage(320, 240, 4);
    std::atomic<bool> imageReturned{false};
    std::thread first([&] {
        SendImg(image.data());
        imageReturned = true;
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(imageReturned) << "the header was written without waiting: nothing to test";
    std::atomic<bool> stopReturned{false};
    std::thread stop([&] {
        Stop();
        stopReturned = true;
    });
    for (int i = 0; i < 300 && !stopReturned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopReturned) << "Stop waits behind the header write";

    // The reader comes: the header goes out, and the recording ends right after it.
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        std::vector<char> buffer(65536);
        while (reading) {
            if (read(reader, buffer.data(), buffer.size()) <= 0) std::this_thread::sleep_for(5ms);
        }
    });
    first.join();
    stop.join();
    EXPECT_TRUE(IsDoneWithin(10s));
    reading = false;
    drain.join();
    close(reader);
    std::filesystem::remove(path);
}

// ---- An Init in the end of the last recording ----

struct InitOnAllDone {
    static std::atomic<int> inits;
    static std::atomic<bool> initResult, initReturned;
    static void Callback(const char* line) {
        if (std::string(line) != "All done!" || inits++ > 0) return;
        // The host's next recording, as soon as it hears the last one ended.
        initResult = Init(LaterFile().c_str(), 640, 480, 4, 0, 30, "", false);
        initReturned = true;
    }
};
std::atomic<int> InitOnAllDone::inits{0};
std::atomic<bool> InitOnAllDone::initResult{false}, InitOnAllDone::initReturned{false};

TEST(EndOfRecording, AnInitAtItsLastMessageGetsARecordingOfItsOwn) {
    StdoutCapture quiet;
    SetLogCallback(InitOnAllDone::Callback);
    Recording recording;
    recording.path = TestFile("ending.mkv");
    recording.seconds = 0.3;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done);
    for (int i = 0; i < 1000 && !InitOnAllDone::initReturned; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(InitOnAllDone::initReturned.load());
    ASSERT_TRUE(InitOnAllDone::initResult.load());
    // Time for a faulty end to do its damage: the old mux thread's last writes follow
    // the callback's return at once.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(IsDone()) << "the old recording's end set the new one's done";
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_RUNNING) << "the old recording's end overwrote the new status";
    SetLogCallback(nullptr);
    Stop();
    EXPECT_TRUE(IsDoneWithin(10s));
}

}  // namespace
