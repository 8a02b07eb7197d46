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
//
// Blocking input: the demuxer context carries this player's own interrupt
// callback, which aborts FFmpeg I/O while mAbortIO is raised. reset and
// release raise it before they wait for anything, so an open, probe, read or
// seek of this player that hangs on the network returns at once; init lowers
// it again. Other players are not affected.
//
// Preparation threads: every thread prepareAsync creates is joined by reset
// (or by the destructor) before anything is torn down, so no preparation
// can outlive the objects it works on.
//
// A player whose lock could not be created is unusable: initCheck() gives
// -1 and the owner must delete it without calling any other operation.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stdarg.h>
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

// FFmpeg's log output: switched off unless qvlog_enable() (always 0) says
// otherwise. qvlog_callback formats a line with its context prefixes and
// writes it nowhere.
int qvlog_enable();
void qvlog_callback(void* avcl, int level, const char* fmt, va_list vl);

class QvPlayer {
public:
    QvPlayer();
    // Joins a preparation thread still running (its I/O aborted first);
    // does not tear the pipeline down: the owner calls release() first.
    ~QvPlayer();

    // 0 when the player can be used, -1 when its lock could not be created.
    int initCheck() const;

    virtual void notify(int msg, int ext1, int ext2);

    void init();
    void lock();
    void unlock();

    void setListener(QvPlayerListener* listener);
    // Takes ownership. A bridge given while one is held is deleted at once:
    // the old one before the video renderer exists, the new one after.
    void setEGL(IEGL* egl);
    void setVideoSurface(JNIEnv* env, jobject surface);
    int setDataSource(const char* url);

    // Opens and probes the input, selects and opens the first audio and
    // video streams; sends EVENT_VIDEO_SIZE with mLock held, then
    // EVENT_PREPARED (0) or one EVENT_OPEN_FAILED / EVENT_PREPARE_FAILED (-1)
    // after unlocking. Holds mLock throughout; may block on the input until
    // reset or release aborts it.
    int prepare();
    // Runs prepare() on a new thread; 0, or -1 (EVENT_ERROR, STATE_ERROR)
    // when no thread could be created.
    int prepareAsync();
    static void* prepareThread(void* player);
    // Called by prepare only, with mLock held: 0, or -1 with STATE_ERROR.
    int prepareAudio();
    int prepareVideo();
    // The last step of prepare, with mLock held: the eight queues, then the
    // five workers; starts no thread. 0, or -1 at the first failure, with
    // what was made left in the fields for reset.
    int assemblePipeline();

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
    // The demuxer context's interrupt callback; opaque is the player.
    // Any thread that runs FFmpeg I/O on this player's input.
    static int ioInterrupt(void* opaque);

    // At most this many preparation threads wait to be joined at a time;
    // prepareAsync beyond it fails as when no thread can be created.
    static const int kMaxPrepareThreads = 4;

    // --- set by the control operations ---
    pthread_t mPrepareThread;  // the latest preparation thread
    pthread_mutex_t mLock;  // the player lock
    bool mLockReady;  // mLock was created; set by the constructor only
    QvPlayerListener* mListener;  // owned
    // Preparation threads not joined yet; control threads only.
    pthread_t mPrepareThreads[kMaxPrepareThreads];
    int mPrepareThreadCount;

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
    AVCodecContext* mAudioCodecCtx;  // owned; non-null: open
    AVCodecContext* mVideoCodecCtx;  // owned; non-null: open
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
    std::atomic<bool> mResetting;  // from the start of reset (or release) to its end
    std::atomic<bool> mStopped;
    std::atomic<bool> mSeeking;
    std::atomic<int> mState;

    // Largest timestamp of the video packets read so far, in the video
    // stream's time base; restarted from the target by a seek.
    std::atomic<int64_t> mBufferedTimestamp;
    // Makes this player's blocking FFmpeg I/O return at once: raised by
    // reset and release (and by the demux thread's stop while it joins),
    // lowered by init, so a prepare after a reset lets I/O block again.
    // Read by ioInterrupt.
    std::atomic<bool> mAbortIO;

private:
    // Sets STATE_ERROR, unlocks, sends the event; returns -1.
    int failPrepare(int event);
    // Opens and probes mDataSource into mFormatCtx: 0, or -1 when the input
    // cannot be opened or its stream information cannot be read.
    int openInput();
    // Raises mAbortIO and joins every preparation thread.
    void joinPrepareThreads();
};
