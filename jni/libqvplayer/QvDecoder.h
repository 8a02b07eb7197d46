// QvDecoder: base of the two decoder threads. QvDecoderAudio ("audio
// decoder") turns audio packets into PCM chunks and advances the playback
// clock; QvDecoderVideo ("video decoder") turns video packets into YUV420P
// pictures, paced against that clock.
#pragma once

#include "QvThread.h"

class QvPlayer;

class QvDecoder : public QvThread {
public:
    QvDecoder(char* name, QvPlayer* player);

    void handleRun() override;  // runs decode()
    virtual void decode() = 0;

    QvPlayer* mPlayer;  // not owned
};

class QvDecoderAudio : public QvDecoder {
public:
    explicit QvDecoderAudio(QvPlayer* player);
    void stop() override;
    void decode() override;
};

class QvDecoderVideo : public QvDecoder {
public:
    explicit QvDecoderVideo(QvPlayer* player);
    void stop() override;
    void decode() override;
};
