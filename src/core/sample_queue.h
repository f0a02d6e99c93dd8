#pragma once
// The picture's hand-over from the sampler to the mux thread: an FFmpeg FIFO with
// its lock. (Sound goes through the audio bus, bus/audio_bus.h.)
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AVFifo;

namespace sorvane {

// The producer writes under mutex and then signals dataCond; the consumer waits on
// dataCond for a whole unit and reads. Only the video producer waits for space (its
// FIFO does not grow), on spaceCond, which its consumer signals after each read.
// Close() is the explicit end of stream: a reader waits for "a whole unit or closed"
// and, once closed, drains what is left; a writer waiting for space gives up.
template <class Fifo>
struct SampleQueue {
    Fifo* fifo = nullptr;
    bool closed = false;  // guarded by mutex; cleared when the queue is created
    std::mutex mutex;
    std::condition_variable spaceCond;
    std::condition_variable dataCond;

    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        dataCond.notify_all();
        spaceCond.notify_all();
    }
    // Wakes every reader to look at a flag outside the queue (Stop): under the mutex,
    // so no reader can pass between its test and its wait.
    void WakeReaders() {
        std::lock_guard<std::mutex> lock(mutex);
        dataCond.notify_all();
    }
};
using VideoQueue = SampleQueue<AVFifo>;  // AVFrame pointers: YUV 4:2:0 frames, slot in pts

}  // namespace sorvane
