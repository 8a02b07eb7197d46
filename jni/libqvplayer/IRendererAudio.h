// IRendererAudio: the player's handle on its audio output.
#pragma once

class QvPlayer;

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
