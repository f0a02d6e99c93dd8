#include "output/output_target.h"

#include <utility>

#include "output/bounded_io.h"
#include "output/output_part.h"
#include "output/split_files.h"

namespace sorvane {

OutputTarget::OutputTarget(int32_t i, std::string name) : index(i), path(std::move(name)), file(path) {}

OutputTarget::~OutputTarget() { Release(); }

void OutputTarget::CountBytes() {
    int64_t open = context && context->pb ? context->pb->bytes_written : 0;
    if (split) open += split->OlderBytes();
    figures->bytesWritten.store(closedBytes_ + open, std::memory_order_relaxed);
}

void OutputTarget::CountClosedIo(const AVFormatContext* closing) {
    if (closing && closing->pb) closedBytes_ += closing->pb->bytes_written;
}

void OutputTarget::Release() {
    muxerBusy = true;
    if (split) split->Release(*this);
    split.reset();
    if (context) {
        {
            // Closing a network output sends its last bytes; a peer that takes
            // nothing must not hold the end of the recording.
            WatchedOperation closing(watch, kOutputWriteAfterStopBoundUs);
            CountClosedIo();
            CloseOutputIo(&context->pb);
        }
        avformat_free_context(context);
        context = nullptr;
    }
    CountBytes();
    packet.reset();
}

}  // namespace sorvane
