#include "QvPlayer.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "IEGL.h"
#include "IRendererAudio.h"
#include "QvDecoder.h"
#include "QvParser.h"
#include "QvQueue.h"
#include "QvRendererAudioTrack.h"
#include "QvRendererVideo.h"

namespace {

const int kAudioBufferSizeBytes = 192000;
// Nodes of each pool: the demux thread waits for a node of the packet's own
// stream, so these bound what is read ahead of the decoders.
const int kAudioPacketNodes = 4;
const int kVideoPacketNodes = 1000;
const int kAudioPCMNodes = 2;
const int kVideoFrameNodes = 2;
char kParserName[] = "qvparser";
const useconds_t kReleasePollUs = 100000;
// How many polls release gives a pending seek: the demux thread carries one
// out within its 400 ms pause step, unless it is waiting for a node or for
// the queues to drain, which the paused decoders never bring about.
const int kReleaseSeekPolls = 10;

template <typename T>
void deleteAndClear(T*& object)
{
    delete object;
    object = nullptr;
}

// Appends "[name @ address] " for a context whose first member is its class.
size_t formatPrefix(char* line, size_t used, size_t size, void* ctx)
{
    const AVClass* avc = *static_cast<AVClass**>(ctx);
    if (used >= size)
        return used;
    int n = snprintf(line + used, size - used, "[%s @ %p] ", avc->item_name(ctx), ctx);
    return n > 0 ? used + static_cast<size_t>(n) : used;
}

}  // namespace

int qvlog_enable()
{
    return 0;
}

void qvlog_callback(void* avcl, int level, const char* fmt, va_list vl)
{
    (void)level;
    char line[1024];
    size_t used = 0;
    line[0] = '\0';
    const AVClass* avc = avcl ? *static_cast<AVClass**>(avcl) : nullptr;
    if (avc) {
        if (avc->parent_log_context_offset) {
            void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(avcl) + avc->parent_log_context_offset);
            if (parent && *static_cast<AVClass**>(parent))
                used = formatPrefix(line, used, sizeof line, parent);
        }
        used = formatPrefix(line, used, sizeof line, avcl);
    }
    if (used < sizeof line)
        vsnprintf(line + used, sizeof line - used, fmt, vl);
}

QvPlayer::QvPlayer()
    : mPrepareThread(), mLockReady(false), mListener(nullptr), mPrepareThreads(), mPrepareThreadCount(0)
{
    // Every field gets its value even when the lock fails, so that the
    // destructor is safe; initCheck() tells the owner.
    mLockReady = pthread_mutex_init(&mLock, nullptr) == 0;
    init();
    if (!mLockReady)
        mState = STATE_ERROR;
}

QvPlayer::~QvPlayer()
{
    joinPrepareThreads();
    deleteAndClear(mListener);
    if (mLockReady)
        pthread_mutex_destroy(&mLock);
}

int QvPlayer::initCheck() const
{
    return mLockReady ? 0 : -1;
}

void QvPlayer::init()
{
    mFormatCtx = nullptr;
    mEGL = nullptr;
    mAudioPacketPool = nullptr;
    mAudioPacketQueue = nullptr;
    mVideoPacketPool = nullptr;
    mVideoPacketQueue = nullptr;
    mAudioPCMQueue = nullptr;
    mAudioPCMPool = nullptr;
    mVideoFrameQueue = nullptr;
    mVideoFramePool = nullptr;
    mParser = nullptr;
    mAudioDecoder = nullptr;
    mAudioRenderer = nullptr;
    mVideoDecoder = nullptr;
    mVideoRenderer = nullptr;
    mSwsCtx = nullptr;
    mPictureSize = 0;
    mPictureBuffer = nullptr;
    mPicture = nullptr;
    mDecodedFrame = nullptr;
    mAudioStreamIndex = -1;
    mVideoStreamIndex = -1;
    mAudioCodecCtx = nullptr;
    mVideoCodecCtx = nullptr;
    mChannels = 0;
    mSampleRate = 0;
    mSampleFormat = AV_SAMPLE_FMT_S16;
    mAudioBuffer = nullptr;
    mAudioBufferSize = 0;
    mVideoWidth = 0;
    mVideoHeight = 0;
    mDuration = -1;
    mCurrentPosition = -1;
    mSeekPosition = -1;
    mDataSource = nullptr;
    mTimeBases = nullptr;
    mRenderTime = 0;
    mScaleTime = 0;
    mFrameRate = 0.0f;
    mResetting = false;
    mStopped = true;
    mSeeking = false;
    mState = STATE_IDLE;
    mBufferedTimestamp = 0;
    mAbortIO = false;

    av_log_set_callback(qvlog_enable() ? qvlog_callback : nullptr);
}

void QvPlayer::lock()
{
    pthread_mutex_lock(&mLock);
}

void QvPlayer::unlock()
{
    pthread_mutex_unlock(&mLock);
}

void QvPlayer::notify(int msg, int ext1, int ext2)
{
    if (mListener)
        mListener->notify(msg, ext1, ext2);
}

void QvPlayer::setListener(QvPlayerListener* listener)
{
    lock();
    mListener = listener;
    unlock();
}

void QvPlayer::setEGL(IEGL* egl)
{
    lock();
    // The player owns every bridge it is given and keeps one. Before the
    // pipeline exists the new one replaces the old; once a video renderer
    // exists it may hold the current one, which therefore stays.
    if (egl != mEGL) {
        if (mVideoRenderer) {
            delete egl;
        } else {
            delete mEGL;
            mEGL = egl;
        }
    }
    unlock();
}

void QvPlayer::setVideoSurface(JNIEnv* env, jobject surface)
{
    (void)env;
    (void)surface;
}

int QvPlayer::setDataSource(const char* url)
{
    lock();
    char* copy = nullptr;
    if (mState == STATE_IDLE && url[0] != '\0')
        copy = static_cast<char*>(malloc(strlen(url) + 1));
    if (!copy) {
        mState = STATE_ERROR;
        unlock();
        notify(EVENT_ERROR, 0, 0);
        return -1;
    }
    memcpy(copy, url, strlen(url) + 1);
    mDataSource = copy;
    mState = STATE_INITIALIZED;
    unlock();
    return 0;
}

int QvPlayer::failPrepare(int event)
{
    mState = STATE_ERROR;
    unlock();
    notify(event, 0, 0);
    return -1;
}

int QvPlayer::openInput()
{
    // The callback is in place before the open, so that it covers the
    // connect, the open and the probe.
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx)
        return -1;
    ctx->interrupt_callback.callback = ioInterrupt;
    ctx->interrupt_callback.opaque = this;
    mFormatCtx = ctx;
    // On failure avformat_open_input frees the context and nulls mFormatCtx.
    if (avformat_open_input(&mFormatCtx, mDataSource, nullptr, nullptr) != 0)
        return -1;
    if (avformat_find_stream_info(mFormatCtx, nullptr) < 0)
        return -1;
    return 0;
}

int QvPlayer::prepare()
{
    lock();
    if (mState != STATE_INITIALIZED)
        return failPrepare(EVENT_PREPARE_FAILED);
    mState = STATE_PREPARING;
    if (mFormatCtx)
        return failPrepare(EVENT_PREPARE_FAILED);
    if (openInput() != 0)
        return failPrepare(EVENT_OPEN_FAILED);

    unsigned streams = mFormatCtx->nb_streams;
    if (streams == 0)
        return failPrepare(EVENT_PREPARE_FAILED);
    mTimeBases = new (std::nothrow) AVRational[streams];
    if (!mTimeBases)
        return failPrepare(EVENT_PREPARE_FAILED);
    for (unsigned i = 0; i < streams; i++)
        mTimeBases[i] = mFormatCtx->streams[i]->time_base;

    if (prepareAudio() != 0 || prepareVideo() != 0)
        return failPrepare(EVENT_PREPARE_FAILED);

    notify(EVENT_VIDEO_SIZE, mVideoWidth, mVideoHeight);

    if (assemblePipeline() != 0)
        return failPrepare(EVENT_PREPARE_FAILED);

    mState = STATE_PREPARED;
    unlock();
    notify(EVENT_PREPARED, 0, 0);
    return 0;
}

int QvPlayer::assemblePipeline()
{
    // What exists when a step fails stays for reset to delete.
    struct QueueSpec {
        QvQueue** field;
        QVQUEUE_TYPE type;
        int count;
        QVQUEUE_TYPE dataType;
    };
    const QueueSpec queues[] = {
        {&mAudioPacketPool, QVQUEUE_FREE, kAudioPacketNodes, QVQUEUE_AVPACKET},
        {&mAudioPacketQueue, QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET},
        {&mVideoPacketPool, QVQUEUE_FREE, kVideoPacketNodes, QVQUEUE_AVPACKET},
        {&mVideoPacketQueue, QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET},
        {&mAudioPCMPool, QVQUEUE_FREE, kAudioPCMNodes, QVQUEUE_AUDIO_PCM},
        {&mAudioPCMQueue, QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AVPACKET},
        {&mVideoFramePool, QVQUEUE_FREE, kVideoFrameNodes, QVQUEUE_VIDEO_YUV},
        {&mVideoFrameQueue, QVQUEUE_VIDEO_YUV, 0, QVQUEUE_AVPACKET},
    };
    for (const QueueSpec& q : queues) {
        *q.field = new (std::nothrow) QvQueue(q.type, q.count, q.dataType);
        if (!*q.field)
            return -1;
    }

    mParser = new (std::nothrow) QvParser(kParserName, this);
    if (!mParser)
        return -1;
    mAudioDecoder = new (std::nothrow) QvDecoderAudio(this);
    mVideoDecoder = new (std::nothrow) QvDecoderVideo(this);

    mAudioRenderer = new (std::nothrow) QvRendererAudioTrack(this, mChannels, mSampleRate, mSampleFormat);
    if (!mAudioRenderer || !mAudioRenderer->mReady)
        return -1;
    mVideoRenderer = new (std::nothrow) QvRendererVideo(this);
    if (!mVideoRenderer)
        return -1;
    return 0;
}

// The first stream of the type, or -1.
static int firstStream(AVFormatContext* ctx, AVMediaType type)
{
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        if (ctx->streams[i]->codecpar->codec_type == type)
            return static_cast<int>(i);
    }
    return -1;
}

// A decoder context for the stream, opened; null when there is no decoder
// for it or it does not open. The caller owns the result.
static AVCodecContext* openDecoder(AVStream* stream)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return nullptr;
    if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    ctx->pkt_timebase = stream->time_base;
    if (avcodec_open2(ctx, codec, nullptr) != 0)
        avcodec_free_context(&ctx);
    return ctx;
}

int QvPlayer::prepareAudio()
{
    mAudioStreamIndex = firstStream(mFormatCtx, AVMEDIA_TYPE_AUDIO);
    if (mAudioStreamIndex < 0) {
        mState = STATE_ERROR;
        return -1;
    }
    AVStream* stream = mFormatCtx->streams[mAudioStreamIndex];
    mChannels = stream->codecpar->ch_layout.nb_channels;
    mSampleRate = stream->codecpar->sample_rate;
    mSampleFormat = stream->codecpar->format;
    if (mChannels <= 0 || mSampleRate <= 0) {
        mState = STATE_ERROR;
        return -1;
    }
    mAudioBufferSize = kAudioBufferSizeBytes;
    mAudioBuffer = static_cast<uint8_t*>(av_malloc(kAudioBufferSizeBytes));
    if (!mAudioBuffer) {
        mState = STATE_ERROR;
        return -1;
    }
    memset(mAudioBuffer, 0, kAudioBufferSizeBytes);
    mAudioCodecCtx = openDecoder(stream);
    if (!mAudioCodecCtx) {
        mState = STATE_ERROR;
        return -1;
    }
    return 0;
}

// Sets up the one YUV420P picture of the stream's size; 0 or -1.
static int allocPicture(QvPlayer* p, AVPixelFormat srcFormat)
{
    const int w = p->mVideoWidth;
    const int h = p->mVideoHeight;
    p->mSwsCtx = sws_getContext(w, h, srcFormat, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!p->mSwsCtx)
        return -1;
    // Alignment 1: the planes follow each other without padding.
    p->mPictureSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
    if (p->mPictureSize <= 0)
        return -1;
    p->mPictureBuffer = static_cast<uint8_t*>(av_malloc(p->mPictureSize));
    if (!p->mPictureBuffer)
        return -1;
    p->mPicture = av_frame_alloc();
    if (!p->mPicture)
        return -1;
    p->mDecodedFrame = av_frame_alloc();
    if (!p->mDecodedFrame)
        return -1;
    if (av_image_fill_arrays(p->mPicture->data, p->mPicture->linesize, p->mPictureBuffer, AV_PIX_FMT_YUV420P, w, h, 1) <= 0)
        return -1;
    p->mPicture->format = AV_PIX_FMT_YUV420P;
    p->mPicture->width = w;
    p->mPicture->height = h;
    return 0;
}

int QvPlayer::prepareVideo()
{
    mVideoStreamIndex = firstStream(mFormatCtx, AVMEDIA_TYPE_VIDEO);
    if (mVideoStreamIndex < 0) {
        mState = STATE_ERROR;
        return -1;
    }
    AVStream* stream = mFormatCtx->streams[mVideoStreamIndex];
    mVideoWidth = stream->codecpar->width;
    mVideoHeight = stream->codecpar->height;
    mDuration = mFormatCtx->duration;
    AVRational rate = stream->r_frame_rate;
    if (mVideoWidth <= 0 || mVideoHeight <= 0 || mDuration <= 0 || rate.den == 0) {
        mState = STATE_ERROR;
        return -1;
    }
    // A whole number of frames per second: 30000/1001 gives 29.
    mFrameRate = static_cast<float>(rate.num / rate.den);
    if (mFrameRate < 1.0f || allocPicture(this, static_cast<AVPixelFormat>(stream->codecpar->format)) != 0) {
        mState = STATE_ERROR;
        return -1;
    }
    mVideoCodecCtx = openDecoder(stream);
    if (!mVideoCodecCtx) {
        mState = STATE_ERROR;
        return -1;
    }
    return 0;
}

int QvPlayer::prepareAsync()
{
    if (mPrepareThreadCount == kMaxPrepareThreads ||
        pthread_create(&mPrepareThread, nullptr, prepareThread, this) != 0) {
        notify(EVENT_ERROR, 0, 0);
        mState = STATE_ERROR;
        return -1;
    }
    mPrepareThreads[mPrepareThreadCount++] = mPrepareThread;
    return 0;
}

void* QvPlayer::prepareThread(void* player)
{
    if (player)
        static_cast<QvPlayer*>(player)->prepare();
    return nullptr;
}

void QvPlayer::joinPrepareThreads()
{
    if (mPrepareThreadCount == 0)
        return;
    // A preparation blocked on the input returns once its I/O is aborted.
    mAbortIO = true;
    for (int i = 0; i < mPrepareThreadCount; i++)
        pthread_join(mPrepareThreads[i], nullptr);
    mPrepareThreadCount = 0;
}

void QvPlayer::start()
{
    if (mState == STATE_STARTED)
        return;
    lock();
    int paused = STATE_PAUSED;
    if (mState.compare_exchange_strong(paused, STATE_STARTED)) {
        unlock();
        return;
    }
    if (mState != STATE_PREPARED) {
        unlock();
        notify(EVENT_ERROR, 0, 0);
        return;
    }
    // Every worker sits idle in STATE_PAUSED until all have been started.
    mState = STATE_PAUSED;
    mStopped = false;
    bool failed = false;
    if (mVideoRenderer && mVideoRenderer->start() != 0)
        failed = true;
    if (mParser && mParser->start() != 0)
        failed = true;
    if (mAudioDecoder && mAudioDecoder->start() != 0)
        failed = true;
    if (mVideoDecoder && mVideoDecoder->start() != 0)
        failed = true;
    if (failed) {
        // The threads that did start leave their loops by themselves.
        mState = STATE_ERROR;
        mStopped = true;
        unlock();
        notify(EVENT_ERROR, 0, 0);
        return;
    }
    mState = STATE_STARTED;
    unlock();
    // Last and outside the lock: it starts the platform audio output.
    if (mAudioRenderer)
        mAudioRenderer->start();
}

void QvPlayer::pause()
{
    // Only STATE_STARTED becomes paused; a state the demux thread has just
    // changed stays as it is.
    int started = STATE_STARTED;
    mState.compare_exchange_strong(started, STATE_PAUSED);
}

void QvPlayer::stop()
{
    if (mStopped)
        return;
    lock();
    mStopped = true;
    // Each stop wakes its worker out of any wait and joins it; the audio
    // output goes first, the demux thread, which feeds everything, last.
    if (mAudioRenderer)
        mAudioRenderer->stop();
    if (mVideoRenderer)
        mVideoRenderer->stop();
    if (mVideoDecoder)
        mVideoDecoder->stop();
    if (mAudioDecoder)
        mAudioDecoder->stop();
    if (mParser)
        mParser->stop();
    mState = STATE_STOPPED;
    unlock();
}

void QvPlayer::flush()
{
    if (mStopped)
        return;
    QvQueue::flush(mAudioPCMQueue, mAudioPCMPool);
    QvQueue::flush(mVideoFrameQueue, mVideoFramePool);
    QvQueue::flush(mVideoPacketQueue, mVideoPacketPool);
    QvQueue::flush(mAudioPacketQueue, mAudioPacketPool);
}

void QvPlayer::reset()
{
    mResetting = true;
    // Any blocking FFmpeg call of this player returns at once from here on.
    mAbortIO = true;
    // A preparation in progress ends (and its thread is gone) before
    // anything it works on is torn down.
    joinPrepareThreads();
    stop();

    lock();
    // The workers are stopped: delete them, then the data queues before the
    // pools, which own the nodes and release their payloads.
    deleteAndClear(mVideoDecoder);
    deleteAndClear(mAudioDecoder);
    deleteAndClear(mVideoRenderer);
    deleteAndClear(mParser);
    deleteAndClear(mVideoPacketQueue);
    deleteAndClear(mAudioPacketQueue);
    deleteAndClear(mAudioPCMQueue);
    deleteAndClear(mVideoFrameQueue);
    deleteAndClear(mVideoPacketPool);
    deleteAndClear(mAudioPacketPool);
    deleteAndClear(mAudioPCMPool);
    deleteAndClear(mVideoFramePool);

    sws_freeContext(mSwsCtx);
    mSwsCtx = nullptr;
    av_freep(&mPictureBuffer);
    av_frame_free(&mPicture);
    av_frame_free(&mDecodedFrame);
    av_freep(&mAudioBuffer);

    // The player owns its codec contexts; the input goes after them.
    avcodec_free_context(&mVideoCodecCtx);
    avcodec_free_context(&mAudioCodecCtx);
    if (mFormatCtx)
        avformat_close_input(&mFormatCtx);

    deleteAndClear(mAudioRenderer);
    deleteAndClear(mEGL);

    free(mDataSource);
    mDataSource = nullptr;
    delete[] mTimeBases;
    mTimeBases = nullptr;
    unlock();

    init();
}

void QvPlayer::release()
{
    pause();
    // Raised before waiting, so that a preparation blocked on the input
    // ends now instead of whenever the network answers; mResetting first,
    // as in reset, so that a read cut short by it ends no playback with
    // EVENT_PLAYBACK_COMPLETE.
    mResetting = true;
    mAbortIO = true;
    int seekPolls = kReleaseSeekPolls;
    while (mState == STATE_PREPARING ||
           (mSeeking && mParser && mParser->isRunning() && seekPolls-- > 0))
        usleep(kReleasePollUs);
    reset();
}

int QvPlayer::suspend()
{
    return 0;
}

int QvPlayer::resume()
{
    return 0;
}

void QvPlayer::getVideoWidth(int* width)
{
    lock();
    *width = mState < STATE_PREPARED ? 0 : mVideoWidth;
    unlock();
}

void QvPlayer::getVideoHeight(int* height)
{
    lock();
    *height = mState < STATE_PREPARED ? 0 : mVideoHeight;
    unlock();
}

void QvPlayer::getDuration(int* msec)
{
    *msec = mState < STATE_PREPARED ? 0 : static_cast<int>(mDuration / 1000);
}

void QvPlayer::getCurrentPosition(int* msec)
{
    *msec = mState < STATE_PREPARED ? 0 : static_cast<int>(mCurrentPosition);
}

void QvPlayer::getBufferredPosition(int* msec)
{
    *msec = 0;
    if (mState < STATE_PREPARED)
        return;
    AVRational tb = mTimeBases[mVideoStreamIndex];
    double buffered = static_cast<double>(mBufferedTimestamp) * 1000.0 * (static_cast<double>(tb.num) / static_cast<double>(tb.den));
    double current = static_cast<double>(mCurrentPosition);
    if (buffered > current) {
        // Beyond INT_MAX the conversion would be undefined.
        *msec = buffered < static_cast<double>(INT_MAX) ? static_cast<int>(buffered) : INT_MAX;
    } else {
        *msec = static_cast<int>(mCurrentPosition);
    }
}

void QvPlayer::setCurrentPosition(double msec)
{
    // NaN fails every comparison; values beyond the 64-bit range would make
    // the conversion undefined.
    if (msec > 0 && msec >= static_cast<double>(mSeekPosition) && msec < 9.2e18)
        mCurrentPosition = static_cast<int64_t>(msec);
}

void QvPlayer::seekTo(int msec)
{
    if (msec < 0)
        return;
    lock();
    mSeekPosition = msec;
    mCurrentPosition = msec;
    mSeeking = true;
    unlock();
}

void QvPlayer::resetSeeking()
{
    mSeeking = false;
}

int QvPlayer::default_interrupt_cb()
{
    return 0;
}

int QvPlayer::interrupt_cb()
{
    return 1;
}

int QvPlayer::ioInterrupt(void* opaque)
{
    return static_cast<QvPlayer*>(opaque)->mAbortIO ? interrupt_cb() : default_interrupt_cb();
}
