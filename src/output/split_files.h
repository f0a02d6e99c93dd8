#pragma once
// A local recording split into files of a set length or size: name-001.ext,
// name-002.ext, ... Each part starts with a keyframe forced at the cut and holds the
// sound from the same moment; its timestamps start at 0. Every packet goes to the
// one part its time belongs to, so nothing is lost or doubled at a seam: a part
// stays open after its cut until every stream has given a packet past it (the video
// encoder hands out its frames more than a second after the sound's, many parts'
// worth at a low frame rate), then it is finished and named in a message. Parts are written with the muxer's crash-safe options, as
// a single file is. Mux thread only, but for the byte count.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ffmpeg.h"

namespace sorvane {

struct OutputPart;
struct OutputStream;
struct OutputTarget;

// SetSplit's figures: a new part once the part holds `seconds` of picture, or once
// it holds `bytes` (at the next frame); 0 turns each off.
struct SplitSettings {
    int32_t seconds = 0;
    int64_t bytes = 0;
    bool On() const { return seconds > 0 || bytes > 0; }
};

// The smallest size a part may be asked to reach: below it parts would hold little
// more than their header and a keyframe.
constexpr int64_t kMinSplitBytes = 1 << 20;

// The name of part `number` (from 1) of `path`: "dir/name.ext" gives
// "dir/name-001.ext"; a name without extension gets the number at its end.
std::string SplitPartName(const std::string& path, int number);
// The part number a name of that form carries ("dir/name-007.ext": 7); 0 for any other.
int SplitPartNumber(const std::string& path);

// Whether an output can be split: a local regular file (or one not made yet) in a
// container that writes one file. Network outputs, pipes and devices, and muxers
// that make their own files (playlists, images) are written as they are.
bool SplittableOutput(const std::string& path, const AVOutputFormat* format);

class SplitFiles {
public:
    SplitFiles(SplitSettings settings, AVRational videoTimeBase, int videoStream)
        : settings_(settings), videoTimeBase_(videoTimeBase), videoStream_(videoStream) {}

    // Before the video frame with this pts is sent: when a cut is due, opens the next
    // part (header written) and sets *cut; the caller forces the frame to a keyframe.
    // false with target.writeError set when the part could not be opened.
    bool CutIfDue(const OutputPart& out, OutputTarget& target, int64_t videoPts, bool* cut);
    // The part a packet (in its encoder's time base) goes to, with its timestamps
    // moved to that part's start; finishes the parts before a cut once every stream
    // has passed it. FFmpeg's error (of such a finish) or >= 0.
    int Route(OutputTarget& target, const OutputStream& stream, AVPacket* packet, AVFormatContext** context);
    // After a write to the current part: notes that its size passed the limit.
    void AfterWrite(const OutputTarget& target);
    // Finishes the parts still open, each named in a message. FFmpeg's error or >= 0.
    int Finish(OutputTarget& target);
    // The parts before the newest (target.context) still open, oldest first. Owned here.
    std::vector<AVFormatContext*> OlderParts() const;
    // Bytes those parts wrote so far.
    int64_t OlderBytes() const;
    // Frees the parts before the newest without finishing them.
    void Release(OutputTarget& target);

private:
    // A part before the newest, still taking the packets of its time that the video
    // encoder hands out late.
    struct OpenPart {
        AVFormatContext* context;
        std::string file;
        int64_t startPts;  // its first video pts
    };
    int FinishOldest(OutputTarget& target);
    int FinishPassedParts(OutputTarget& target);
    int64_t Offset(const OutputStream& stream, int64_t startPts) const;

    const SplitSettings settings_;
    const AVRational videoTimeBase_;
    const int videoStream_;
    int number_ = 1;           // the part target.context writes
    int64_t startPts_ = 0;     // its first video pts
    bool sizePassed_ = false;  // it reached settings_.bytes
    std::vector<OpenPart> older_;
    // By stream index: the pts of its last packet and its time base; a stream takes
    // part in the closing of a part once it has given a packet (the video always).
    std::vector<int64_t> lastPts_;
    std::vector<AVRational> timeBase_;
};

// The split outputs' cuts before the video frame with this pts is sent; forces it to
// a keyframe when one cut. False when a part could not be opened (that output's
// writeError says why).
bool PrepareSplitCuts(OutputPart& out, int64_t videoPts);

}  // namespace sorvane
