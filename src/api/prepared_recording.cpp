/*
 * Sorts output names into local files, standard output and the rest, and cleans up after an Init
 * whose recording never starts. Both clean-up paths note the files of the open outputs, close
 * those outputs, and then delete the files that are still empty.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "platform/files.h"

namespace sorvane {

// "file:a.mp4" and "a.mp4" both give "a.mp4".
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
        // So "pipe:1" and "pipe:1.ts" count as standard output, while "pipe:2" does not.
        const bool number = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        return !number || std::strtol(rest.c_str(), nullptr, 10) == 1;
    }
    const std::string name = output.rfind("file:", 0) == 0 ? output.substr(5) : output;
    // "-" is compared with the whole name, so "file:-" does not match.
    return output == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

namespace {

// The local files the outputs opened, which hold nothing yet.
std::vector<std::string> OpenedFiles(const RecorderState& r) {
    std::vector<std::string> files;
    // An open pb marks the outputs this Init got to. It takes target->file, since a split
    // recording opens its first part's name and not path. Other protocols add "", which
    // RemoveEmptyFiles skips.
    for (const auto& target : r.out.targets)
        if (target->context && target->context->pb) files.push_back(LocalFilePath(target->file));
    return files;
}

void RemoveEmptyFiles(const std::vector<std::string>& files) {
    for (const std::string& file : files)
        if (!file.empty()) RemoveIfEmptyFile(file);
}

}  // namespace

void DiscardPreparedRecording(RecorderState& r) {
    // The list depends on each target's open context, so it is taken before the recording ends.
    const std::vector<std::string> files = OpenedFiles(r);
    r.EndRecordingQuietly();
    RemoveEmptyFiles(files);
}

void CloseOutputsOfFailedInit(RecorderState& r) {
    const std::vector<std::string> files = OpenedFiles(r);
    // Releases the outputs only; Init calls ReleaseRecorder for the rest once PrepareRecording has
    // returned false.
    r.out.Release();
    RemoveEmptyFiles(files);
}

}  // namespace sorvane
