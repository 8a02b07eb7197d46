// QvPlayer: the engine object, one per media player. Its fields are the
// shared state of the pipeline: every worker holds a pointer to its player
// and works on them directly.
//
// States (values are single bits; below STATE_PREPARED means not prepared):
//
//   operation              in state              new state
//   construction, init     any                   STATE_IDLE
//   setDataSource          STATE_IDLE, path      STATE_INITIALIZED
//   setDataSource          otherwise             STATE_ERROR (EVENT_ERROR)
//   prepare                STATE_INITIALIZED     STATE_PREPARING, then
//                                                STATE_PREPARED or STATE_ERROR
//   prepare                otherwise             STATE_ERROR (EVENT_PREPARE_FAILED)
//   prepareAsync, no thread any                  STATE_ERROR (EVENT_ERROR)
//   start                  STATE_PREPARED        STATE_PAUSED while the threads
//                                                start, then STATE_STARTED or
//                                                STATE_ERROR (EVENT_ERROR)
//   start                  STATE_PAUSED          STATE_STARTED
//   start                  STATE_STARTED         unchanged
//   start                  otherwise             unchanged (EVENT_ERROR)
//   pause                  STATE_STARTED         STATE_PAUSED
//   stop                   workers running       STATE_STOPPED
//   demux thread ends      any                   STATE_COMPLETED
//                                                (EVENT_PLAYBACK_COMPLETE
//                                                unless resetting)
//   reset, release         any                   STATE_IDLE
//
// Threads: the control operations run on the binding's threads, one at a
// time. Locked ones take mLock (never recursive); workers never take it, so
// none may call a locked operation: stop() waits for them while holding it.
// The flags, the state, the positions and the timing values are shared
// without the lock, as atomics.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

extern "C" {
#include <libavformat/avformat.h>
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "QvPlayerListener.h"

class IEGL;
class QvQueue;
class QvParser;
class QvDecoderAudio;
class QvDecoderVideo;
class IRendererAudio;
class QvRendererVideo;

enum {
    STATE_ERROR = 0,
    STATE_IDLE = 1,
    STATE_INITIALIZED = 2,
    STATE_PREPARING = 4,
    STATE_PREPARED = 8,
    STATE_STARTED = 32,
    STATE_PAUSED = 64,
    STATE_STOPPED = 128,
    STATE_COMPLETED = 256,
};

class QvPlayer {
public:
    QvPlayer();
    ~QvPlayer();

    virtual void notify(int msg, int ext1, int ext2);

    void init();
    void lock();
    void unlock();

    void setListener(QvPlayerListener* listener);
    void setEGL(IEGL* egl);
    void setVideoSurface(JNIEnv* env, jobject surface);
    int setDataSource(const char* url);

    int prepare();
    int prepareAsync();
    static void* prepareThread(void* player);

    void start();
    void pause();
    void stop();
    void flush();
    void reset();
    void release();
    int suspend();
    int resume();

    void getVideoWidth(int* width);
    void getVideoHeight(int* height);

    void getDuration(int* msec);
    void getCurrentPosition(int* msec);
    void getBufferredPosition(int* msec);
    void setCurrentPosition(double msec);
    void seekTo(int msec);
    void resetSeeking();

    static int default_interrupt_cb();
    static int interrupt_cb();

    // --- set by the control operations ---
    pthread_t mPrepareThread;
    pthread_mutex_t mLock;  // the player lock
    QvPlayerListener* mListener;  // owned

    // --- built by prepare, destroyed by reset ---
    AVFormatContext* mFormatCtx;
    IEGL* mEGL;  // owned from setEGL on
    QvQueue* mAudioPacketPool;
    QvQueue* mAudioPacketQueue;
    QvQueue* mVideoPacketPool;
    QvQueue* mVideoPacketQueue;
    QvQueue* mAudioPCMQueue;
    QvQueue* mAudioPCMPool;
    QvQueue* mVideoFrameQueue;
    QvQueue* mVideoFramePool;
    QvParser* mParser;
    QvDecoderAudio* mAudioDecoder;
    IRendererAudio* mAudioRenderer;
    QvDecoderVideo* mVideoDecoder;
    QvRendererVideo* mVideoRenderer;
    SwsContext* mSwsCtx;
    int mPictureSize;
    uint8_t* mPictureBuffer;
    AVFrame* mPicture;  // planes point into mPictureBuffer
    AVFrame* mDecodedFrame;

    // --- set by prepare, read-only afterwards ---
    int mAudioStreamIndex;
    int mVideoStreamIndex;
    AVCodecContext* mAudioCodecCtx;  // non-null: open
    AVCodecContext* mVideoCodecCtx;
    int mChannels;
    int mSampleRate;
    int mSampleFormat;
    uint8_t* mAudioBuffer;
    int mAudioBufferSize;
    int mVideoWidth;
    int mVideoHeight;
    int64_t mDuration;  // microseconds
    char* mDataSource;  // malloc'd copy
    AVRational* mTimeBases;  // one per stream, array new
    float mFrameRate;

    // --- shared across threads (atomic) ---
    std::atomic<int64_t> mCurrentPosition;  // ms
    std::atomic<int64_t> mSeekPosition;     // ms
    std::atomic<int64_t> mRenderTime;       // us, last presentation
    std::atomic<int64_t> mScaleTime;        // us, last decode and conversion
    std::atomic<bool> mResetting;
    std::atomic<bool> mStopped;
    std::atomic<bool> mSeeking;
    std::atomic<int> mState;

    // Largest timestamp of the video packets read so far, in the video
    // stream's time base; restarted from the target by a seek.
    std::atomic<int64_t> mBufferedTimestamp;
    // Makes this player's blocking FFmpeg I/O return at once: raised by
    // reset (and by stop while it joins the demux thread), cleared by
    // prepare. Read by the demuxer context's interrupt callback.
    std::atomic<bool> mAbortIO;
};
