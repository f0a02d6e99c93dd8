#include "sorvane.h"

extern "C" SORVANE_API int32_t GetMicrophoneList(char*, int32_t*) { return -1; }
