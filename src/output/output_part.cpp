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
        avio_closep(&output->pb);
        avformat_free_context(output);
        output = nullptr;
    }
}

}  // namespace sorvane
