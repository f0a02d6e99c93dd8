/*
 * Takes a recording apart and makes the record ready for the next one. EndRecording frees the
 * resources, then resets the flags, counters and stream indexes, and sets done last;
 * EndRecordingQuietly does the same without setting done. The audio queues are freed without
 * taking their mutexes, so the threads that use them must have ended before.
 */
#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/log.h"
#include "core/recorder_state.h"
#include "platform/loopback.h"
#include "video/video_queue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace sorvane {
namespace {

// Gives up the reference held here and nulls the pointer, so a recording that never got this far,
// or a second release, passes through unharmed.
template <class T>
void ReleaseInterface(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

void FreeFilter(AVFilterContext*& filter) {
    if (filter) avfilter_free(filter);
    filter = nullptr;
}

void FreeAudioFifo(AudioQueue& queue) {
    if (queue.fifo) av_audio_fifo_free(queue.fifo);
    queue.fifo = nullptr;
}

}  // namespace

void RecorderState::ReleaseRecorder() {
    av_frame_free(&srcFrame);
    av_freep(&srcFrameBuffer);
    av_frame_free(&yuvFrame);
    // sws_freeContext takes the pointer by value and cannot null it, unlike av_frame_free; left
    // set, it would be freed again by the next release.
    if (scaler) sws_freeContext(scaler);
    scaler = nullptr;
    FreeVideoFrameQueue(*this);
    FreeAudioFifo(micQueue);
    FreeAudioFifo(speakerQueue);
    FreeAudioFifo(mixQueue);
    swr_free(&micResampler);
    swr_free(&speakerResampler);
    avcodec_free_context(&videoEncoder);
    avcodec_free_context(&audioEncoder);
    if (output) {
        // avformat_free_context does not close the I/O context, so pb has to go while output can
        // still reach it.
        avio_closep(&output->pb);
        avformat_free_context(output);
        output = nullptr;
    }
    if (micInput) avformat_close_input(&micInput);
    // The filters go before their graph: avfilter_free takes each one out of it. After
    // avfilter_graph_free these pointers would refer to freed filters.
    FreeFilter(speakerSourceFilter);
    FreeFilter(micSourceFilter);
    FreeFilter(mixSinkFilter);
    avfilter_graph_free(&mixGraph);
    {
        // A SendImg racing a late Stop may still be copying in.
        std::lock_guard<std::mutex> lock(imageMutex);
        av_freep(&latestImage);
    }
    ReleaseInterface(deviceEnumerator);
    ReleaseInterface(renderDevice);
    ReleaseInterface(audioClient);
    ReleaseInterface(captureClient);
    samplesReadyEvent.store(nullptr);
    if (mixFormat) FreeMixFormat(mixFormat);
    mixFormat = nullptr;
#if defined(__GLIBC__)
    // glibc keeps freed heap for reuse: a recording's frames and queues would stay
    // resident after it (about 290 MiB after twenty 720p recordings).
    malloc_trim(0);
#endif
}

void RecorderState::ResetAfterRecording() {
    probeMicrophone = true;
    imagePending = false;
    stopRequested = false;
    mixFrameSamples = kAudioBlockSamples;
    audioFrameSamples = kAudioBlockSamples;
    // Index 0 is a real stream, so -1 stands for none.
    audioStreamIndex = -1;
    micStreamIndex = -1;
    videoStreamIndex = -1;
    outWidth = outHeight = 0;
    audioPts = videoPts = 0;
    videoDueUs = videoElapsedUs = sampledFrames = 0;
    started = false;
    headerWritten = false;
    speakerStarted = false;
    modeSpeakerOnly = modeMicOnly = modeNoAudio = modeMicAndSpeaker = false;
    silencePrimed = false;
    prepared = false;
}

void RecorderState::EndRecordingQuietly() {
    ReleaseRecorder();
    ResetAfterRecording();
}

void RecorderState::MarkDone() {
    Log("All done!\n");
    // The release store pairs with an acquire load: a thread that sees done this way also sees the
    // freeing and resetting that came before it.
    done.store(true, std::memory_order_release);
}

void RecorderState::EndRecording() {
    EndRecordingQuietly();
    MarkDone();
}

}  // namespace sorvane
