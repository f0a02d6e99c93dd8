/*
 * Plays a host that feeds images and its own sound to the library in real time, and measures the
 * recorded pictures afterwards. The recording half paces its steps on the steady clock and keeps a
 * running count of samples sent, from which each block's size follows. The reading half decodes
 * the video stream and reduces each picture to a time and a light or dark verdict, so a test can
 * compare when a flash was sent with when it shows.
 */
#include "support/host_sound_driver.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "sorvane.h"
#include "support/stdout_capture.h"

namespace sorvane_test {

RecordResult RecordWithHostSound(const HostSoundRun& run) {
    constexpr int kWidth = 320, kHeight = 240;
    const std::vector<uint8_t> white(kWidth * kHeight * 4, 255);
    std::vector<uint8_t> black(kWidth * kHeight * 4, 0);
    // Every fourth byte is set to opaque, so black differs from white in the three colour bytes
    // and not in alpha.
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    RecordResult result;
    StdoutCapture capture;
    const float none = 0;
    if (run.declare) SendAudio(&none, 0, run.channels, run.rate);
    result.initOk = Init(run.path.c_str(), kWidth, kHeight, 4, 0, run.fps, run.micName.c_str(), run.speaker);
    if (result.initOk) {
        const auto start = std::chrono::steady_clock::now();
        const auto step = std::chrono::duration<double>(1.0 / run.fps);
        int64_t sent = 0;
        std::vector<float> block;
        for (int n = 0;; ++n) {
            // Each step's time is computed from the start and not from the previous step, so late
            // wakeups do not add up.
            const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * n);
            std::this_thread::sleep_until(at);
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed >= run.seconds) break;
            const bool switched = run.switchStep >= 0 && n >= run.switchStep;
            const int channels = switched ? run.channels2 : run.channels;
            const int rate = switched ? run.rate2 : run.rate;
            // The count of samples sent is carried over into the new rate, so that it still stands
            // for the same moment: 48000 samples sent at 48000 Hz become 32000 at 32000 Hz.
            // Without this the next block would have the wrong length.
            if (n == run.switchStep) sent = std::llround(static_cast<double>(sent) * run.rate2 / run.rate);
            const bool isWhite = run.white && run.white(n, sent);
            SendImg(isWhite ? white.data() : black.data());
            // The sound from this image to the next one, by the host's clock.
            if (n % run.burstSteps != 0) continue;
            // The total owed by the end of this burst, not the size of one block, so rounding
            // never accumulates. At 30 fps, 48000 Hz, speed 1 and one step per burst, step 0 gives
            // 1600 and step 1 gives 3200, so each sends 1600.
            const int64_t due = std::llround((n + run.burstSteps) * (1.0 / run.fps) * rate * run.speed);
            block.resize(static_cast<size_t>(due - sent) * channels);
            for (int64_t i = sent; i < due; ++i)
                for (int c = 0; c < channels; ++c)
                    block[static_cast<size_t>(i - sent) * channels + c] = run.sample ? run.sample(i, c, rate) : 0.0f;
            if (due > sent) SendAudio(block.data(), static_cast<int32_t>(due - sent), channels, rate);
            sent = due;
        }
        Stop();
        result.done = WaitUntilDone();
    }
    result.log = capture.Finish();
    return result;
}

std::vector<FrameShade> FrameShades(const std::string& path) {
    std::vector<FrameShade> shades;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return shades;
    avformat_find_stream_info(input, nullptr);
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVCodecContext* decoder = nullptr;
    if (index >= 0) {
        const AVStream* stream = input->streams[index];
        decoder = avcodec_alloc_context3(avcodec_find_decoder(stream->codecpar->codec_id));
        avcodec_parameters_to_context(decoder, stream->codecpar);
        if (avcodec_open2(decoder, decoder->codec, nullptr) < 0) avcodec_free_context(&decoder);
    }
    if (decoder) {
        const AVRational tb = input->streams[index]->time_base;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        int64_t first = AV_NOPTS_VALUE;
        const auto drain = [&] {
            while (avcodec_receive_frame(decoder, frame) >= 0) {
                double sum = 0;
                for (int y = 0; y < frame->height; ++y)
                    for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
                const int64_t pts = frame->best_effort_timestamp;
                // Times count from the first decoded picture, so a file whose pts start above zero
                // still begins at 0 seconds.
                if (first == AV_NOPTS_VALUE) first = pts;
                shades.push_back({(pts - first) * av_q2d(tb), sum / (frame->width * frame->height) > 128});
            }
        };
        while (av_read_frame(input, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) drain();
            av_packet_unref(packet);
        }
        // A null packet puts the decoder in draining mode; the pictures it still holds back come
        // out in the last drain.
        avcodec_send_packet(decoder, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }
    avformat_close_input(&input);
    return shades;
}

}  // namespace sorvane_test
