// QvRendererVideo: the video renderer thread ("video renderer"). Owns the GL
// context through its presenter; presents every picture of the picture
// queue as soon as it gets it and records how long that took.
#pragma once

#include "QvThread.h"

class QvPlayer;
class IGraphics;

class QvRendererVideo : public QvThread {
public:
    explicit QvRendererVideo(QvPlayer* player);

    void stop() override;
    void handleRun() override;

    QvPlayer* mPlayer;     // not owned
    IGraphics* mGraphics;  // renderer thread only; owned while render() runs
};
