// sorvane-record: records a test pattern through the library, as a host would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "test_pattern.h"

namespace {

struct Options {
    std::string output;
    double seconds = 5;
    int width = 1280, height = 720, bpp = 4, fps = 30, flip = 0;
    std::string mic;
    bool listMics = false;
};

std::atomic<int64_t> gFramesEncoded{0};

void OnFrame(int32_t frameIndex, int64_t) { gFramesEncoded = static_cast<int64_t>(frameIndex) + 1; }

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: sorvane-record [options] OUTPUT\n"
                 "  --seconds N       length of the recording (default 5)\n"
                 "  --size WxH        size of the pushed images (default 1280x720)\n"
                 "  --bpp 3|4         RGB24 or RGBA images (default 4)\n"
                 "  --fps N           frame rate (default 30)\n"
                 "  --flip MODE       none, mirror, vertical or rotate180 (default none)\n"
                 "  --mic NAME        also record this microphone (a name from --list-mics)\n"
                 "usage: sorvane-record --list-mics\n"
                 "  prints the microphones, one name per line\n");
}

bool ParseFlip(const char* s, int* flip) {
    const char* names[] = {"none", "mirror", "vertical", "rotate180"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(s, names[i]) == 0) return *flip = i, true;
    return false;
}

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "--seconds") {
            if (!(v = value()) || (o->seconds = std::atof(v)) <= 0) return false;
        } else if (a == "--size") {
            if (!(v = value()) || std::sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
        } else if (a == "--bpp") {
            if (!(v = value()) || ((o->bpp = std::atoi(v)) != 3 && o->bpp != 4)) return false;
        } else if (a == "--fps") {
            if (!(v = value()) || (o->fps = std::atoi(v)) < 1) return false;
        } else if (a == "--flip") {
            if (!(v = value()) || !ParseFlip(v, &o->flip)) return false;
        } else if (a == "--mic") {
            if (!(v = value()) || !*v) return false;
            o->mic = v;
        } else if (a == "--list-mics") {
            o->listMics = true;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else if (o->output.empty()) {
            o->output = a;
        } else {
            return false;
        }
    }
    return o->listMics || !o->output.empty();
}

void AppendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads the JSON string whose opening quote is at text[*at]; leaves *at behind the
// closing quote. The library's text is ASCII: everything else comes as \u escapes.
bool ReadJsonString(const std::string& text, size_t* at, std::string* out) {
    auto hex4 = [&](size_t from, uint32_t* value) {
        if (from + 4 > text.size()) return false;
        *value = 0;
        for (size_t i = from; i < from + 4; ++i) {
            const char h = text[i];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return false;
            *value = *value * 16 + static_cast<uint32_t>(d);
        }
        return true;
    };
    size_t i = *at + 1;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
            *out += text[i++];
            continue;
        }
        if (++i >= text.size()) return false;
        const char e = text[i++];
        switch (e) {
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t c = 0;
                if (!hex4(i, &c)) return false;
                i += 4;
                uint32_t low = 0;
                if (c >= 0xD800 && c < 0xDC00 && i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u' &&
                    hex4(i + 2, &low) && low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                AppendUtf8(c, out);
                break;
            }
            default: *out += e; break;  // \" \\ \/
        }
    }
    if (i >= text.size()) return false;
    *at = i + 1;
    return true;
}

// Prints the microphones the library lists, one per line, as Init takes them.
int ListMicrophones() {
    // The library cannot say how much room the text needs; a host sizes generously.
    std::vector<char> buffer(1 << 20);
    int32_t length = 0;
    const int32_t count = GetMicrophoneList(buffer.data(), &length);
    if (count < 0) {
        std::fprintf(stderr, "sorvane-record: the microphones could not be listed (is a sound server running?)\n");
        return 3;
    }
    const std::string text(buffer.data(), static_cast<size_t>(length));
    const std::string key = "\"microphone_name\":";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        std::string name;
        if (!ReadJsonString(text, &at, &name)) break;
        std::printf("%s\n", name.c_str());
    }
    if (count == 0) std::fprintf(stderr, "sorvane-record: no microphones\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        Usage(stderr);
        return 2;
    }
    if (o.listMics) return ListMicrophones();
    SetTimeStampCallback(OnFrame);
    if (!Init(o.output.c_str(), o.width, o.height, o.bpp, o.flip, o.fps, o.mic.c_str(), false)) {
        std::fprintf(stderr, "sorvane-record: the recorder refused the settings\n");
        return 3;
    }
    sorvane_record::TestPattern pattern(o.width, o.height, o.bpp);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto length = std::chrono::duration<double>(o.seconds);
    const auto period = std::chrono::duration<double>(1.0 / o.fps);
    for (int64_t n = 0;; ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * n);
        if (due - start >= length) break;
        std::this_thread::sleep_until(due);
        SendImg(pattern.Render(n));
    }
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fprintf(stderr, "sorvane-record: wrote %s (%lld frames)\n", o.output.c_str(),
                 static_cast<long long>(gFramesEncoded.load()));
    return 0;
}
