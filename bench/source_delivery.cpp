// How soon a sound source delivers after it is opened, and where its first sound lands
// in a recording. Run against a sound server by bench/source_delivery, which makes the
// sources; one measurement per process.
//
//   bench_source_delivery open DEVICE
//       opens DEVICE as the library does on Linux (FFmpeg's "pulse" input, no options)
//       and prints the seconds from the open's start to its return (open_s), to the
//       first packet (packet_s) and to the first sample above 1 % of full scale (sound_s);
//       gives up after 6 s (the figure is then "none")
//   bench_source_delivery record --mic NAME --speaker 0|1 --delay S --frequency F OUT.mkv
//       Init, S seconds, then images at 30 fps for 3 s, Stop, IsDone; prints the file
//       time of the first sound (first_sound_s): where the tone F first reaches a tenth
//       of the level it ends at
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include "sorvane.h"
#include "support/sound_analysis.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGiveUpSeconds = 6;
constexpr double kSoundLevel = 0.01;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The largest magnitude in a packet of the pulse input's PCM, as a share of full scale.
double Peak(const AVPacket& packet, AVCodecID codec) {
    double peak = 0;
    if (codec == AV_CODEC_ID_PCM_F32LE) {
        const size_t n = static_cast<size_t>(packet.size) / sizeof(float);
        for (size_t i = 0; i < n; ++i) {
            float v;
            std::memcpy(&v, packet.data + i * sizeof v, sizeof v);
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
        }
    } else {  // the input's default, signed 16-bit
        const size_t n = static_cast<size_t>(packet.size) / sizeof(int16_t);
        for (size_t i = 0; i < n; ++i) {
            int16_t v;
            std::memcpy(&v, packet.data + i * sizeof v, sizeof v);
            peak = std::max(peak, std::abs(v) / 32768.0);
        }
    }
    return peak;
}

// Negative: never within the bound.
std::string Figure(double seconds) {
    if (seconds < 0) return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

int Open(const char* device) {
    avdevice_register_all();
    const AVInputFormat* format = av_find_input_format("pulse");
    if (!format) return 1;
    const auto start = Clock::now();
    // A source that never delivers would hold a read forever; the bound ends it.
    AVFormatContext* input = avformat_alloc_context();
    if (!input) return 1;
    input->interrupt_callback.callback = [](void* from) {
        return Since(*static_cast<const Clock::time_point*>(from)) > kGiveUpSeconds + 1 ? 1 : 0;
    };
    input->interrupt_callback.opaque = const_cast<Clock::time_point*>(&start);
    if (avformat_open_input(&input, device, format, nullptr) < 0) {
        std::fprintf(stderr, "cannot open %s\n", device);
        return 1;
    }
    const double opened = Since(start);
    const AVCodecID codec = input->nb_streams > 0 ? input->streams[0]->codecpar->codec_id : AV_CODEC_ID_NONE;
    double packet = -1, sound = -1;
    AVPacket* p = av_packet_alloc();
    while (sound < 0 && Since(start) < kGiveUpSeconds && av_read_frame(input, p) >= 0) {
        if (packet < 0) packet = Since(start);
        if (Peak(*p, codec) > kSoundLevel) sound = Since(start);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&input);
    std::printf("open_s=%s packet_s=%s sound_s=%s\n", Figure(opened).c_str(), Figure(packet).c_str(),
                Figure(sound).c_str());
    return 0;
}

int Record(int argc, char** argv) {
    std::string mic, out;
    bool speaker = false;
    double delay = 0, frequency = 440;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--mic" && hasValue) mic = argv[++i];
        else if (a == "--speaker" && hasValue) speaker = std::strcmp(argv[++i], "1") == 0;
        else if (a == "--delay" && hasValue) delay = std::atof(argv[++i]);
        else if (a == "--frequency" && hasValue) frequency = std::atof(argv[++i]);
        else out = a;
    }
    if (out.empty()) return 2;
    constexpr int kWidth = 640, kHeight = 480, kFps = 30;
    const std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight * 4, 128);
    if (!Init(out.c_str(), kWidth, kHeight, 4, 0, kFps, mic.c_str(), speaker)) return 1;
    // The host's own pause between Init and its first picture: the case measured.
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    const auto start = Clock::now();
    for (int n = 0; Since(start) < 3.0; ++n) {
        SendImg(image.data());
        std::this_thread::sleep_until(start + n * std::chrono::microseconds(1000000 / kFps));
    }
    Stop();
    const auto stopped = Clock::now();
    while (!IsDone() && Since(stopped) < 30) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!IsDone()) return 1;

    const sorvane_test::PlacedSound sound = sorvane_test::DecodePlacedSound(out);
    const double steady = sorvane_test::SteadyToneLevel(sound, frequency);
    const auto onset = steady > 0.01 ? sorvane_test::ToneOnsetSeconds(sound, frequency, 0.1 * steady) : std::nullopt;
    std::printf("first_sound_s=%s\n", onset ? Figure(*onset).c_str() : "none");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "open") == 0) return Open(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "record") == 0) return Record(argc, argv);
    std::fprintf(stderr,
                 "usage: bench_source_delivery open DEVICE\n"
                 "       bench_source_delivery record --mic NAME --speaker 0|1 --delay S --frequency F OUT.mkv\n");
    return 2;
}
