// The platform media library's audio entry points, as the renderer binds
// them, on top of the stand-in's Track.
//
// Builds that fail on purpose (for the tests) set these when compiling this
// file; the plain libmedia.so sets none:
//   QV_MEDIA_OMIT          entry points left out, a mask of the QVM_* bits
//   QV_MEDIA_FAIL          queries that return an error, QVM_* bits 0 to 3
//   QV_MEDIA_OUT_RATE, QV_MEDIA_OUT_FRAMES, QV_MEDIA_OUT_LATENCY_MS
//                          the output figures the queries report
//   QV_MEDIA_MIN_FRAMES    a fixed answer of getMinFrameCount
//   QV_MEDIA_COUNTS_ONLY   only a channel count is accepted, not a mask
//   QV_MEDIA_CHECK_FAILS   every track fails its check
//   QV_MEDIA_WRITE_LIMIT   most bytes one write takes
//   QV_MEDIA_WRITE_RESULT  what every write returns, taking nothing
//   QV_MEDIA_CAPTURE       keep this many of the first bytes written
//   QV_MEDIA_STALLED       the output never consumes
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "MediaStandIn.h"
#include "Track.h"

#define QVM_OUTPUT_FRAME_COUNT 0x001
#define QVM_OUTPUT_LATENCY 0x002
#define QVM_OUTPUT_SAMPLING_RATE 0x004
#define QVM_MIN_FRAME_COUNT 0x008
#define QVM_CTOR 0x010
#define QVM_CTOR_LEGACY 0x020
#define QVM_DTOR 0x040
#define QVM_INIT_CHECK 0x080
#define QVM_START 0x100
#define QVM_STOP 0x200
#define QVM_WRITE 0x400
#define QVM_FLUSH 0x800

#ifndef QV_MEDIA_OMIT
#define QV_MEDIA_OMIT 0
#endif
#ifndef QV_MEDIA_FAIL
#define QV_MEDIA_FAIL 0
#endif
#ifndef QV_MEDIA_OUT_RATE
#define QV_MEDIA_OUT_RATE 48000
#endif
#ifndef QV_MEDIA_OUT_FRAMES
#define QV_MEDIA_OUT_FRAMES 960  // 20 ms periods at 48 kHz
#endif
#ifndef QV_MEDIA_OUT_LATENCY_MS
#define QV_MEDIA_OUT_LATENCY_MS 60
#endif
#ifndef QV_MEDIA_CAPTURE
#define QV_MEDIA_CAPTURE 0
#endif
#ifndef QV_MEDIA_WRITE_LIMIT
#define QV_MEDIA_WRITE_LIMIT 0
#endif

#define QVM_HAS(bit) (!(QV_MEDIA_OMIT & (bit)))

// Only the platform's entry points and the inspection hooks are exported.
#define QVM_EXPORT __attribute__((visibility("default")))

namespace android {

class QVM_EXPORT AudioSystem {
public:
    static int getOutputFrameCount(int* frameCount, int streamType);
    static int getOutputLatency(unsigned int* latency, int streamType);
    static int getOutputSamplingRate(int* samplingRate, int streamType);
};

class QVM_EXPORT AudioTrack {
public:
    typedef void (*callback_t)(int event, void* user, void* info);

    static int getMinFrameCount(int* frameCount, int streamType, unsigned int sampleRate);

    AudioTrack(int streamType, unsigned int sampleRate, int format, int channels, int frameCount,
               unsigned int flags, callback_t cbf, void* user, int notificationFrames,
               int sessionId);
    AudioTrack(int streamType, unsigned int sampleRate, int format, int channels, int frameCount,
               unsigned int flags, callback_t cbf, void* user, int notificationFrames);
    ~AudioTrack();

    int initCheck() const;
    void start();
    void stop();
    ssize_t write(const void* buffer, unsigned int size);
    void flush();

    qvmedia::Track* track() const { return mTrack; }

private:
    qvmedia::Track* mTrack;  // owned; null when out of memory
};

// The renderer constructs the track in 512 bytes of its own.
static_assert(sizeof(AudioTrack) <= 512, "track object larger than the renderer's storage");

}  // namespace android

namespace {

std::mutex sCallsLock;
std::string sCalls;  // guarded by sCallsLock
const size_t kCallsMax = 16384;

void logCall(const char* name)
{
    std::lock_guard<std::mutex> lock(sCallsLock);
    if (sCalls.size() + std::strlen(name) + 1 > kCallsMax)
        return;
    if (!sCalls.empty())
        sCalls += ' ';
    sCalls += name;
}

bool validStream(int streamType)
{
    // -1 is the default stream; 0 to 9 the platform's stream types.
    return streamType >= -1 && streamType < 10;
}

// Output figures of a query; the caller's status says whether to use them.
int outputQuery(int bit)
{
    return (QV_MEDIA_FAIL & bit) ? qvmedia::BAD_VALUE : qvmedia::NO_ERROR;
}

// Through functions, so that a build reporting 0 divides by nothing.
int outputRate() { return QV_MEDIA_OUT_RATE; }
[[maybe_unused]] int outputFrames() { return QV_MEDIA_OUT_FRAMES; }

// The smallest track that covers the output's latency: a whole number of
// output buffers, at least two, scaled to the track's rate.
int minFrameCount(unsigned int sampleRate)
{
#ifdef QV_MEDIA_MIN_FRAMES
    (void)sampleRate;
    return QV_MEDIA_MIN_FRAMES;
#else
    if (outputRate() <= 0)
        return 0;
    int64_t periodMs = 1000LL * outputFrames() / outputRate();
    int64_t buffers = periodMs > 0 ? QV_MEDIA_OUT_LATENCY_MS / periodMs : 2;
    if (buffers < 2)
        buffers = 2;
    if (sampleRate == 0)
        return static_cast<int>(buffers * outputFrames());
    return static_cast<int>(buffers * outputFrames() * sampleRate / outputRate());
#endif
}

int channelCount(int channels)
{
#ifndef QV_MEDIA_COUNTS_ONLY
    if (channels == qvmedia::CHANNEL_OUT_STEREO)
        return 2;
    if (channels == qvmedia::CHANNEL_OUT_MONO)
        return 1;
#endif
    return channels == 1 || channels == 2 ? channels : 0;
}

[[maybe_unused]] qvmedia::Track* newTrack(int streamType, unsigned int sampleRate, int format, int channels,
                         int frameCount, int ctorParams)
{
    qvmedia::TrackConfig config = {};
    config.streamType = streamType;
    config.sampleRate = static_cast<int>(sampleRate);
    config.format = format;
    config.channels = channels;
    config.channelCount = channelCount(channels);
    config.frameCount = frameCount == 0 ? minFrameCount(sampleRate) : frameCount;
    config.ctorParams = ctorParams;
    config.status = qvmedia::NO_ERROR;
    if (!validStream(streamType) || streamType == -1 || sampleRate == 0 ||
        sampleRate > 2u * static_cast<unsigned int>(outputRate()) ||
        (format != qvmedia::FORMAT_PCM_16_BIT && format != qvmedia::FORMAT_PCM_8_BIT) ||
        config.channelCount == 0 || config.frameCount <= 0)
        config.status = qvmedia::BAD_VALUE;
#ifdef QV_MEDIA_CHECK_FAILS
    config.status = qvmedia::NO_INIT;
#endif
    config.writeLimitBytes = QV_MEDIA_WRITE_LIMIT;
#ifdef QV_MEDIA_WRITE_RESULT
    config.writeFails = true;
    config.writeResult = QV_MEDIA_WRITE_RESULT;
#endif
    config.captureBytes = QV_MEDIA_CAPTURE;
#ifdef QV_MEDIA_STALLED
    config.stalled = true;
#endif
    return new (std::nothrow) qvmedia::Track(config);
}

}  // namespace

namespace android {

#if QVM_HAS(QVM_OUTPUT_FRAME_COUNT)
int AudioSystem::getOutputFrameCount(int* frameCount, int streamType)
{
    logCall("getOutputFrameCount");
    if (!frameCount || !validStream(streamType))
        return qvmedia::BAD_VALUE;
    *frameCount = QV_MEDIA_OUT_FRAMES;
    return outputQuery(QVM_OUTPUT_FRAME_COUNT);
}
#endif

#if QVM_HAS(QVM_OUTPUT_LATENCY)
int AudioSystem::getOutputLatency(unsigned int* latency, int streamType)
{
    logCall("getOutputLatency");
    if (!latency || !validStream(streamType))
        return qvmedia::BAD_VALUE;
    *latency = QV_MEDIA_OUT_LATENCY_MS;
    return outputQuery(QVM_OUTPUT_LATENCY);
}
#endif

#if QVM_HAS(QVM_OUTPUT_SAMPLING_RATE)
int AudioSystem::getOutputSamplingRate(int* samplingRate, int streamType)
{
    logCall("getOutputSamplingRate");
    if (!samplingRate || !validStream(streamType))
        return qvmedia::BAD_VALUE;
    *samplingRate = QV_MEDIA_OUT_RATE;
    return outputQuery(QVM_OUTPUT_SAMPLING_RATE);
}
#endif

#if QVM_HAS(QVM_MIN_FRAME_COUNT)
int AudioTrack::getMinFrameCount(int* frameCount, int streamType, unsigned int sampleRate)
{
    logCall("getMinFrameCount");
    if (!frameCount || !validStream(streamType))
        return qvmedia::BAD_VALUE;
    *frameCount = minFrameCount(sampleRate);
    return outputQuery(QVM_MIN_FRAME_COUNT);
}
#endif

#if QVM_HAS(QVM_CTOR)
AudioTrack::AudioTrack(int streamType, unsigned int sampleRate, int format, int channels,
                       int frameCount, unsigned int, callback_t, void*, int, int)
{
    logCall("AudioTrack10");
    mTrack = newTrack(streamType, sampleRate, format, channels, frameCount, 10);
}
#endif

#if QVM_HAS(QVM_CTOR_LEGACY)
AudioTrack::AudioTrack(int streamType, unsigned int sampleRate, int format, int channels,
                       int frameCount, unsigned int, callback_t, void*, int)
{
    logCall("AudioTrack9");
    mTrack = newTrack(streamType, sampleRate, format, channels, frameCount, 9);
}
#endif

#if QVM_HAS(QVM_DTOR)
AudioTrack::~AudioTrack()
{
    logCall("~AudioTrack");
    delete mTrack;
}
#endif

#if QVM_HAS(QVM_INIT_CHECK)
int AudioTrack::initCheck() const
{
    logCall("initCheck");
    return mTrack ? mTrack->status() : qvmedia::NO_INIT;
}
#endif

#if QVM_HAS(QVM_START)
void AudioTrack::start()
{
    logCall("start");
    if (mTrack)
        mTrack->start();
}
#endif

#if QVM_HAS(QVM_STOP)
void AudioTrack::stop()
{
    logCall("stop");
    if (mTrack)
        mTrack->stop();
}
#endif

#if QVM_HAS(QVM_WRITE)
ssize_t AudioTrack::write(const void* buffer, unsigned int size)
{
    return mTrack ? mTrack->write(buffer, size) : static_cast<ssize_t>(qvmedia::NO_INIT);
}
#endif

#if QVM_HAS(QVM_FLUSH)
void AudioTrack::flush()
{
    logCall("flush");
    if (mTrack)
        mTrack->flush();
}
#endif

}  // namespace android

extern "C" {

QVM_EXPORT int qvmedia_get_track_info(const void* track, qvmedia_track_info* info)
{
    if (!track || !info)
        return -1;
    const qvmedia::Track* impl = static_cast<const android::AudioTrack*>(track)->track();
    if (!impl)
        return -1;
    impl->info(info);
    return 0;
}

QVM_EXPORT int qvmedia_calls(char* dst, int size)
{
    std::lock_guard<std::mutex> lock(sCallsLock);
    if (dst && size > 0) {
        size_t n = std::min(sCalls.size(), static_cast<size_t>(size - 1));
        std::memcpy(dst, sCalls.data(), n);
        dst[n] = '\0';
    }
    return static_cast<int>(sCalls.size());
}

QVM_EXPORT int qvmedia_capture(const void* track, void* dst, int size)
{
    if (!track || !dst)
        return 0;
    const qvmedia::Track* impl = static_cast<const android::AudioTrack*>(track)->track();
    return impl ? impl->capture(dst, size) : 0;
}

}
