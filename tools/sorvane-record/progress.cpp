/*
 * Turns the recorder's running figures into progress lines on standard error and, once recording
 * is over, reopens the written file through FFmpeg to report what it holds. Update stores every
 * reading but prints only when a line is due, while Finish prints at once; both go through the
 * private Print, which remembers whether a terminal line is still open. Interrupt ends that line,
 * so it has to run before other text is printed. PrintSummary and PrintReadable share OpenWritten,
 * which counts packets by demuxing without decoding, and each closes the input it gets back.
 */
#include "progress.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "print.h"

namespace sorvane_record {
namespace {

// Intervals and window are in seconds, the unit of the times passed to Update.
constexpr double kTerminalInterval = 0.25;
constexpr double kLineInterval = 1.0;
constexpr double kRateWindow = 1.0;

// Picks the unit before rounding: 1536 gives "1.5 KiB", while 1048575 is still below the MiB limit
// and gives "1024.0 KiB".
std::string Bytes(long long n) {
    char text[32];
    if (n < 1024)
        std::snprintf(text, sizeof text, "%lld bytes", n);
    else if (n < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", n / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", n / (1024.0 * 1024.0));
    return text;
}

}  // namespace

Progress::Progress(bool terminal) : terminal_(terminal) {}

std::string BitRate(int64_t bitsPerSecond) {
    char text[32];
    if (bitsPerSecond < 1000000)
        std::snprintf(text, sizeof text, "%.0f kbit/s", bitsPerSecond / 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f Mbit/s", bitsPerSecond / 1e6);
    return text;
}

// A negative rate means that none is known yet and shows as "-".
void Progress::Print(double seconds, const Figures& figures, double rate, const char* state) {
    char rateText[32] = "-";
    if (rate >= 0) std::snprintf(rateText, sizeof rateText, "%.1f", rate);
    // The qualified name is needed because a plain Print would find this member. On a terminal,
    // "\r" goes back to the line's start and "\033[K" erases what a longer previous line left
    // behind.
    sorvane_record::Print(stderr, "%s%s %6.1f s  %6lld frames encoded  %s fps  %lld dropped  %s%s",
                          terminal_ ? "\r" : "", state, seconds, static_cast<long long>(figures.framesEncoded),
                          rateText, static_cast<long long>(figures.framesDropped), BitRate(figures.bitRate).c_str(),
                          terminal_ ? "\033[K" : "\n");
    lineOpen_ = terminal_;
    std::fflush(stderr);
}

void Progress::Update(double seconds, const Figures& figures, const char* state) {
    const int64_t frames = figures.framesEncoded;
    // Readings are kept even when no line is due, as the rate needs them. The front becomes the
    // newest one at least kRateWindow old: with readings at 0, 0.5, 1.0 and 1.5 s, the one at 0 is
    // dropped and the rate spans 0.5 to 1.5 s.
    readings_.push_back({seconds, frames});
    while (readings_.size() > 1 && readings_[1].seconds <= seconds - kRateWindow) readings_.pop_front();
    if (seconds < nextAt_) return;
    nextAt_ = seconds + (terminal_ ? kTerminalInterval : kLineInterval);
    const Reading& then = readings_.front();
    const double span = seconds - then.seconds;
    // Under half a window the rate would be too rough, so -1 is passed; this also avoids dividing
    // by the zero span of the first reading.
    Print(seconds, figures, span >= kRateWindow / 2 ? static_cast<double>(frames - then.frames) / span : -1, state);
}

void Progress::Finish(double seconds, const Figures& figures, const char* state) {
    Print(seconds, figures, seconds > 0 ? static_cast<double>(figures.framesEncoded) / seconds : -1, state);
    Interrupt();
}

// The newline leaves the last progress text visible. A second call prints nothing, nor does a call
// when output is not a terminal.
void Progress::Interrupt() {
    if (lineOpen_) sorvane_record::Print(stderr, "\n");
    lineOpen_ = false;
}

namespace {

// Opens the written file and counts its packets per stream (an audio stream the
// library adds without sound shows as empty). Null after a message when it cannot be read.
AVFormatContext* OpenWritten(const std::string& path, std::vector<int64_t>* packets) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0) {
        // Needed when only the stream probing failed; after a failed open the pointer is null and
        // this does nothing.
        avformat_close_input(&input);
        Print(stderr, "sorvane-record: the written file '%s' cannot be read\n", path.c_str());
        return nullptr;
    }
    packets->assign(input->nb_streams, 0);
    if (AVPacket* packet = av_packet_alloc()) {
        // Any error ends the loop just as the end of the file does, so a damaged file yields the
        // count up to that point.
        while (av_read_frame(input, packet) >= 0) {
            if (packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < input->nb_streams)
                ++(*packets)[packet->stream_index];
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    return input;
}

}  // namespace

void PrintReadable(const std::string& path) {
    std::vector<int64_t> packets;
    AVFormatContext* input = OpenWritten(path, &packets);
    if (!input) return;
    long long frames = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) frames += packets[i];
    Print(stderr, "sorvane-record: '%s' holds %lld readable frames\n", path.c_str(), frames);
    avformat_close_input(&input);
}

bool PrintSummary(const std::string& path, int64_t framesWritten) {
    std::vector<int64_t> packets;
    AVFormatContext* input = OpenWritten(path, &packets);
    if (!input) return false;

    // The container the library chose from the name, not the demuxer's family of them.
    const AVOutputFormat* written = av_guess_format(nullptr, path.c_str(), nullptr);
    // The name is UTF-8, as FFmpeg takes it; the narrow file functions of Windows
    // would read it in the ANSI code page.
    std::error_code failed;
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    const auto bytes = std::filesystem::file_size(file, failed);
    const std::string size = failed ? "size unknown" : Bytes(static_cast<long long>(bytes));
    // FFmpeg gives the duration in units of 1/AV_TIME_BASE s: 2500000 becomes 2.50 s. An unknown
    // one shows as 0.
    const double duration = input->duration != AV_NOPTS_VALUE ? input->duration / static_cast<double>(AV_TIME_BASE) : 0;
    Print(stderr, "sorvane-record: wrote %s: %s, %.2f s, %s, %lld frames written\n", path.c_str(),
          written ? written->name : input->iformat->name, duration, size.c_str(), static_cast<long long>(framesWritten));
    bool video = false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* s = input->streams[i];
        const AVCodecParameters* p = s->codecpar;
        const char* codec = avcodec_get_name(p->codec_id);
        const long long n = packets[i];
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            // A video stream without packets does not count as video, so the result stays false
            // for it.
            video = video || n > 0;
            const AVRational rate = s->avg_frame_rate.num ? s->avg_frame_rate : s->r_frame_rate;
            Print(stderr, "  stream %u: video %s %dx%d, %.4g fps, %lld packets\n", i, codec, p->width,
                  p->height, rate.den ? av_q2d(rate) : 0.0, n);
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            Print(stderr, "  stream %u: audio %s %d Hz, %d channels, %lld packets%s\n", i, codec,
                  p->sample_rate, p->ch_layout.nb_channels, n, n ? "" : " (no sound)");
        } else {
            Print(stderr, "  stream %u: %s %s, %lld packets\n", i,
                  av_get_media_type_string(p->codec_type) ? av_get_media_type_string(p->codec_type) : "data",
                  codec, n);
        }
    }
    avformat_close_input(&input);
    if (!video) Print(stderr, "sorvane-record: the written file '%s' holds no video\n", path.c_str());
    return video;
}

}  // namespace sorvane_record
