// A Windows host that loads sorvane.dll at run time, records into NAME<ext> for
// kExitSeconds and unloads the library with FreeLibrary: mid-recording without Stop
// ("running"), or right after Stop without waiting for IsDone ("stopped"). Then it
// lives on for a while, as a host that goes on after unloading a plug-in does.
//
//   sorvane-wine-unload-host NAME EXT running|stopped
//
// Leaves NAME.txt: init, images, seconds (the recording), unload_seconds (how long
// FreeLibrary took), loaded (whether the module was still there after it).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cases.h"

using namespace sorvane_wine;

namespace {

using InitFn = bool (*)(const char*, int, int, int, int, int, const char*, bool);
using SendImgFn = void (*)(const unsigned char*);
using StopFn = void (*)();

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[3]) != "running" && std::string(argv[3]) != "stopped")) {
        std::fprintf(stderr, "usage: %s NAME EXT running|stopped\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1], ext = argv[2];
    const bool stop = std::string(argv[3]) == "stopped";
    HMODULE library = LoadLibraryW(L"sorvane.dll");
    if (!library) return 1;
    const auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(library, "Init")));
    const auto sendImg = reinterpret_cast<SendImgFn>(reinterpret_cast<void*>(GetProcAddress(library, "SendImg")));
    const auto stopFn = reinterpret_cast<StopFn>(reinterpret_cast<void*>(GetProcAddress(library, "Stop")));
    if (!init || !sendImg || !stopFn) return 1;
    std::vector<unsigned char> image(640 * 480 * 4);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>((i / 4 % 640 / 16 * 37 + i / 4 / 640 / 16 * 91) & 0xFF);
    const bool ok = init((name + ext).c_str(), 640, 480, 4, 0, 30, "", false);
    int images = 0;
    double seconds = 0;
    const auto start = std::chrono::steady_clock::now();
    while (ok && seconds < kExitSeconds) {
        sendImg(image.data());
        ++images;
        Sleep(10);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (stop) stopFn();
    const auto unloading = std::chrono::steady_clock::now();
    FreeLibrary(library);
    const double unloadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - unloading).count();
    const bool loaded = GetModuleHandleW(L"sorvane.dll") != nullptr;
    // The host goes on: a thread of the library running in unmapped code would crash
    // it now, and a stopped recording has the time to be finished.
    Sleep(static_cast<DWORD>(kUnloadedSeconds * 1000));
    const std::string text = "init=" + std::to_string(ok ? 1 : 0) + "\nimages=" + std::to_string(images) +
                             "\nseconds=" + std::to_string(seconds) + "\nunload_seconds=" +
                             std::to_string(unloadSeconds) + "\nloaded=" + std::to_string(loaded ? 1 : 0) + "\n";
    FILE* f = std::fopen((name + ".txt").c_str(), "wb");
    if (!f) return 1;
    std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
