#pragma once
// FFmpeg's C headers, and owners for the scratch objects a worker thread keeps, so
// that every way out of a thread frees them. Record fields stay raw pointers,
// released by ReleaseRecorder.
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

namespace sorvane {

// FFmpeg's reason for an error code (av_err2str is a C compound literal).
inline std::string AvErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AvFreeDeleter {
    void operator()(void* p) const { av_free(p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
template <class T>
using AvBuffer = std::unique_ptr<T, AvFreeDeleter>;

// Sample buffers from av_samples_alloc_array_and_samples: one block behind the
// plane pointers, then the pointer array itself.
struct SampleBlock {
    uint8_t** planes = nullptr;
    int capacity = 0;  // in samples per channel

    SampleBlock() = default;
    SampleBlock(const SampleBlock&) = delete;
    SampleBlock& operator=(const SampleBlock&) = delete;
    ~SampleBlock() { Free(); }
    // Replaces the buffer with one for `samples` samples; false when out of memory.
    bool Allocate(int channels, int samples, AVSampleFormat format, int align) {
        Free();
        if (av_samples_alloc_array_and_samples(&planes, nullptr, channels, samples, format, align) < 0) {
            planes = nullptr;
            return false;
        }
        capacity = samples;
        return true;
    }
    void Free() {
        if (planes) av_freep(&planes[0]);
        av_freep(&planes);
        capacity = 0;
    }
};

}  // namespace sorvane
