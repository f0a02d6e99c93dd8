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

// The string that input opens for the microphone the host named (UTF-8): one of
// the names GetMicrophoneList lists, or the platform's own device name. Empty when
// the platform lists its sources and none goes by that name, since some servers
// would open their default source for a name they do not know.
std::string MicrophoneDeviceString(const std::string& name);

// True when the input must be opened, read and closed on one thread: it sets up the
// thread's object apartment when it opens and leaves it when it closes. Init then
// opens it only to check and probe it, and the capture thread opens it for itself.
bool MicrophoneOpensOnItsThread();

// Adds the options the input is opened with to *options.
void MicrophoneInputOptions(AVDictionary** options);

// True when the input stamps packets with the wall clock (av_gettime's time, in
// the stream's time base), so that sound captured before a moment can be told.
bool MicrophoneTimestampsAreWallClock();

// The capture sources, each entry with the media types it provides. Negative
// (an AVERROR) when they cannot be listed. Free with avdevice_free_list_devices.
int ListMicrophoneSources(AVDeviceInfoList** list);

// The text GetMicrophoneList hands over for a list: one object per audio media type
// of an entry. Copies the text to buffer, its byte count to length, and returns the
// number of objects. Platform-neutral; it lives beside GetMicrophoneList.
int32_t WriteMicrophoneList(const AVDeviceInfoList& list, char* buffer, int32_t* length);

}  // namespace sorvane
