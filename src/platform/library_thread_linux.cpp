#include "platform/library_thread.h"

#include <system_error>
#include <thread>

#include "platform/broken_pipe.h"

namespace sorvane {

bool StartLibraryThread(void (*body)(void*), void* arg) {
    try {
        // The recording's writes fail with EPIPE rather than end the host; the
        // threads this one starts inherit the mask.
        std::thread([body, arg] {
            BlockBrokenPipeSignalOnThisThread();
            body(arg);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace sorvane
