/*
 * Sorts output names into local files, standard output and the rest, and uses the local path to
 * remove the empty file a discarded recording leaves.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "platform/files.h"

namespace sorvane {

std::string LocalFilePath(const std::string& output) {
    const char* protocol = avio_find_protocol_name(output.c_str());
    if (!protocol || std::strcmp(protocol, "file") != 0) return "";
    return output.rfind("file:", 0) == 0 ? output.substr(5) : output;
}

bool IsStandardOutput(const std::string& output) {
    if (output.rfind("pipe:", 0) == 0) {
        // As FFmpeg's pipe protocol reads it: a number alone names the descriptor,
        // anything else ("pipe:", "pipe:1.ts") writes to standard output.
        const std::string rest = output.substr(5);
        // A number is compared by value, so "pipe:01" also counts as standard output, while
        // "pipe:2" does not.
        const bool number = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        return !number || std::strtol(rest.c_str(), nullptr, 10) == 1;
    }
    const std::string name = output.rfind("file:", 0) == 0 ? output.substr(5) : output;
    return output == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

void DiscardPreparedRecording(RecorderState& r) {
    const bool opened = r.out.output && r.out.output->pb;
    // Read before the recording is ended, while the output context still shows whether it was
    // opened. Without an open pb the path stays empty, so a file this recording never opened is
    // left alone.
    const std::string path = opened ? LocalFilePath(r.out.outputPath) : "";
    r.EndRecordingQuietly();
    if (!path.empty()) RemoveIfEmptyFile(path);
}

}  // namespace sorvane
