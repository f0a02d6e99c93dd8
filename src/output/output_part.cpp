#include "output/output_part.h"

#include <cstdarg>

#include "output/bounded_io.h"

namespace sorvane {

void OutputStream::Release() {
    avcodec_free_context(&encoder);
    streamIndex = -1;
    frame.reset();
    packet.reset();
}

void OutputPart::Release() {
    muxerBusy = true;
    replay.Release();
    video.Release();
    audio.Release();
    for (OutputStream& t : tracks) t.Release();
    tracks.clear();
    if (output) {
        {
            // Closing a network output sends its last bytes; a peer that takes
            // nothing must not hold the end of the recording.
            WatchedOperation closing(watch, kOutputWriteAfterStopBoundUs);
            CloseOutputIo(&output->pb);
        }
        avformat_free_context(output);
        output = nullptr;
    }
}

void FinishOutputAfterThreadsEnded(OutputPart& out) {
    if (out.muxerBusy.exchange(true) || !out.output) return;
    // FFmpeg's default log and any host's callback take locks the lost threads may hold.
    av_log_set_callback([](void*, int, const char*, va_list) {});
    WriteOnThisThread(out.output->pb);
    av_write_trailer(out.output);
    CloseOutputIo(&out.output->pb);
}

}  // namespace sorvane
