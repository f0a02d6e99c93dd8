#pragma once
// What the Windows test host does under Wine and what the Linux checks expect of
// it, in one place so the two cannot drift apart. Plain data: built for both.
#include <climits>

namespace sorvane_wine {

// Recordings without sound, made one after the other by one host process.
struct VideoCase {
    const char* name;       // files: <name><ext>, <name>.txt, <name>.image
    const char* ext;
    int width, height, bytesPerPixel, flag, fps;
    const char* timecode;   // passed with the first image, or null for SendImg only
    int outWidth, outHeight, cropX, cropY;  // the standard size the image snaps to
    bool timecodeInMetadata;  // the container keeps the timecode where it can be read back
};

constexpr double kVideoSeconds = 1.5;

inline constexpr VideoCase kVideoCases[] = {
    {"mp4_rgba_snapped", ".mp4", 1366, 768, 4, 0, 30, "01:02:03:04", 1280, 720, 43, 24, true},
    {"mkv_rgb_mirror", ".mkv", 640, 480, 3, 1, 25, "10:00:00:00", 640, 480, 0, 0, true},
    {"flv_vertical", ".flv", 640, 480, 4, 2, 30, nullptr, 640, 480, 0, 0, false},
    {"ts_rotate", ".ts", 640, 480, 4, 3, 30, nullptr, 640, 480, 0, 0, false},
};

// Two outputs from one encode, both split every kSplitLength seconds, in a folder whose
// name holds a dot (the parts' numbers go before the file's extension, not the folder's).
constexpr char kSplitFolder[] = "split.dir";
constexpr char kSplitFirst[] = "split.dir\\first.mkv";
constexpr char kSplitSecond[] = "split.dir\\second.mp4";
constexpr int kSplitLength = 1;
constexpr double kSplitSeconds = 2.5;

// Init arguments refused with their message; nothing is recorded.
struct BadInit {
    const char* name;
    bool nullPath;
    const char* file;  // in the results directory; its path stands for %s in the message
    int width, height, bytesPerPixel, flag, fps;
    bool nullMic;
    const char* message;
};

inline constexpr BadInit kBadInits[] = {
    {"null path", true, nullptr, 640, 480, 4, 0, 30, false, "Init: outputPath is null\n"},
    {"empty path", false, nullptr, 640, 480, 4, 0, 30, false, "Init: no output path given\n"},
    {"null mic", false, "a.mkv", 640, 480, 4, 0, 30, true,
     "Init: micName is null; pass \"\" to record without a microphone\n"},
    {"bpp 2", false, "a.mkv", 640, 480, 2, 0, 30, false, "Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not 2\n"},
    {"bpp -4", false, "a.mkv", 640, 480, -4, 0, 30, false,
     "Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not -4\n"},
    {"zero width", false, "a.mkv", 0, 480, 4, 0, 30, false, "Init: invalid image size 0x480\n"},
    {"negative size", false, "a.mkv", -640, -480, 4, 0, 30, false, "Init: invalid image size -640x-480\n"},
    {"32-bit overflow", false, "a.mkv", 40000, 40000, 4, 0, 30, false,
     "Init: an image of 40000x40000 pixels is too large\n"},
    {"fps 0", false, "a.mkv", 640, 480, 4, 0, 0, false, "Init: fps must be between 1 and 240, not 0\n"},
    {"fps max", false, "a.mkv", 640, 480, 4, 0, INT_MAX, false,
     "Init: fps must be between 1 and 240, not 2147483647\n"},
    {"flag 4", false, "a.mkv", 640, 480, 4, 4, 30, false, "flag unsupport!\n"},
    {"too small", false, "a.mkv", 300, 200, 4, 0, 30, false,
     "Init: no standard video size fits in a 300x200 image; the smallest are 320x240 and, upright, 480x640\n"},
    {"unknown container", false, "a.unknownext", 640, 480, 4, 0, 30, false,
     "Record: No Audio\nFailed to create output context.\n"},
    {"path is a directory", false, "dir.mkv", 640, 480, 4, 0, 30, false,
     "Init: the output path '%s' is a directory; give a file name inside it\n"},
    {"missing directory", false, "missing/a.mkv", 640, 480, 4, 0, 30, false,
     "Record: No Audio\nCould not open output '%s'.\nNo such file or directory\n"},
};

// The first of two Inits in a row, whose empty file the second one removes: "ä" in UTF-8.
constexpr char kDiscardedName[] = "discard-\xC3\xA4.mkv";

// Messages of the other refusals the host provokes.
constexpr char kNotPrepared[] = "SendImg: no recording is prepared; call Init first\n";
constexpr char kNullImage[] = "SendImg: image is null\n";
constexpr char kNullTimecode[] = "SendImgWithTimeCode: timecode is null\n";
constexpr char kListNulls[] = "GetMicrophoneList: length must not be null\n";

// Names outside every ANSI code page, in UTF-8 (scripts/test-windows makes them): a
// test microphone's description, and a folder the tool records into and reads from.
constexpr char kWideMicName[] = "Sorvane-Mikro-\xC3\xA4\xC3\xB6\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC";
constexpr char kWideFolder[] = "dir \xC3\xA4 \xE6\x97\xA5\xE6\x9C\xAC";

// The host marks each call in its standard output, between the library's messages,
// so the checks can cut the log into what each call printed.
constexpr char kMarker[] = "@@sorvane-wine ";

// Sound recordings: how long, and the tones the test server plays. Wine's sound
// streams sometimes start delivering up to two seconds late (the library fills that
// time with silence), so the tones are looked for near the end.
constexpr double kSoundSeconds = 5.0;
constexpr double kSpeakerToneHz = 1000;
constexpr double kMicToneHz = 600;

// A host that returns from main during a recording, without Stop: how long it records
// first (scripts/test-windows bounds how long its process may take to exit).
constexpr double kExitSeconds = 3.0;
// How long the host that unloads the library mid-recording lives on after it.
constexpr double kUnloadedSeconds = 3.0;

}  // namespace sorvane_wine
