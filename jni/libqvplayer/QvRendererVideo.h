// QvRendererVideo: the video renderer thread ("video renderer"), the last
// stage of the video pipeline. It presents every picture of the player's
// mVideoFrameQueue as soon as it gets it, records how long that took in
// mRenderTime and returns the node to mVideoFramePool.
//
// Life: constructed by prepare; running from start until its loop sees
// mStopped; ended once render() has returned. Never run twice. The presenter
// lives exactly as long as one run of render(), so the GL context and every
// GL call belong to this thread.
//
// Threads: the loop reads the player's fields without the player lock
// (mStopped and mState on every pass); stop() runs on the thread that stops
// the player, under its lock, and returns after the presenter has been
// deleted and the bridge released on the renderer thread.
#pragma once

#include "QvThread.h"

class QvPlayer;
class IGraphics;
struct node;

// Final: the player deletes it through its own type (no virtual destructor).
class QvRendererVideo final : public QvThread {
public:
    explicit QvRendererVideo(QvPlayer* player);

    // Aborts the picture queue (so a blocked get returns null) and joins;
    // returns at once when the thread is not running.
    void stop() override;
    void handleRun() override;  // runs render()

    // Creates the presenter, runs the loop, deletes the presenter.
    void render();
    // Presents one picture node and records the time it took.
    void process(node* picture);

    QvPlayer* mPlayer;     // not owned
    IGraphics* mGraphics;  // renderer thread only; owned while render() runs
};
