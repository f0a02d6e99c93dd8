#pragma once
// What a failed write of the output means for the host: the status it is told.
#include <string>

#include "core/lifecycle.h"

namespace sorvane {

// The status for FFmpeg's error from writing outputPath (header, packet or trailer):
// a full disk or quota, a network peer or pipe reader that went away, or else a
// failed output.
RecordingStatus WriteFailureStatus(int error, const std::string& outputPath);

}  // namespace sorvane
