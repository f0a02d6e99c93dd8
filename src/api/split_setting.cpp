// SetSplit: a local recording continued into numbered files, from the next Init on.
#include <mutex>

#include "api/recording.h"
#include "core/log.h"
#include "output/split_files.h"
#include "sorvane.h"

namespace {

// Any thread; each Init reads it.
std::mutex gSplitMutex;
// Guarded by gSplitMutex as a pair, so a reader never gets the seconds of one call with the bytes
// of another.
sorvane::SplitSettings gSplit;

}  // namespace

sorvane::SplitSettings sorvane::SplitWanted() {
    std::lock_guard<std::mutex> lock(gSplitMutex);
    return gSplit;
}

extern "C" SORVANE_API void SetSplit(int32_t seconds, int64_t bytes) {
    using namespace sorvane;
    if (seconds < 0 || bytes < 0) {
        Log("SetSplit: seconds and bytes must be 0 (off) or more, not %d and %lld; the setting is unchanged\n",
            seconds, static_cast<long long>(bytes));
        return;
    }
    // Zero bytes skips this check, since it means no size limit; 1 byte is refused.
    if (bytes > 0 && bytes < kMinSplitBytes) {
        Log("SetSplit: files of %lld bytes are too small; the least is %lld bytes (1 MiB); the setting is unchanged\n",
            static_cast<long long>(bytes), static_cast<long long>(kMinSplitBytes));
        return;
    }
    // Locked only after both checks: a refused call leaves the earlier setting whole, and no
    // message is logged with the mutex held.
    std::lock_guard<std::mutex> lock(gSplitMutex);
    gSplit = SplitSettings{seconds, bytes};
}
