#pragma once
// Set-up routines behind Init and the image exports. Host thread only, while no
// worker thread of a recording exists.
#include <cstdint>
#include <string>
#include <vector>

#include "output/split_files.h"

namespace sorvane {

struct RecorderState;

// Checks and stores Init's parameters, allocates latestImage and chooses the output
// size and crop window. Frees what an earlier call left before replacing it.
bool ApplyInitParameters(const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel,
                         int32_t flag, int32_t fps, const char* micName, bool speaker);

// Releases a recording that Init prepared and no image started, with the reset. The
// file Init created holds no header; an empty one is removed rather than left
// behind as a broken video.
void DiscardPreparedRecording(RecorderState& r);

// Closes the outputs an Init opened before one of them failed, and removes the empty
// files it made.
void CloseOutputsOfFailedInit(RecorderState& r);

// The local file behind an output name, or "" for URLs of other protocols.
std::string LocalFilePath(const std::string& output);

// True for the names under which FFmpeg writes to standard output: pipe:, pipe:1,
// -, /dev/stdout (and file: forms of the last).
bool IsStandardOutput(const std::string& output);

// Lets each misuse message of the image exports be said once more: once per recording.
void ResetMisuseNotes();
// The same for Pause and Resume.
void ResetPauseNotes();
// The same for SendAudio.
void ResetSendAudioNotes();

// The statistics of a recording Init has just prepared: its frame rate and its output.
void CountPreparedRecording(RecorderState& r);
// Lets GetRecordingStats's misuse messages be said once more.
void ResetStatsNotes();

// SetSeparateAudioTracks's choice for the next Init.
bool SeparateAudioTracksWanted();

// AddOutput's outputs for this Init, in their order; the list is left empty.
std::vector<std::string> TakeAddedOutputs();

// SetSplit's figures for this Init.
SplitSettings SplitWanted();

// Keeps a copy of the host's image as the most recent one.
void StoreImage(const unsigned char* image);

// The YUV 4:2:0 frame size for an output size, as the queues count it.
int32_t VideoFrameBytesFor(int32_t width, int32_t height);

}  // namespace sorvane
