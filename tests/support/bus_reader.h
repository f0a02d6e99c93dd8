#pragma once
// Reads an audio bus as the mux thread does (AudioBus::TakeMixed), for tests of what
// a source put on its lane: with one lane the mix is that lane's samples as written.
#include <cstddef>
#include <vector>

namespace sorvane {
class AudioBus;
}

namespace sorvane_test {

struct BusSamples {
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

// Everything the bus gives until every lane is closed; waits for the close.
BusSamples TakeUntilEnded(sorvane::AudioBus& bus);

// Exactly n samples that the bus holds now, appended to *out; false (nothing taken)
// when it does not hold them without waiting.
bool TakeHeld(sorvane::AudioBus& bus, int n, BusSamples* out);

}  // namespace sorvane_test
