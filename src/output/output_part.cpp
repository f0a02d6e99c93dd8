#include "output/output_part.h"

namespace sorvane {

void OutputStream::Release() {
    avcodec_free_context(&encoder);
    streamIndex = -1;
    frame.reset();
    packet.reset();
}

void OutputPart::Release() {
    video.Release();
    audio.Release();
    if (output) {
        {
            // Closing a network output sends its last bytes; a peer that takes
            // nothing must not hold the end of the recording.
            WatchedOperation closing(watch, kOutputWriteAfterStopBoundUs);
            avio_closep(&output->pb);
        }
        avformat_free_context(output);
        output = nullptr;
    }
}

}  // namespace sorvane
