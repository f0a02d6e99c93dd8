// GetMicrophoneList: the platform's capture sources as a compact JSON text.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "platform/library_thread.h"
#include "platform/microphone.h"
#include "sorvane.h"

namespace sorvane {
namespace {

// How long the host waits for the sound system's list. FFmpeg's pulse listing waits
// on its main loop without a bound: a server that stopped answering holds it for good.
constexpr auto kListBound = std::chrono::seconds(10);

// One listing, shared by the caller and the thread that asks the sound system: the
// caller may give up on it, and the thread then frees the list when it ends.
struct Listing {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;                  // guarded by mutex
    bool abandoned = false;             // guarded by mutex
    int result = 0;                     // written by the thread before done
    AVDeviceInfoList* list = nullptr;   // the thread's until done; then the caller's, or freed if abandoned
};

void ListOnThread(void* raw) {
    const std::unique_ptr<std::shared_ptr<Listing>> owner(static_cast<std::shared_ptr<Listing>*>(raw));
    Listing& listing = **owner;
    AVDeviceInfoList* list = nullptr;
    const int result = ListMicrophoneSources(&list);
    std::lock_guard<std::mutex> lock(listing.mutex);
    if (listing.abandoned) {
        avdevice_free_list_devices(&list);
        return;
    }
    listing.result = result;
    listing.list = list;
    listing.done = true;
    listing.finished.notify_all();
}

// The list within kListBound: an AVERROR, else 0 with *list to free by the caller.
int ListWithinBound(AVDeviceInfoList** list) {
    auto listing = std::make_shared<Listing>();
    auto* handed = new std::shared_ptr<Listing>(listing);
    if (!StartLibraryThread(ListOnThread, handed)) {
        // No thread to be had: asked here, without the bound.
        delete handed;
        return ListMicrophoneSources(list);
    }
    std::unique_lock<std::mutex> lock(listing->mutex);
    if (!listing->finished.wait_for(lock, kListBound, [&] { return listing->done; })) {
        listing->abandoned = true;
        Log("GetMicrophoneList: the sound system gave no answer within %lld s\n",
            static_cast<long long>(kListBound.count()));
        return AVERROR(ETIMEDOUT);
    }
    *list = listing->list;
    return listing->result;
}

}  // namespace
}  // namespace sorvane

extern "C" SORVANE_API int32_t GetMicrophoneList(char* buffer, int32_t* length) {
    // A null buffer asks for the size; without a length there is nowhere to say it.
    if (!length) {
        sorvane::Log("GetMicrophoneList: length must not be null\n");
        return -1;
    }
    AVDeviceInfoList* list = nullptr;
    if (sorvane::ListWithinBound(&list) < 0) return -1;
    const int32_t count = sorvane::WriteMicrophoneList(*list, buffer, length);
    avdevice_free_list_devices(&list);
    return count;
}
