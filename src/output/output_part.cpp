#include "output/output_part.h"

#include <cstdarg>

#include "output/bounded_io.h"
#include "output/split_files.h"

namespace sorvane {

void OutputStream::Release() {
    avcodec_free_context(&encoder);
    streamIndex = -1;
    frame.reset();
    packet.reset();
}

void OutputPart::Release() {
    replay.Release();
    video.Release();
    audio.Release();
    for (OutputStream& t : tracks) t.Release();
    tracks.clear();
    for (auto& target : targets) target->Release();
    targets.clear();
}

void FinishOutputAfterThreadsEnded(OutputPart& out) {
    // FFmpeg's default log and any host's callback take locks the lost threads may hold.
    av_log_set_callback([](void*, int, const char*, va_list) {});
    for (auto& target : out.targets) {
        if (target->muxerBusy.exchange(true) || !target->headerWritten || !target->connected) continue;
        // A split output may have parts before the newest open as well.
        std::vector<AVFormatContext*> contexts;
        if (target->split) contexts = target->split->OlderParts();
        contexts.push_back(target->context);
        for (AVFormatContext* context : contexts) {
            if (!context || !context->pb) continue;
            WriteOnThisThread(context->pb);
            av_write_trailer(context);
            CloseOutputIo(&context->pb);
        }
    }
}

}  // namespace sorvane
