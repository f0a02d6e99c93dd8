/*
 * Opens the AAC encoder, settling its format before avcodec_open2 fixes it. Rate and layout are
 * picked from the lists the codec publishes, while planar float is required outright. Any failure
 * is logged and gives null, with an allocated context freed first.
 */
#include "audio/audio_encoder.h"

#include <cstdlib>

#include "core/ffmpeg.h"
#include "core/log.h"

namespace sorvane {

int ChooseSampleRate(const int* supported) {
    if (!supported) return kAudioSampleRate;
    int best = 0;
    for (const int* r = supported; *r; ++r) {
        // A best of 0 means none taken yet. With 32000 and 48000 listed, the distances are 12100
        // and 3900, so 48000 replaces 32000.
        if (best == 0 || std::abs(kAudioSampleRate - *r) < std::abs(kAudioSampleRate - best)) best = *r;
    }
    return best;
}

AVChannelLayout ChooseChannelLayout(const AVChannelLayout* supported) {
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (!supported) return stereo;
    AVChannelLayout chosen{};
    if (supported[0].nb_channels != 0) chosen = supported[0];
    // An entry without channels ends the list; an empty list yields a zeroed layout, which
    // OpenAudioEncoder replaces with the two-channel default.
    for (const AVChannelLayout* l = supported; l->nb_channels != 0; ++l) {
        if (av_channel_layout_compare(l, &stereo) == 0) return stereo;
    }
    return chosen;
}

AVCodecContext* OpenAudioEncoder() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        Log("Codec aac not found\n");
        return nullptr;
    }
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    if (!enc) {
        Log("codec context allocate failed\n");
        return nullptr;
    }

    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    bool supported = false;
    for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_FLTP) supported = true;
    if (!supported) {
        Log("Encoder does not support such sample format\n");
        avcodec_free_context(&enc);
        return nullptr;
    }

    enc->sample_rate = ChooseSampleRate(codec->supported_samplerates);
    AVChannelLayout layout = ChooseChannelLayout(codec->ch_layouts);
    if (layout.nb_channels != 2) {
        // The queues carry two channels whatever the encoder lists.
        av_channel_layout_uninit(&layout);
        av_channel_layout_default(&layout, 2);
    }
    av_channel_layout_copy(&enc->ch_layout, &layout);
    enc->codec_tag = 0;
    // Must be set before the open: it puts the AAC configuration in extradata, where containers
    // such as MP4 need it.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (avcodec_open2(enc, codec, nullptr) < 0) {
        Log("Can not open the audio encoder\n");
        avcodec_free_context(&enc);
        return nullptr;
    }
    return enc;
}

}  // namespace sorvane
