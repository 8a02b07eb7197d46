/*
 * Holds a track's bytes in a ring buffer between the callers of write and one output thread, which
 * passes them to PulseAudio or discards them at the stream's pace. mMutex guards the ring, the
 * flags and the counters; mWake rouses the output thread and mSpace a writer waiting for room.
 * mMutex is released before each call into PulseOutput, so its lock and the main loop's are not
 * held together. If the PulseAudio stream fails while playing, the same thread goes on with the
 * null sink.
 */
#include "Track.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "PulseOutput.h"

namespace qvmedia {

namespace {

// Any falls back to the null sink when PulseAudio can't be opened; Pulse turns that into a failed
// track.
enum class SinkChoice { Any, Pulse, Null };

// QV_AUDIO_SINK=pulse|null forces one output; otherwise PulseAudio when a
// server is reachable, else the null sink.
SinkChoice sinkChoice()
{
    const char* value = std::getenv("QV_AUDIO_SINK");
    if (value && std::strcmp(value, "pulse") == 0)
        return SinkChoice::Pulse;
    if (value && std::strcmp(value, "null") == 0)
        return SinkChoice::Null;
    return SinkChoice::Any;
}

}  // namespace

Track::Track(const TrackConfig& config)
    : mConfig(config), mFrameBytes(1), mPeriodFrames(1), mRead(0), mFill(0), mPlaying(false),
      mQuit(false), mFlushes(0), mWrites(0), mBytesWritten(0), mFramesPlayed(0)
{
    // A rejected configuration gets no ring and no thread; start and write test the status before
    // they do anything.
    if (mConfig.status != NO_ERROR)
        return;
    size_t sampleBytes = mConfig.format == FORMAT_PCM_8_BIT ? 1 : 2;
    mFrameBytes = sampleBytes * static_cast<size_t>(mConfig.channelCount);
    // A 50th of a second: 882 frames at 44100 Hz. The minimum of 1 keeps rates below 50 from
    // giving an empty period.
    mPeriodFrames = std::max(1, mConfig.sampleRate / 50);
    mRing.resize(static_cast<size_t>(mConfig.frameCount) * mFrameBytes);

    SinkChoice choice = sinkChoice();
    if (choice != SinkChoice::Null) {
        mPulse = PulseOutput::open(mConfig.sampleRate, mConfig.channelCount,
                                   mConfig.format == FORMAT_PCM_8_BIT,
                                   mPeriodFrames * mFrameBytes);
        if (!mPulse && choice == SinkChoice::Pulse) {
            mConfig.status = NO_INIT;
            return;
        }
    }
    // Started last, because the thread uses the ring and mPulse as soon as it runs.
    mThread = std::thread(&Track::runOutput, this);
}

Track::~Track()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set before interrupt(), so that runPulse takes the failed play for a shutdown and
        // doesn't move on to the null sink.
        mQuit = true;
    }
    mWake.notify_all();
    mSpace.notify_all();
    if (mPulse)
        mPulse->interrupt();
    if (mThread.joinable())
        mThread.join();
}

void Track::start()
{
    if (mConfig.status != NO_ERROR)
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPlaying = true;
    }
    mWake.notify_all();
}

void Track::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // What is buffered stays in the ring for the next start; a writer blocked on a full ring
        // wakes and returns a short count.
        mPlaying = false;
    }
    mSpace.notify_all();
}

void Track::flush()
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRead = 0;
        mFill = 0;
        // Numbered under the same lock that empties the ring, so a chunk taken earlier carries a
        // lower number and PulseOutput can drop it. Flushed frames don't count as played.
        generation = ++mFlushes;
    }
    mSpace.notify_all();
    if (mPulse)
        mPulse->flush(generation);
}

ssize_t Track::write(const void* data, size_t bytes)
{
    if (mConfig.status != NO_ERROR)
        return NO_INIT;
    if (!data)
        return BAD_VALUE;
    std::unique_lock<std::mutex> lock(mMutex);
    mWrites++;
    if (mConfig.writeFails)
        return mConfig.writeResult;
    if (mConfig.writeLimitBytes > 0)
        bytes = std::min(bytes, mConfig.writeLimitBytes);

    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t taken = 0;
    while (taken < bytes) {
        size_t room = mRing.size() - mFill;
        if (room == 0) {
            // Nothing drains a stopped track: return what was taken.
            if (!mPlaying || mQuit)
                break;
            mSpace.wait(lock);
            continue;
        }
        // Copies up to the ring's end, then again from 0. In a ring of 3840 bytes with mRead 3000
        // and mFill 600, end is 3600: a write of 1000 bytes puts 240 there and 760 at the start.
        size_t end = (mRead + mFill) % mRing.size();
        size_t n = std::min({room, bytes - taken, mRing.size() - end});
        std::memcpy(&mRing[end], src + taken, n);
        mFill += n;
        taken += n;
        mWake.notify_all();
    }
    // The inner minimum keeps the unsigned subtraction from wrapping. With captureBytes 100 and 80
    // kept, a write that took 50 adds its first 20.
    size_t keep = std::min(taken, mConfig.captureBytes - std::min(mConfig.captureBytes, mCapture.size()));
    mCapture.insert(mCapture.end(), src, src + keep);
    mBytesWritten += static_cast<int64_t>(taken);
    return static_cast<ssize_t>(taken);
}

void Track::info(qvmedia_track_info* out) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    out->streamType = mConfig.streamType;
    out->sampleRate = mConfig.sampleRate;
    out->format = mConfig.format;
    out->channels = mConfig.channels;
    out->frameCount = mConfig.frameCount;
    out->ctorParams = mConfig.ctorParams;
    out->status = mConfig.status;
    out->playing = mPlaying;
    out->writes = mWrites;
    out->bytesWritten = mBytesWritten;
    // Counted when frames leave the ring, which is before the server has played them.
    out->framesPlayed = mFramesPlayed;
    out->bufferedBytes = static_cast<int>(mFill);
    std::strncpy(out->sink, mPulse ? "pulse" : "null", sizeof(out->sink) - 1);
    out->sink[sizeof(out->sink) - 1] = '\0';
}

int Track::capture(void* dst, int size) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = std::min(mCapture.size(), static_cast<size_t>(std::max(size, 0)));
    std::memcpy(dst, mCapture.data(), n);
    return static_cast<int>(n);
}

size_t Track::takeLocked(uint8_t* dst, size_t maxFrames)
{
    // A partial frame stays behind until a later write completes it: of 10 bytes in 4-byte frames,
    // 8 are taken.
    size_t bytes = std::min(mFill / mFrameBytes, maxFrames) * mFrameBytes;
    size_t first = std::min(bytes, mRing.size() - mRead);
    std::memcpy(dst, &mRing[mRead], first);
    std::memcpy(dst + first, &mRing[0], bytes - first);
    discardLocked(bytes / mFrameBytes);
    return bytes / mFrameBytes;
}

void Track::discardLocked(size_t frames)
{
    size_t bytes = frames * mFrameBytes;
    // The caller holds mMutex and passes no more frames than the ring holds, or mFill would wrap
    // below zero.
    mRead = (mRead + bytes) % mRing.size();
    mFill -= bytes;
    mFramesPlayed += static_cast<int64_t>(frames);
    mSpace.notify_all();
}

void Track::runOutput()
{
    if (mPulse && runPulse())
        return;
    // A server that went away leaves the null sink to keep the pace.
    runNull();
}

// Consumes one period every 20 ms of the stream's clock while playing;
// an empty ring plays silence.
void Track::runNull()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mQuit) {
        if (!mPlaying) {
            mWake.wait(lock);
            continue;
        }
        Clock::time_point begin = Clock::now();
        for (int64_t periods = 1; mPlaying && !mQuit; periods++) {
            if (!mConfig.stalled)
                discardLocked(std::min(mFill / mFrameBytes, mPeriodFrames));
            // Each deadline is counted from begin, so late wakeups and rounding don't add up. At
            // 11025 Hz a period is 220 frames, about 19.95 ms.
            auto due = begin + std::chrono::nanoseconds(periods * static_cast<int64_t>(mPeriodFrames) *
                                                        1000000000 / mConfig.sampleRate);
            // Writes notify mWake too; the predicate lets just a shutdown cut the period short.
            mWake.wait_until(lock, due, [this] { return mQuit; });
        }
    }
}

// Hands the ring to the server a period at a time; the server's buffer
// paces it. False when the stream failed.
bool Track::runPulse()
{
    std::vector<uint8_t> chunk(mPeriodFrames * mFrameBytes);
    for (;;) {
        size_t frames;
        uint64_t generation;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] {
                return mQuit || (mPlaying && !mConfig.stalled && mFill >= mFrameBytes);
            });
            if (mQuit)
                return true;
            frames = takeLocked(chunk.data(), mPeriodFrames);
            // Read under the same lock as the take: a flush from here on gets a higher number, and
            // play drops this chunk.
            generation = mFlushes;
        }
        if (!mPulse->play(chunk.data(), frames * mFrameBytes, generation)) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mQuit)
                return true;
            return false;
        }
    }
}

}  // namespace qvmedia
