#pragma once
// What sorvane-record tells its user on standard error: progress while recording,
// then a summary read back from the written file.
#include <cstdint>
#include <deque>
#include <string>

namespace sorvane_record {

// The library's figures a progress line shows (GetRecordingStats).
struct Figures {
    int64_t framesEncoded = 0;
    int64_t framesDropped = 0;  // by the encoder falling behind, and while the output was lost
    int64_t bitRate = 0;        // bits per second over the last 5 s
};

// One line rewritten in place on a terminal; a plain line about once a second
// otherwise, so logs and pipes get readable text.
class Progress {
public:
    explicit Progress(bool terminal);
    // Takes a reading; prints when a new line is due, with the rate of the last second:
    // the encoder holds frames back at first, so the average would lag for long.
    void Update(double seconds, const Figures& figures, const char* state);
    // The last line, with the average rate, printed whether due or not; ends the
    // terminal's line.
    void Finish(double seconds, const Figures& figures, const char* state);
    // Clears the terminal's line before other text goes to standard error.
    void Interrupt();

private:
    struct Reading {
        double seconds;
        int64_t frames;
    };
    void Print(double seconds, const Figures& figures, double rate, const char* state);

    bool terminal_;
    std::deque<Reading> readings_;
    double nextAt_ = 0;
    bool lineOpen_ = false;
};

// Prints the container's streams, duration, size and the video frames the file holds as
// written (framesWritten, the library's count). False (after a message) when the file
// cannot be read or holds no video.
bool PrintSummary(const std::string& path, int64_t framesWritten);

// After a failed recording: how many frames of the written file can still be read.
void PrintReadable(const std::string& path);

}  // namespace sorvane_record
