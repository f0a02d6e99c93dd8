#pragma once

namespace sorvane {

struct RecorderState;

// Opens the loopback stream of the default output device. Host thread, during Init.
bool OpenSpeakerDevice();

// Thread body: loopback packets into speakerQueue until Stop. Ends at once when the
// system sound is not recorded.
void SpeakerCapture(RecorderState* recorder);

}  // namespace sorvane
