#include "platform/loopback.h"

namespace sorvane {

HResult CreateDeviceEnumerator(AudioDeviceEnumerator** enumerator) {
    *enumerator = nullptr;
    return static_cast<HResult>(0x80004001);  // not implemented
}

void FreeMixFormat(MixFormat* format) { delete format; }

}  // namespace sorvane
