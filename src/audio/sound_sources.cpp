/*
 * Holds the process-wide microphone parameter cache and tears down the sound objects, nulling
 * freed pointers so that a repeated Release skips them.
 */
#include "audio/sound_sources.h"

#include "core/ffmpeg.h"
#include "platform/loopback.h"

namespace sorvane {

MicParamCache micParamCache;

namespace {

void FreeFilter(AVFilterContext*& filter) {
    if (filter) avfilter_free(filter);
    filter = nullptr;
}

void FreeAudioFifo(AudioQueue& queue) {
    if (queue.fifo) av_audio_fifo_free(queue.fifo);
    queue.fifo = nullptr;
}

}  // namespace

void SoundSources::Release() {
    FreeAudioFifo(micQueue);
    FreeAudioFifo(speakerQueue);
    FreeAudioFifo(mixQueue);
    swr_free(&micResampler);
    swr_free(&speakerResampler);
    if (micInput) avformat_close_input(&micInput);
    avcodec_parameters_free(&micParameters);
    // Filters go before their graph: avfilter_free detaches each one from it, whereas freeing the
    // graph first would leave these pointers dangling.
    FreeFilter(speakerSourceFilter);
    FreeFilter(micSourceFilter);
    FreeFilter(mixSinkFilter);
    avfilter_graph_free(&mixGraph);
    ReleaseInterface(deviceEnumerator);
    ReleaseInterface(renderDevice);
    ReleaseInterface(audioClient);
    ReleaseInterface(captureClient);
    // From here on WakeAll finds null and leaves loopbackEvent alone.
    samplesReadyEvent.store(nullptr);
    if (mixFormat) FreeMixFormat(mixFormat);
    mixFormat = nullptr;
}

}  // namespace sorvane
