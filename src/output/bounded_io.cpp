#include "output/bounded_io.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ffmpeg.h"
#include "platform/broken_pipe.h"
#include "platform/files.h"

namespace sorvane {
namespace {

// How often a wait for the writer asks the interrupt callback, as FFmpeg's network
// protocols do while they poll a socket.
constexpr std::chrono::milliseconds kAskEvery{100};
// The buffer of a context whose protocol names no packet size: FFmpeg's default.
constexpr int kBufferBytes = 32768;

enum class Job { None, Open, Write, Seek };

// Between the output's context and its writer thread; each holds it, so a writer
// left behind still has it when its write returns.
struct Channel {
    std::mutex mutex;
    std::condition_variable jobCond;   // the writer waits: a job, or the end
    std::condition_variable doneCond;  // the output waits: the job's result, or the end
    // Guarded by mutex. The output sets a job and its arguments while job is None;
    // the writer sets the result and job back to None.
    Job job = Job::None;
    std::string url;
    std::vector<uint8_t> bytes;
    int64_t offset = 0;
    int whence = 0;
    int64_t result = 0;
    bool endRequested = false;  // the output is closed: the writer closes the file and ends
    bool ended = false;         // the writer closed the file; closeResult holds its error
    int closeResult = 0;
    // FFmpeg's context on the file: the writer thread's, or the output's once in place.
    AVIOContext* file = nullptr;
};

int64_t Perform(Channel& c, Job job) {
    switch (job) {
        case Job::Open: {
            // No callback of the recording's here: the writer may outlive it.
            const int opened = avio_open2(&c.file, c.url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
            // Each handed write goes straight to the file: the output's context buffers.
            if (opened >= 0) c.file->direct = 1;
            return opened;
        }
        case Job::Write:
            avio_write(c.file, c.bytes.data(), static_cast<int>(c.bytes.size()));
            avio_flush(c.file);
            return c.file->error < 0 ? c.file->error : static_cast<int64_t>(c.bytes.size());
        case Job::Seek: return c.whence == AVSEEK_SIZE ? avio_size(c.file) : avio_seek(c.file, c.offset, c.whence);
        case Job::None: break;
    }
    return AVERROR_BUG;
}

void Serve(std::shared_ptr<Channel> c) {
    BlockBrokenPipeSignalOnThisThread();
    std::unique_lock<std::mutex> lock(c->mutex);
    for (;;) {
        c->jobCond.wait(lock, [&] { return c->job != Job::None || c->endRequested; });
        if (c->job == Job::None) break;
        const Job job = c->job;
        lock.unlock();
        const int64_t result = Perform(*c, job);
        lock.lock();
        c->result = result;
        c->job = Job::None;
        c->doneCond.notify_all();
    }
    lock.unlock();
    const int closed = avio_closep(&c->file);
    lock.lock();
    c->closeResult = closed;
    c->ended = true;
    c->doneCond.notify_all();
}

// The output context's side, its opaque: the thread (joined, or detached when it
// hangs) and what the waits need. Used by one thread at a time: the host's for the
// header, then the mux thread's.
struct Writer {
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::thread thread;
    AVIOInterruptCB interrupt{};
    int stuck = 0;         // AVERROR_EXIT once a wait ran out: every later one fails at once
    bool inPlace = false;  // the other threads are gone: the work is done here

    bool Interrupted() const { return interrupt.callback && interrupt.callback(interrupt.opaque); }

    // Waits until done() holds; false when the callback ended the wait first.
    template <class Done>
    bool WaitFor(std::unique_lock<std::mutex>& lock, Done done) {
        while (!channel->doneCond.wait_for(lock, kAskEvery, done))
            if (Interrupted()) return false;
        return true;
    }

    // Hands over a job whose arguments set() stores, and waits for its result.
    template <class Set>
    int64_t Hand(Job job, Set set) {
        if (stuck) return stuck;
        if (inPlace) {
            set(*channel);
            return Perform(*channel, job);
        }
        std::unique_lock<std::mutex> lock(channel->mutex);
        set(*channel);
        channel->job = job;
        channel->jobCond.notify_one();
        if (!WaitFor(lock, [this] { return channel->job == Job::None; })) return stuck = AVERROR_EXIT;
        return channel->result;
    }

    // Asks the writer to close the file and end; joins it when it did in time.
    int End() {
        if (inPlace) {
            if (thread.joinable()) thread.detach();
            return avio_closep(&channel->file);
        }
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->endRequested = true;
        channel->jobCond.notify_one();
        const bool ended = !stuck && WaitFor(lock, [this] { return channel->ended; });
        const int closed = ended ? channel->closeResult : AVERROR_EXIT;
        lock.unlock();
        if (ended)
            thread.join();
        else if (thread.joinable())
            thread.detach();
        return closed;
    }
};

int WritePacket(void* opaque, uint8_t* buf, int size) {
    return static_cast<int>(static_cast<Writer*>(opaque)->Hand(Job::Write, [&](Channel& c) { c.bytes.assign(buf, buf + size); }));
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
    return static_cast<Writer*>(opaque)->Hand(Job::Seek, [&](Channel& c) {
        c.offset = offset;
        c.whence = whence;
    });
}

// The descriptor FFmpeg's pipe protocol writes to: the number after "pipe:", or
// standard output when the rest is not a number alone.
int PipeDescriptor(const std::string& url) {
    const char* rest = url.c_str() + std::strlen("pipe:");
    char* end = nullptr;
    const long fd = std::strtol(rest, &end, 10);
    return end == rest || *end ? 1 : static_cast<int>(fd);
}

}  // namespace

bool NeedsWriterThread(const std::string& url) {
    const char* protocol = avio_find_protocol_name(url.c_str());
    if (!protocol) return false;
    if (std::strcmp(protocol, "pipe") == 0) return KindOfDescriptor(PipeDescriptor(url)) != FileKind::Regular;
    if (std::strcmp(protocol, "file") != 0) return false;
    const std::string path = url.rfind("file:", 0) == 0 ? url.substr(5) : url;
    return KindOfFile(path) == FileKind::Other;
}

int OpenWithWriterThread(AVIOContext** pb, const std::string& url, const AVIOInterruptCB& interrupt) {
    auto writer = std::make_unique<Writer>();
    writer->interrupt = interrupt;
    writer->channel->url = url;
    writer->channel->job = Job::Open;  // the writer's first job
    try {
        writer->thread = std::thread(Serve, writer->channel);
    } catch (const std::system_error&) {
        return AVERROR(EAGAIN);
    }
    int64_t opened = 0;
    AVIOContext* file = nullptr;  // the writer's; read here while it waits for a job
    {
        std::unique_lock<std::mutex> lock(writer->channel->mutex);
        // A FIFO without a reader blocks its open as a full pipe blocks a write.
        if (!writer->WaitFor(lock, [&] { return writer->channel->job == Job::None; })) writer->stuck = AVERROR_EXIT;
        opened = writer->stuck ? writer->stuck : writer->channel->result;
        if (opened >= 0) file = writer->channel->file;
    }
    const int size = opened >= 0 && file->max_packet_size > 0 ? file->max_packet_size : kBufferBytes;
    uint8_t* buffer = opened >= 0 ? static_cast<uint8_t*>(av_malloc(size)) : nullptr;
    AVIOContext* made = buffer ? avio_alloc_context(buffer, size, 1, writer.get(), nullptr, WritePacket, Seek) : nullptr;
    if (!made) {
        av_free(buffer);
        writer->End();
        return opened < 0 ? static_cast<int>(opened) : AVERROR(ENOMEM);
    }
    // As FFmpeg's own context on the file would be.
    made->seekable = file->seekable;
    made->max_packet_size = file->max_packet_size;
    made->min_packet_size = file->min_packet_size;
    writer.release();
    *pb = made;
    return 0;
}

int CloseOutputIo(AVIOContext** pb) {
    AVIOContext* s = *pb;
    if (!s) return 0;
    if (s->write_packet != WritePacket) return avio_closep(pb);
    avio_flush(s);
    const int error = s->error;
    auto* writer = static_cast<Writer*>(s->opaque);
    const int closed = writer->End();
    av_freep(&s->buffer);
    avio_context_free(pb);
    delete writer;
    return closed < 0 ? closed : error;
}

void WriteOnThisThread(AVIOContext* pb) {
    if (pb && pb->write_packet == WritePacket) static_cast<Writer*>(pb->opaque)->inPlace = true;
}

}  // namespace sorvane
