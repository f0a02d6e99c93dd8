#include "output/write_failure.h"

#include <cerrno>
#include <cstring>

#include "core/ffmpeg.h"

namespace sorvane {

RecordingStatus WriteFailureStatus(int error, const std::string& outputPath) {
    if (error == AVERROR(ENOSPC)) return RecordingStatus::DiskFull;
#ifdef EDQUOT
    if (error == AVERROR(EDQUOT)) return RecordingStatus::DiskFull;
#endif
    for (const int lost :
         {EPIPE, ECONNRESET, ECONNABORTED, ECONNREFUSED, ETIMEDOUT, ENOTCONN, ENETDOWN, ENETUNREACH, EHOSTUNREACH})
        if (error == AVERROR(lost)) return RecordingStatus::OutputLost;
    // Network protocols also report a peer gone as a plain I/O error or end of file.
    const char* protocol = avio_find_protocol_name(outputPath.c_str());
    const bool network = protocol && std::strcmp(protocol, "file") != 0 && std::strcmp(protocol, "pipe") != 0;
    if (network && (error == AVERROR(EIO) || error == AVERROR_EOF)) return RecordingStatus::OutputLost;
    return RecordingStatus::OutputFailed;
}

}  // namespace sorvane
