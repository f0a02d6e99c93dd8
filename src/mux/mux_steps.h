#pragma once
// Pieces shared by the two mux loops. Mux thread only.
#include <thread>

#include "record/recorder_state.h"

namespace sorvane {

// The capture threads a mux thread starts and owns.
struct CaptureThreads {
    std::thread mic, speaker, mixer;
    // Starts MicCapture, then SpeakerCapture, then (when mixing) AudioMux, each on
    // the sound part. False when the system refused a thread; those started are left
    // to Join.
    bool Start(RecorderState& r, bool withMixer);
    // Joins those still joinable: microphone, loopback, mixer.
    void Join();
};

void JoinSampler(RecorderState& r);

// Marks every audio queue as ended. Once the capture threads are joined nothing more
// comes; a producer that closed its own queue already is not disturbed.
void CloseAudioQueues(RecorderState& r);

// The way out after the mux thread failed: ends the sampler's writes, discards what
// the audio producers queue until Stop, joins the capture threads and the sampler,
// writes the trailer (when a header was written) and ends the recording, so the
// host gets IsDone and whatever reached the output stays readable.
// soundStuck: after Stop a sound source did not end (see EndWithStuckSource); its
// threads are not waited for.
void RecoverAfterFailure(RecorderState& r, AudioQueue* audioQueue, CaptureThreads& threads, bool soundStuck = false);

// The end of a recording whose sound source hangs: the file is complete, so the
// output and the picture are released and done is set; the sound part stays with
// its threads, joined (once their source lets go) before it is released and the
// record reset. Until then `started` stays set, so a new Init is refused.
void EndWithStuckSource(RecorderState& r, CaptureThreads& threads);

}  // namespace sorvane
