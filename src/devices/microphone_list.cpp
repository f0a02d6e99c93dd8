// GetMicrophoneList: the platform's capture sources as a compact JSON text.
#include "core/ffmpeg.h"
#include "core/log.h"
#include "platform/microphone.h"
#include "sorvane.h"

extern "C" SORVANE_API int32_t GetMicrophoneList(char* buffer, int32_t* length) {
    // A null buffer asks for the size; without a length there is nowhere to say it.
    if (!length) {
        sorvane::Log("GetMicrophoneList: length must not be null\n");
        return -1;
    }
    AVDeviceInfoList* list = nullptr;
    if (sorvane::ListMicrophoneSources(&list) < 0) return -1;
    const int32_t count = sorvane::WriteMicrophoneList(*list, buffer, length);
    avdevice_free_list_devices(&list);
    return count;
}
