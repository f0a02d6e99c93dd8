#pragma once
// What a failed write of the output means for the host: the status it is told.
#include <cstdint>
#include <string>

#include "core/lifecycle.h"

namespace sorvane {

// The status for FFmpeg's error from writing outputPath (header, packet or trailer):
// a full disk or quota, a network peer or pipe reader that went away or stopped
// taking data within the bound, or else a failed output.
RecordingStatus WriteFailureStatus(int error, const std::string& outputPath);

// Where an output's bytes go, as far as a failed write's meaning depends on it.
enum class OutputPlace { LocalFile, Pipe, Network };

// A local file system with this little room left is full: no write of the output's
// (one I/O buffer) fits any more.
constexpr int64_t kAlmostFullBytes = 1 << 20;

// The rule behind WriteFailureStatus. freeBytes: the room left on a local file's file
// system, -1 when unknown; read only for the errors that do not tell a full disk
// themselves (Wine's _write gives EINVAL for the write that the disk cut short).
RecordingStatus WriteFailureStatusFor(int error, OutputPlace place, int64_t freeBytes);

}  // namespace sorvane
