#include "output/write_failure.h"

#include <cerrno>
#include <cstring>

#include "core/ffmpeg.h"
#include "platform/files.h"

namespace sorvane {
namespace {

OutputPlace PlaceOf(const std::string& outputPath) {
    const char* protocol = avio_find_protocol_name(outputPath.c_str());
    if (protocol && std::strcmp(protocol, "file") == 0) return OutputPlace::LocalFile;
    // A name no protocol takes was never opened: nothing of a network's applies.
    if (!protocol || std::strcmp(protocol, "pipe") == 0) return OutputPlace::Pipe;
    return OutputPlace::Network;
}

// Errors that a full disk may come as without saying so.
bool Ambiguous(int error) { return error == AVERROR(EINVAL) || error == AVERROR(EIO); }

}  // namespace

RecordingStatus WriteFailureStatusFor(int error, OutputPlace place, int64_t freeBytes) {
    if (error == AVERROR(ENOSPC)) return RecordingStatus::DiskFull;
#ifdef EDQUOT
    if (error == AVERROR(EDQUOT)) return RecordingStatus::DiskFull;
#endif
    if (place == OutputPlace::LocalFile && Ambiguous(error) && freeBytes >= 0 && freeBytes < kAlmostFullBytes)
        return RecordingStatus::DiskFull;
    for (const int lost :
         {EPIPE, ECONNRESET, ECONNABORTED, ECONNREFUSED, ETIMEDOUT, ENOTCONN, ENETDOWN, ENETUNREACH, EHOSTUNREACH})
        if (error == AVERROR(lost)) return RecordingStatus::OutputLost;
    // The watch ended a wait: the peer or the pipe's reader took nothing in time.
    if (error == AVERROR_EXIT) return RecordingStatus::OutputLost;
    // Network protocols also report a peer gone as a plain I/O error or end of file.
    if (place == OutputPlace::Network && (error == AVERROR(EIO) || error == AVERROR_EOF))
        return RecordingStatus::OutputLost;
    return RecordingStatus::OutputFailed;
}

RecordingStatus WriteFailureStatus(int error, const std::string& outputPath) {
    const OutputPlace place = PlaceOf(outputPath);
    int64_t freeBytes = -1;
    if (place == OutputPlace::LocalFile && Ambiguous(error))
        freeBytes = FreeBytesAt(outputPath.rfind("file:", 0) == 0 ? outputPath.substr(5) : outputPath);
    return WriteFailureStatusFor(error, place, freeBytes);
}

}  // namespace sorvane
