#include "QvRendererAudioTrack.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "QvPlayer.h"
#include "QvQueue.h"

namespace {

const char kLibraryName[] = "libmedia.so";
// Bind at once, keep the symbols local. On 32-bit Android both flags are 0,
// the value the platform expects; glibc refuses a mode of 0.
const int kLibraryFlags = RTLD_NOW | RTLD_LOCAL;
const size_t kTrackStorageBytes = 512;

// Platform numbering.
const int kStreamMusic = 3;
const int kFormatPcm16 = 1;
const int kFormatPcm8 = 2;
const int kChannelStereo = 12;  // front left and front right
const int kChannelMono = 4;     // front left
const int kSampleFormatU8 = 0;  // FFmpeg's unsigned 8-bit

}  // namespace

QvRendererAudioTrack::QvRendererAudioTrack(QvPlayer* player, int channels, int sampleRate,
                                           int sampleFormat)
    : QvRendererAudioTrack(player, channels, sampleRate, sampleFormat, kLibraryName)
{
}

QvRendererAudioTrack::QvRendererAudioTrack(QvPlayer* player, int channels, int sampleRate,
                                           int sampleFormat, const char* libraryName)
    : QvThread(const_cast<char*>("AudioRenderer:AudioTrack")),
      mLibHandle(nullptr), mTrack(nullptr),
      mGetOutputFrameCount(nullptr), mGetOutputLatency(nullptr), mGetOutputSamplingRate(nullptr),
      mGetMinFrameCount(nullptr), mTrackCtor(nullptr), mTrackCtorLegacy(nullptr),
      mTrackDtor(nullptr), mTrackInitCheck(nullptr), mTrackStart(nullptr), mTrackStop(nullptr),
      mTrackWrite(nullptr), mTrackFlush(nullptr)
{
    mPlayer = player;
    mReady = setUp(libraryName, channels, sampleRate, sampleFormat);
    if (!mReady)
        fail();
}

QvRendererAudioTrack::~QvRendererAudioTrack()
{
    if (mReady) {
        mTrackDtor(mTrack);
        free(mTrack);
        mTrack = nullptr;
    }
    // The track is gone, so nothing of the library is in use any more.
    if (mLibHandle) {
        dlclose(mLibHandle);
        mLibHandle = nullptr;
    }
}

// True when the track is built, checked and started. On false, mTrack holds
// no live track (a track that failed its check has been destroyed).
bool QvRendererAudioTrack::setUp(const char* libraryName, int channels, int sampleRate,
                                 int sampleFormat)
{
    if (!mPlayer)
        return false;
    mLibHandle = dlopen(libraryName, kLibraryFlags);
    if (!mLibHandle || !bindEntryPoints())
        return false;

    int rate = rendererRate(sampleRate);
    // Every sample format but unsigned 8-bit is played as 16-bit, and more
    // than two channels with the stereo mask.
    int format = sampleFormat == kSampleFormatU8 ? kFormatPcm8 : kFormatPcm16;
    int mask = channels >= 2 ? kChannelStereo : kChannelMono;

    int frameCount = 0;
    if (!frameCountFor(rate, &frameCount))
        return false;
    return createTrack(rate, format, mask, frameCount);
}

template <typename Fn>
static void bind(void* handle, const char* symbol, Fn* fn)
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
}

// Binds the twelve entry points in table order; true when the set is usable.
bool QvRendererAudioTrack::bindEntryPoints()
{
    bind(mLibHandle, "_ZN7android11AudioSystem19getOutputFrameCountEPii", &mGetOutputFrameCount);
    bind(mLibHandle, "_ZN7android11AudioSystem16getOutputLatencyEPji", &mGetOutputLatency);
    bind(mLibHandle, "_ZN7android11AudioSystem21getOutputSamplingRateEPii", &mGetOutputSamplingRate);
    bind(mLibHandle, "_ZN7android10AudioTrack16getMinFrameCountEPiij", &mGetMinFrameCount);
    bind(mLibHandle, "_ZN7android10AudioTrackC1EijiiijPFviPvS1_ES1_ii", &mTrackCtor);
    bind(mLibHandle, "_ZN7android10AudioTrackC1EijiiijPFviPvS1_ES1_i", &mTrackCtorLegacy);
    bind(mLibHandle, "_ZN7android10AudioTrackD1Ev", &mTrackDtor);
    bind(mLibHandle, "_ZNK7android10AudioTrack9initCheckEv", &mTrackInitCheck);
    bind(mLibHandle, "_ZN7android10AudioTrack5startEv", &mTrackStart);
    bind(mLibHandle, "_ZN7android10AudioTrack4stopEv", &mTrackStop);
    bind(mLibHandle, "_ZN7android10AudioTrack5writeEPKvj", &mTrackWrite);
    bind(mLibHandle, "_ZN7android10AudioTrack5flushEv", &mTrackFlush);

    bool outputQueries = mGetOutputFrameCount && mGetOutputLatency && mGetOutputSamplingRate;
    return (outputQueries || mGetMinFrameCount) && (mTrackCtor || mTrackCtorLegacy) &&
           mTrackDtor && mTrackInitCheck && mTrackStart && mTrackStop && mTrackWrite &&
           mTrackFlush;
}

// The track's frame count: twice the platform's minimum for the rate, or
// without that query twice what covers the output's latency. False when a
// query fails, or reports an output rate or buffer duration of 0.
bool QvRendererAudioTrack::frameCountFor(int rate, int* frameCount)
{
    int count = 0;
    if (mGetMinFrameCount) {
        if (mGetMinFrameCount(&count, kStreamMusic, rate) != 0)
            return false;
    } else {
        int afSampleRate = 0;
        int afFrameCount = 0;
        unsigned int afLatency = 0;
        if (mGetOutputSamplingRate(&afSampleRate, kStreamMusic) != 0 ||
            mGetOutputFrameCount(&afFrameCount, kStreamMusic) != 0 ||
            mGetOutputLatency(&afLatency, kStreamMusic) != 0)
            return false;
        if (afSampleRate <= 0)
            return false;
        int periodMs = (1000 * afFrameCount) / afSampleRate;
        if (periodMs <= 0)
            return false;
        int minBufCount = static_cast<int>(afLatency) / periodMs;
        if (minBufCount < 2)
            minBufCount = 2;
        count = (minBufCount * (afFrameCount * rate)) / afSampleRate;
    }
    *frameCount = count * 2;
    return true;
}

// Builds the track in fresh storage, retrying once with the channel count in
// place of the mask, and starts it.
bool QvRendererAudioTrack::createTrack(int rate, int format, int mask, int frameCount)
{
    mTrack = malloc(kTrackStorageBytes);
    if (!mTrack)
        return false;
    if (mTrackCtor)
        mTrackCtor(mTrack, kStreamMusic, rate, format, mask, frameCount, 0, nullptr, nullptr, 0, 0);
    else
        mTrackCtorLegacy(mTrack, kStreamMusic, rate, format, mask, frameCount, 0, nullptr, nullptr, 0);
    if (mTrackInitCheck(mTrack) != 0) {
        // A refused track still holds what it acquired: destroy it before the
        // storage is reused or freed.
        mTrackDtor(mTrack);
        if (!mTrackCtorLegacy)
            return false;
        int count = mask == kChannelStereo ? 2 : 1;
        mTrackCtorLegacy(mTrack, kStreamMusic, rate, format, count, frameCount, 0, nullptr, nullptr, 0);
        if (mTrackInitCheck(mTrack) != 0) {
            mTrackDtor(mTrack);
            return false;
        }
    }
    mTrackStart(mTrack);
    return true;
}

// After a failed set-up: the library closed, the storage freed (no live
// track in it), the entry points never used again.
void QvRendererAudioTrack::fail()
{
    if (mLibHandle) {
        dlclose(mLibHandle);
        mLibHandle = nullptr;
    }
    free(mTrack);
    mTrack = nullptr;
    mReady = false;
}

int QvRendererAudioTrack::start()
{
    return QvThread::start();
}

void QvRendererAudioTrack::handleRun()
{
    render();
}

// Called on the render thread. Leaves when the player's mStopped is set.
void QvRendererAudioTrack::render()
{
    while (!mPlayer->mStopped) {
        if (mPlayer->mState == STATE_PAUSED) {
            usleep(100000);
            continue;
        }
        // null: the queue was aborted by stop
        node* chunk = mPlayer->mAudioPCMQueue->get(true /* block */);
        if (!chunk)
            continue;
        if (chunk->nSize > 0)
            writeChunk(chunk);
        // The node keeps its PCM buffer for its next chunk.
        mPlayer->mAudioPCMPool->put(chunk);
    }
}

// Writes the chunk's bytes in order, each once. A write that fails or takes
// nothing (a stopped track) ends the chunk; the rest is dropped.
void QvRendererAudioTrack::writeChunk(const node* chunk)
{
    const uint8_t* data = static_cast<const uint8_t*>(chunk->pData);
    int written = 0;
    while (written < chunk->nSize) {
        ssize_t n = mTrackWrite(mTrack, data + written, chunk->nSize - written);
        if (n <= 0)
            break;
        written += n;
    }
}

// Called on the control thread, after the player raised mStopped. Looks at
// no running flag: a renderer whose thread never ran still aborts its queue
// and stops and flushes its track.
void QvRendererAudioTrack::stop()
{
    if (mPlayer && mPlayer->mAudioPCMQueue)
        mPlayer->mAudioPCMQueue->abort();
    // Makes a write in progress return, then discards what the track holds.
    if (mReady) {
        mTrackStop(mTrack);
        mTrackFlush(mTrack);
    }
    wait();
}
