#pragma once
// The mux thread's steps beside its loop. Mux thread only.
#include <thread>
#include <vector>

#include "record/recorder_state.h"

namespace sorvane {

// The capture threads a mux thread starts and owns: one per sound source.
struct CaptureThreads {
    std::vector<std::thread> threads;
    // Starts each source's capture onto its lane of the bus, in the sources' order.
    // False when the system refused a thread; those started are left to Join, and the
    // lanes of the others are closed.
    bool Start(RecorderState& r);
    // Joins those still joinable.
    void Join();
};

void JoinSampler(RecorderState& r);

// Gives up an output whose failure cannot be mended (its writeError says why): it
// takes nothing more, the recording's status takes its failure, and with other
// outputs left a message names it ("Output ended: ..."); they go on.
void EndOutput(RecorderState& r, OutputTarget& target);

// Writes the trailer of every output whose header went out and that is still
// connected; a failure there is noted for the outputs not already given up.
void FinishOutputs(RecorderState& r);

// The way out after the mux thread failed: ends the sampler's writes, discards what
// the audio producers queue until Stop, joins the capture threads and the sampler,
// writes the trailers (of the outputs whose header was written) and ends the recording, so the
// host gets IsDone and whatever reached the output stays readable.
// soundStuck: after Stop a sound source did not end (see EndWithStuckSource); its
// threads are not waited for.
void RecoverAfterFailure(RecorderState& r, CaptureThreads& threads, bool soundStuck = false);

// The end of a recording whose sound source hangs: the file is complete, so the
// output and the picture are released and done is set, with the source counted as
// lost; the sound part stays with its threads, joined (once their source lets go)
// before it is released and the record reset. Until then `started` stays set, so a
// new Init is refused.
void EndWithStuckSource(RecorderState& r, CaptureThreads& threads);

}  // namespace sorvane
