/*
 * std::thread reports a failed start by throwing system_error, which becomes false here: body has
 * then not run.
 */
#include "platform/library_thread.h"

#include <system_error>
#include <thread>

namespace sorvane {

bool StartLibraryThread(void (*body)(void*), void* arg) {
    try {
        std::thread(body, arg).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace sorvane
