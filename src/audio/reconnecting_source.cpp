/*
 * Ends an outage or the whole track by settling the writer first and logging the stored message
 * only afterwards.
 */
#include "audio/reconnecting_source.h"

#include "core/log.h"

namespace sorvane {

void ReconnectingSource::Back(SwrContext* resampler) {
    lost_ = false;
    writer_.Resume(resampler);
    Log("%s", backMessage_);
}

void ReconnectingSource::Finish(bool started, int64_t endUs) {
    if (started)
        writer_.Finish(endUs);
    else
        writer_.Close();
    Log("%s", stopMessage_);
}

}  // namespace sorvane
