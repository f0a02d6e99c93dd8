#include "platform/library_thread.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <new>

#include "platform/broken_pipe.h"

namespace sorvane {
namespace {

// The thread's reference on the library is its value of this key, and dlclose is the
// key's destructor: the C library drops the reference after the thread's start
// routine has returned into it, so no code of this library runs after the drop, which
// may be what unmaps it. Made once per load and never deleted: the C library may
// still be running the destructors of an ending thread when the library goes.
pthread_key_t* ReferenceKey() {
    static pthread_key_t key;
    // dlclose's int result is left in a register nobody reads (void (*)() is the
    // generic function pointer the conversion goes through).
    static const bool made =
        pthread_key_create(&key, reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose))) == 0;
    return made ? &key : nullptr;
}

// A new reference on the loaded object this code is part of; null when it is not a
// library of its own (the program itself, never unloaded).
void* ReferenceThisLibrary() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ReferenceKey), &info) || !info.dli_fname) return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// Threads started here whose body has not returned: each holds a reference, so the
// library's destructors running meanwhile means the process is exiting.
std::atomic<int> gBodiesRunning{0};

struct Start {
    void (*body)(void*);
    void* arg;
    void* library;  // the reference handed to the thread, or null
};

void* Run(void* raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    if (start.library) pthread_setspecific(*ReferenceKey(), start.library);
    // The recording's writes fail with EPIPE rather than end the host; the threads
    // this one starts inherit the mask.
    BlockBrokenPipeSignalOnThisThread();
    start.body(start.arg);
    --gBodiesRunning;
    return nullptr;
}

}  // namespace

bool StartLibraryThread(void (*body)(void*), void* arg) {
    pthread_key_t* key = ReferenceKey();
    Start* start = new (std::nothrow) Start{body, arg, key ? ReferenceThisLibrary() : nullptr};
    if (!start) return false;
    ++gBodiesRunning;
    pthread_attr_t attributes;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, Run, start) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        --gBodiesRunning;
        if (start->library) dlclose(start->library);
        delete start;
    }
    return started;
}

void KeepLibraryThroughExit() {
    if (gBodiesRunning.load() == 0) return;
    // A library thread ending while exit runs these destructors would drop the last
    // reference and unmap the code they are running: from here on it stays.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ReferenceKey), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace sorvane
