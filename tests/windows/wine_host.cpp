// The Windows test host: drives sorvane.dll through its public header the way an
// application does, under Wine, and leaves what it saw in the current directory
// for the Linux checks (tests/windows/checks) to read back.
//
//   sorvane-wine-host video                recordings of tests/windows/cases.h, in a row
//   sorvane-wine-host boundary             refused arguments, each call marked in stdout
//   sorvane-wine-host list NAME            GetMicrophoneList into NAME.json and NAME.txt:
//                                          the size asked, a 16-byte buffer, the exact size
//   sorvane-wine-host sound NAME MIC 0|1 [SECONDS]
//                                          a recording with sound: MIC ("" for none), speaker;
//                                          MIC as Windows hands it over (the ANSI code page)
//   sorvane-wine-host sound-utf8 NAME MIC 0|1
//                                          the same with MIC in UTF-8, read from the
//                                          command line's UTF-16
//   sorvane-wine-host exit NAME EXT        records 3 s into NAME<ext> and returns from
//                                          main without Stop, as a host that forgets it
//
// Each recording NAME leaves NAME<ext>, NAME.image (the bytes of the image sent) and
// NAME.txt (key=value lines: init, images, seconds, done, then one "callback" line per
// timestamp callback). Exit code 0 unless the host itself could not do its work.
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "sorvane.h"

using namespace sorvane_wine;

namespace {

using Clock = std::chrono::steady_clock;

void Mark(const char* format, ...) {
    std::printf("%s", kMarker);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

std::mutex callbackMutex;
std::vector<std::pair<int32_t, int64_t>> callbacks;

void OnTimestamp(int32_t frame, int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callbacks.emplace_back(frame, milliseconds);
}

// Square blocks, each a grey level of its own with a mild tint and an alpha: a
// wrong crop or orientation shows in the luma, while block edges between chroma
// samples (odd crop offsets) cost the encoder little.
std::vector<unsigned char> BlockImage(int width, int height, int bytesPerPixel, uint32_t seed) {
    std::vector<unsigned char> image(static_cast<size_t>(width) * height * bytesPerPixel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t h = (static_cast<uint32_t>(x / 16) * 73856093u) ^ (static_cast<uint32_t>(y / 16) * 19349663u) ^
                         (seed * 83492791u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            h ^= h >> 15;
            const int grey = 40 + static_cast<int>(h & 0xFF) * 176 / 255;
            const int tintR = static_cast<int>((h >> 8) & 0x3F) - 32, tintB = static_cast<int>((h >> 14) & 0x3F) - 32;
            unsigned char* p = &image[(static_cast<size_t>(y) * width + x) * bytesPerPixel];
            p[0] = static_cast<unsigned char>(grey + tintR);
            p[1] = static_cast<unsigned char>(grey - (tintR + tintB) / 2);
            p[2] = static_cast<unsigned char>(grey + tintB);
            if (bytesPerPixel == 4) p[3] = static_cast<unsigned char>(h >> 24);
        }
    return image;
}

bool WriteFile(const std::string& path, const void* data, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
    return std::fclose(f) == 0 && ok;
}

bool WaitUntilDone() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!IsDone()) {
        if (Clock::now() > until) return false;
        Sleep(10);
    }
    return true;
}

struct Take {
    std::string name, ext;
    int width = 640, height = 480, bytesPerPixel = 4, flag = 0, fps = 30;
    const char* timecode = nullptr;
    std::string mic;
    bool speaker = false;
    double seconds = 1;
};

// Init, an image every 10 ms for the take's length, Stop, IsDone polled.
bool Record(const Take& t, uint32_t seed) {
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callbacks.clear();
    }
    SetTimeStampCallback(OnTimestamp);
    const std::vector<unsigned char> image = BlockImage(t.width, t.height, t.bytesPerPixel, seed);
    if (!WriteFile(t.name + ".image", image.data(), image.size())) return false;
    const std::string path = t.name + t.ext;
    Mark("init %s", t.name.c_str());
    const bool ok = Init(path.c_str(), t.width, t.height, t.bytesPerPixel, t.flag, t.fps, t.mic.c_str(), t.speaker);
    Mark("init-result %d", ok ? 1 : 0);
    int images = 0;
    double seconds = 0;
    bool done = false;
    if (ok) {
        const auto start = Clock::now();
        do {
            if (images == 0 && t.timecode)
                SendImgWithTimeCode(image.data(), t.timecode);
            else
                SendImg(image.data());
            ++images;
            Sleep(10);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (seconds < t.seconds);
        Stop();
        done = WaitUntilDone();
    }
    Mark("done %s", t.name.c_str());
    std::string text = "init=" + std::to_string(ok ? 1 : 0) + "\nimages=" + std::to_string(images) +
                       "\nseconds=" + std::to_string(seconds) + "\ndone=" + std::to_string(done ? 1 : 0) + "\n";
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        for (const auto& [frame, ms] : callbacks)
            text += "callback=" + std::to_string(frame) + " " + std::to_string(ms) + "\n";
    }
    return WriteFile(t.name + ".txt", text.data(), text.size());
}

// kSplitFirst and kSplitSecond from one encode, split (the checks read the parts).
bool SplitOutputs() {
    CreateDirectoryA(kSplitFolder, nullptr);
    const std::vector<unsigned char> image = BlockImage(640, 480, 4, 9);
    Mark("split-init");
    const bool added = AddOutput(kSplitSecond);
    SetSplit(kSplitLength, 0);
    const bool ok = Init(kSplitFirst, 640, 480, 4, 0, 30, "", false);
    bool done = false;
    if (ok) {
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < kSplitSeconds) {
            SendImg(image.data());
            Sleep(10);
        }
        Stop();
        done = WaitUntilDone();
    }
    SetSplit(0, 0);
    Mark("split-done %d %d %d", added ? 1 : 0, ok ? 1 : 0, done ? 1 : 0);
    return added && ok && done;
}

int Video() {
    uint32_t seed = 1;
    for (const VideoCase& c : kVideoCases) {
        Take t;
        t.name = c.name;
        t.ext = c.ext;
        t.width = c.width;
        t.height = c.height;
        t.bytesPerPixel = c.bytesPerPixel;
        t.flag = c.flag;
        t.fps = c.fps;
        t.timecode = c.timecode;
        t.seconds = kVideoSeconds;
        if (!Record(t, seed++)) return 1;
    }
    return SplitOutputs() ? 0 : 1;
}

int Boundary() {
    CreateDirectoryA("dir.mkv", nullptr);
    const std::vector<unsigned char> image = BlockImage(640, 480, 4, 7);
    for (const BadInit& c : kBadInits) {
        const std::string path = c.file ? c.file : "";
        Mark("case %s|%s", c.name, path.c_str());
        const bool ok = Init(c.nullPath ? nullptr : path.c_str(), c.width, c.height, c.bytesPerPixel, c.flag, c.fps,
                             c.nullMic ? nullptr : "", false);
        Mark("result %d %d", ok ? 1 : 0, IsDone() ? 1 : 0);
        SendImg(image.data());
        Mark("after");
    }

    // Null images and timecodes during a prepared recording: refused, and the
    // recording goes on with the next real image.
    Mark("nulls-init");
    const bool ok = Init("nulls.mkv", 640, 480, 4, 0, 30, "", false);
    Mark("null-image %d", ok ? 1 : 0);
    SendImg(nullptr);
    Mark("null-timecode");
    SendImgWithTimeCode(image.data(), nullptr);
    Mark("null-both");
    SendImgWithTimeCode(nullptr, "00:00:01:00");
    Mark("nulls-record %d", IsDone() ? 1 : 0);
    for (int i = 0; i < 20; ++i) {
        SendImg(image.data());
        Sleep(10);
    }
    Stop();
    Mark("nulls-done %d", WaitUntilDone() ? 1 : 0);

    // A null buffer asks for the size (the list run checks it); a null length is refused.
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    Mark("list-null-length");
    const int b = GetMicrophoneList(buffer, nullptr);
    Mark("list-null-both %d %d", b, std::string(buffer, sizeof buffer) == std::string(sizeof buffer, 'x'));
    const int c = GetMicrophoneList(nullptr, nullptr);
    Mark("list-null-end %d", c);

    // A second Init discards the first one's empty file, also under a name outside
    // ASCII (output paths are UTF-8, as FFmpeg takes them).
    Mark("discard-first");
    const bool first = Init(kDiscardedName, 640, 480, 4, 0, 30, "", false);
    const bool second = Init("discard-second.mkv", 640, 480, 4, 0, 30, "", false);
    Mark("discard-result %d %d", first ? 1 : 0, second ? 1 : 0);
    // The second one is recorded and finished: the process leaves nothing prepared.
    const std::vector<unsigned char> frame = BlockImage(640, 480, 4, 5);
    for (int i = 0; i < 5; ++i) {
        SendImg(frame.data());
        Sleep(10);
    }
    Stop();
    Mark("discard-done %d", WaitUntilDone() ? 1 : 0);
    return 0;
}

// GetMicrophoneList into `capacity` bytes that lie between guard bytes: the result,
// the length it stored, the text, and whether every byte around the text kept its value.
struct Listing {
    int32_t result = 0, length = 0;
    std::string text;
    bool untouched = true;
};

Listing ListInto(int32_t capacity) {
    constexpr size_t kGuard = 64;
    const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    std::vector<char> memory(kGuard + room + kGuard, 'x');
    Listing l;
    l.length = capacity;
    l.result = GetMicrophoneList(memory.data() + kGuard, &l.length);
    const size_t used = l.result >= 0 && l.length >= 0 && static_cast<size_t>(l.length) <= room ? l.length : 0;
    l.text.assign(memory.data() + kGuard, used);
    for (size_t i = 0; i < memory.size(); ++i)
        if (i < kGuard || i >= kGuard + used) l.untouched = l.untouched && memory[i] == 'x';
    return l;
}

// Asks for the size, offers 16 bytes, then exactly the size (64 KiB when asking failed).
int List(const std::string& name) {
    int32_t needed = -7;
    const int32_t asked = GetMicrophoneList(nullptr, &needed);
    const Listing small = ListInto(16);
    const Listing exact = ListInto(asked >= 0 ? needed : 1 << 16);
    if (!WriteFile(name + ".json", exact.text.data(), exact.text.size())) return 1;
    const std::string text = "asked=" + std::to_string(asked) + "\nneeded=" + std::to_string(needed) +
                             "\nsmall=" + std::to_string(small.result) + "\nsmall_length=" +
                             std::to_string(small.length) + "\nsmall_untouched=" + std::to_string(small.untouched) +
                             "\nresult=" + std::to_string(exact.result) + "\nlength=" + std::to_string(exact.length) +
                             "\nbehind=" + std::to_string(exact.untouched ? 1 : 0) + "\n";
    return WriteFile(name + ".txt", text.data(), text.size()) ? 0 : 1;
}

// The command line's argument `index` in UTF-8, as the system keeps it in UTF-16.
std::string Utf8Argument(int index) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string text;
    if (wide && index < count) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, nullptr, 0, nullptr, nullptr);
        if (bytes > 1) {
            text.assign(static_cast<size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, text.data(), bytes, nullptr, nullptr);
            text.resize(static_cast<size_t>(bytes) - 1);
        }
    }
    LocalFree(wide);
    return text;
}

int Sound(const std::string& name, const std::string& mic, bool speaker, double seconds) {
    Take t;
    t.name = name;
    t.ext = ".mkv";
    t.mic = mic;
    t.speaker = speaker;
    t.seconds = seconds;
    return Record(t, 11) ? 0 : 1;
}

// Images for kExitSeconds, then main returns with the recording still running:
// the process exit ends it. NAME.txt is written before, as the process may not get
// as far as anything after main.
int ExitWithoutStop(const std::string& name, const std::string& ext) {
    const std::vector<unsigned char> image = BlockImage(640, 480, 4, 13);
    const bool ok = Init((name + ext).c_str(), 640, 480, 4, 0, 30, "", false);
    int images = 0;
    double seconds = 0;
    if (ok) {
        const auto start = Clock::now();
        do {
            SendImg(image.data());
            ++images;
            Sleep(10);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (seconds < kExitSeconds);
    }
    const std::string text = "init=" + std::to_string(ok ? 1 : 0) + "\nimages=" + std::to_string(images) +
                             "\nseconds=" + std::to_string(seconds) + "\n";
    if (!WriteFile(name + ".txt", text.data(), text.size())) return 1;
    Mark("returning");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "video" && argc == 2) return Video();
    if (command == "boundary" && argc == 2) return Boundary();
    if (command == "list" && argc == 3) return List(argv[2]);
    if (command == "sound" && (argc == 5 || argc == 6))
        return Sound(argv[2], argv[3], std::strcmp(argv[4], "1") == 0, argc == 6 ? std::atof(argv[5]) : kSoundSeconds);
    if (command == "sound-utf8" && argc == 5)
        return Sound(argv[2], Utf8Argument(3), std::strcmp(argv[4], "1") == 0, kSoundSeconds);
    if (command == "exit" && argc == 4) return ExitWithoutStop(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: %s video | boundary | list NAME | sound NAME MIC 0|1 [SECONDS] | sound-utf8 NAME MIC 0|1 | "
                 "exit NAME EXT\n",
                 argv[0]);
    return 2;
}
