#pragma once

struct AVCodecContext;

namespace sorvane {

struct Lifecycle;
struct SoundSources;

// Builds the graph that mixes microphone and system sound. Host thread, during Init.
bool InitMixFilter(SoundSources& s, const AVCodecContext& encoder);

// Thread body: pairs of blocks from micQueue and speakerQueue, mixed, into mixQueue.
void AudioMux(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder);

}  // namespace sorvane
