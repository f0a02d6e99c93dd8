#pragma once
// The capture thread of one sound source, the same for every source: its deliveries
// go onto its lane of the bus through a BusInput; a source that fails is replaced by
// silence in real time and opened again ("<Name> lost: <reason>", "<Name> back"); at
// Stop what was captured up to Stop's moment is written, the lane is padded or cut to
// that moment and closed, and the source's stop message is logged.
#include <cstdint>
#include <functional>

namespace sorvane {

class BusInput;
class SoundSource;
struct Lifecycle;

// Now on the recording's time, in microseconds; tests drive their own.
using ClockFn = std::function<int64_t()>;

// Thread body. Ends with the lane closed whichever way it ends.
void CaptureSource(SoundSource& source, BusInput& input, const Lifecycle& life, const ClockFn& now);

}  // namespace sorvane
