// QvRendererAudioTrack: the audio output on the platform's audio track
// service (android::AudioTrack and android::AudioSystem in "libmedia.so"),
// bound at run time with dlopen and dlsym.
//
// Life:
//   not ready   set-up failed (no player, no library, an entry point
//               missing, a refused frame-count query, no memory, a track
//               that failed its check twice); only the destructor follows
//   ready       the track is built, checked and started (during prepare);
//               it plays silence until the thread feeds it
//   playing     the thread, started last by the player's start, writes each
//               PCM chunk; while the player is paused it writes nothing and
//               the track runs dry
//   stopped     the PCM queue aborted, the track stopped and flushed, the
//               thread ended; the track is never started again
//   destroyed   the track destroyed and its storage freed, the library closed
//
// Threads: the constructor and stop run on the control thread (stop with the
// player lock held, while the render thread may be blocked in the track's
// write: the track accepts stop and flush from another thread and the stop
// makes the write return). The renderer takes no lock of its own; mStopped
// and mState are the player's atomics.
#pragma once

#include <sys/types.h>

#include "IRendererAudio.h"
#include "QvThread.h"

struct node;

class QvRendererAudioTrack : public IRendererAudio, public QvThread {
public:
    // channels, sampleRate and sampleFormat (FFmpeg's number: 0 unsigned
    // 8-bit, 1 signed 16-bit) describe the decoded PCM. Sets mReady; starts
    // no thread.
    QvRendererAudioTrack(QvPlayer* player, int channels, int sampleRate, int sampleFormat);
    ~QvRendererAudioTrack() override;

    int start() override;
    void stop() override;
    void handleRun() override;
    void render();

    // Platform entry points, as the library defines them: members take the
    // track storage as their object.
    typedef int (*GetOutputFrameCountFn)(int* frameCount, int streamType);
    typedef int (*GetOutputLatencyFn)(unsigned int* latencyMs, int streamType);
    typedef int (*GetOutputSamplingRateFn)(int* sampleRate, int streamType);
    typedef int (*GetMinFrameCountFn)(int* frameCount, int streamType, unsigned int sampleRate);
    typedef void (*TrackCallbackFn)(int event, void* user, void* info);
    typedef void (*TrackCtorFn)(void* track, int streamType, unsigned int sampleRate, int format,
                                int channels, int frameCount, unsigned int flags,
                                TrackCallbackFn callback, void* user, int notificationFrames,
                                int sessionId);
    typedef void (*TrackCtorLegacyFn)(void* track, int streamType, unsigned int sampleRate,
                                      int format, int channels, int frameCount, unsigned int flags,
                                      TrackCallbackFn callback, void* user,
                                      int notificationFrames);
    typedef void (*TrackDtorFn)(void* track);
    typedef int (*TrackInitCheckFn)(const void* track);
    typedef void (*TrackStartFn)(void* track);
    typedef void (*TrackStopFn)(void* track);
    typedef ssize_t (*TrackWriteFn)(void* track, const void* buffer, unsigned int sizeBytes);
    typedef void (*TrackFlushFn)(void* track);

    // --- set by the constructor, read-only afterwards ---
    void* mLibHandle;  // null before opening, when opening failed, after closing
    void* mTrack;      // 512 bytes of malloc, holding the platform track; owned
    GetOutputFrameCountFn mGetOutputFrameCount;
    GetOutputLatencyFn mGetOutputLatency;
    GetOutputSamplingRateFn mGetOutputSamplingRate;
    GetMinFrameCountFn mGetMinFrameCount;
    TrackCtorFn mTrackCtor;
    TrackCtorLegacyFn mTrackCtorLegacy;
    TrackDtorFn mTrackDtor;
    TrackInitCheckFn mTrackInitCheck;
    TrackStartFn mTrackStart;
    TrackStopFn mTrackStop;
    TrackWriteFn mTrackWrite;
    TrackFlushFn mTrackFlush;

protected:
    // The same set-up on another build of the platform library (tests).
    QvRendererAudioTrack(QvPlayer* player, int channels, int sampleRate, int sampleFormat,
                         const char* libraryName);

private:
    bool setUp(const char* libraryName, int channels, int sampleRate, int sampleFormat);
    bool bindEntryPoints();
    bool frameCountFor(int rate, int* frameCount);
    bool createTrack(int rate, int format, int mask, int frameCount);
    void fail();
    void writeChunk(const node* chunk);
};
