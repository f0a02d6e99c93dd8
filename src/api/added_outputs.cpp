// AddOutput: more outputs of the next recording, written from the same encode.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/recording.h"
#include "core/log.h"
#include "output/output_format.h"
#include "output/output_target.h"
#include "sorvane.h"

namespace {

// Any thread; the next Init takes the list and leaves it empty.
std::mutex gAddedMutex;
// Holds accepted names only, in call order, and at most kMaxOutputs - 1 of them.
std::vector<std::string> gAdded;

}  // namespace

std::vector<std::string> sorvane::TakeAddedOutputs() {
    std::lock_guard<std::mutex> lock(gAddedMutex);
    // The swap empties the list under the lock, so a later Init does not get the same outputs
    // again.
    return std::exchange(gAdded, {});
}

extern "C" SORVANE_API bool AddOutput(const char* path) {
    using namespace sorvane;
    if (!path || !*path) {
        Log("AddOutput: %s\n", path ? "no output path given" : "path is null");
        return false;
    }
    const std::string shown = OutputNameForMessages(path);
    if (IsReplayOnlyOutput(path)) {
        Log("AddOutput: 'replay:' is Init's output only; the replay buffer keeps every recording's packets\n");
        return false;
    }
    if (!ChooseOutputFormat(path)) {
        Log("AddOutput: no container is known for '%s'; name a file with its extension or a URL\n", shown.c_str());
        return false;
    }
    // One lock covers the count, the duplicate search and the append; otherwise two threads could
    // both take the last place or add the same name.
    std::lock_guard<std::mutex> lock(gAddedMutex);
    // The 1 stands for Init's own output. Were kMaxOutputs 4, three calls would succeed and the
    // fourth would find 3 + 1 >= 4.
    if (static_cast<int>(gAdded.size()) + 1 >= kMaxOutputs) {
        Log("AddOutput: at most %d outputs in all, Init's included; '%s' is not added\n", kMaxOutputs, shown.c_str());
        return false;
    }
    // Compares exact text only. Two spellings of one file both pass here; Init's CheckAddedOutputs
    // resolves them to places and refuses the second.
    for (const std::string& added : gAdded) {
        if (added == path) {
            Log("AddOutput: '%s' is already an output of the next recording\n", shown.c_str());
            return false;
        }
    }
    gAdded.emplace_back(path);
    return true;
}
