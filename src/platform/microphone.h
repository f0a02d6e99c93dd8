#pragma once
// Microphones as the platform offers them: the FFmpeg input that opens one, the
// device string for a name the host passed, and the list of capture sources.
// Any thread; nothing here touches the recorder record.
#include <cstdint>
#include <string>

struct AVDeviceInfoList;
struct AVDictionary;

namespace sorvane {

// Name of the FFmpeg input format that opens microphones.
const char* MicrophoneInputFormatName();

// The string that input opens for the microphone the host named, its bytes as the
// host passed them: one of the names GetMicrophoneList lists, or the platform's own
// device name. On Linux the name is UTF-8 (validated here); empty when no listed
// source goes by it, since some servers would open their default source for a name
// they do not know. On Windows the name may be UTF-8 or in the ANSI code page: a
// listed name in UTF-8 wins, then the ANSI reading, which is also what is opened
// when neither is listed (the device reports its own failure).
std::string MicrophoneDeviceString(const std::string& hostName);

// True when the input must be opened, read and closed on one thread: it sets up the
// thread's object apartment when it opens and leaves it when it closes. Init then
// opens it only to check and probe it, and the capture thread opens it for itself.
bool MicrophoneOpensOnItsThread();

// Adds the options the input is opened with to *options.
void MicrophoneInputOptions(AVDictionary** options);

// True when the input stamps packets with the wall clock (av_gettime's time, in
// the stream's time base), so that sound captured before a moment can be told
// (core/timeline.h places the recording's origin on that clock).
bool MicrophoneTimestampsAreWallClock();

// The capture sources, each entry with the media types it provides. Negative
// (an AVERROR) when they cannot be listed. Free with avdevice_free_list_devices.
int ListMicrophoneSources(AVDeviceInfoList** list);

// GetMicrophoneList's result when the text does not fit the caller's buffer.
constexpr int32_t kMicrophoneListTooSmall = -2;

// The text GetMicrophoneList hands over for a list: one object per audio media type
// of an entry. *length holds the capacity of buffer on entry and the text's byte
// count on return. Returns the number of objects once the text is in buffer, or
// kMicrophoneListTooSmall with buffer untouched when it does not fit; a null buffer
// only asks for the size (and the count). Platform-neutral; it lives beside
// GetMicrophoneList.
int32_t WriteMicrophoneList(const AVDeviceInfoList& list, char* buffer, int32_t* length);

}  // namespace sorvane
