// IRendererAudio: the player's handle on its audio output.
#pragma once

class QvPlayer;

// The sample rates the platform track plays; the renderer clamps a stream's
// rate into this range, so PCM for it must be made at the clamped rate.
const int kRendererMinRateHz = 4000;
const int kRendererMaxRateHz = 48000;

inline int rendererRate(int rate)
{
    return rate < kRendererMinRateHz ? kRendererMinRateHz : rate > kRendererMaxRateHz ? kRendererMaxRateHz : rate;
}

class IRendererAudio {
public:
    IRendererAudio() : mReady(false), mPlayer(nullptr) {}
    virtual ~IRendererAudio() {}
    // Starts the output thread: 0 when it was created, -1 otherwise.
    virtual int start() = 0;
    // Wakes the thread, stops the output and waits for the thread to end.
    virtual void stop() = 0;

    // Written only by the implementation's constructor: the output is set
    // up and started.
    bool mReady;
    QvPlayer* mPlayer;  // not owned
};
