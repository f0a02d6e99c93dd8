// The auto-reset Event of the platform layer: one wait consumes one set, and a set
// with no waiter is kept for the next wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/event.h"

using namespace std::chrono_literals;
using sorvane::Event;

namespace {
// Long enough that a waiter that should wake has woken on any loaded machine;
// only reached when the Event is broken.
constexpr auto kGenerous = 10s;
// How long to watch for a wake-up that must not come.
constexpr auto kShort = 50ms;
}  // namespace

TEST(Event, FreshEventIsNotSet) {
    Event event;
    EXPECT_FALSE(event.WaitFor(0ms));
    EXPECT_FALSE(event.WaitFor(kShort));
}

TEST(Event, SetWithNoWaiterIsKept) {
    Event event;
    event.Set();
    EXPECT_TRUE(event.WaitFor(0ms));
}

TEST(Event, SetWithNoWaiterIsKeptForABlockingWait) {
    Event event;
    event.Set();
    auto waiter = std::async(std::launch::async, [&] { event.Wait(); });
    ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready) << "Wait did not see the kept Set";
}

TEST(Event, OneWaitConsumesOneSet) {
    Event event;
    event.Set();
    event.Wait();
    EXPECT_FALSE(event.WaitFor(kShort)) << "the Set was not consumed by Wait";
    event.Set();
    EXPECT_TRUE(event.WaitFor(0ms));
    EXPECT_FALSE(event.WaitFor(kShort)) << "the Set was not consumed by WaitFor";
}

TEST(Event, TwoSetsBeforeOneWaitCountOnce) {
    Event event;
    event.Set();
    event.Set();
    EXPECT_TRUE(event.WaitFor(0ms));
    EXPECT_FALSE(event.WaitFor(kShort));
}

TEST(Event, WaitForTimesOutWithoutASet) {
    Event event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(100ms));
    // A lower bound only: the wait must not end early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Event, SetFromAnotherThreadWakesABlockingWaiter) {
    // Heap-held and shared: should the waiter never wake, it is left behind
    // (detached, event leaked) so that the test fails instead of hanging.
    auto event = std::make_shared<Event>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto woke = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([=] {
        *waiting = true;
        event->Wait();
        *woke = true;
    });
    while (!*waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely inside Wait by now; correct either way
    event->Set();
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!*woke && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (*woke)
        waiter.join();
    else
        waiter.detach();
    EXPECT_TRUE(*woke) << "Set did not wake the thread in Wait";
}

TEST(Event, SetFromAnotherThreadWakesATimedWaiter) {
    Event event;
    std::chrono::steady_clock::time_point setAt, wokeAt;
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        waiting = true;
        const bool result = event.WaitFor(kGenerous);
        wokeAt = std::chrono::steady_clock::now();
        return result;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    setAt = std::chrono::steady_clock::now();
    event.Set();
    EXPECT_TRUE(waiter.get());
    // Woken by the Set, not by the end of the time (which also finds the event set).
    EXPECT_LT(wokeAt - setAt, kGenerous / 2);
    EXPECT_FALSE(event.WaitFor(0ms)) << "the waiter consumed the Set";
}

TEST(Event, OneSetReleasesOnlyOneOfTwoWaiters) {
    Event event;
    std::atomic<int> started{0};
    auto wait = [&] {
        ++started;
        return event.WaitFor(1s);
    };
    auto a = std::async(std::launch::async, wait);
    auto b = std::async(std::launch::async, wait);
    while (started < 2) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    event.Set();
    const int woken = int(a.get()) + int(b.get());
    EXPECT_EQ(woken, 1);
}
