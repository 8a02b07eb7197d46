// The stand-in's audio track: a ring buffer of the frame count it was built
// with, filled by write and drained by an output thread into PulseAudio or
// into a null sink that keeps the real rate.
//
// Life: built stopped; start begins consumption, stop halts it and releases
// a blocked write, flush discards what the ring (and the server) holds. The
// destructor ends the output thread and releases everything.
//
// Threads: write runs on the feeding thread while start, stop and flush may
// come from any other; all of them meet under mMutex. The output thread is
// the only consumer.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MediaStandIn.h"

namespace qvmedia {

// Status codes in the platform's numbering.
enum {
    NO_ERROR = 0,
    NO_INIT = -19,    // -ENODEV
    BAD_VALUE = -22,  // -EINVAL
};

// Formats and channel masks in the platform's numbering.
enum {
    FORMAT_PCM_16_BIT = 1,
    FORMAT_PCM_8_BIT = 2,
    CHANNEL_OUT_MONO = 4,
    CHANNEL_OUT_STEREO = 12,
};

struct TrackConfig {
    int streamType;
    int sampleRate;
    int format;
    int channels;      // as passed: a mask or a count
    int channelCount;  // 1 or 2 when the parameters were accepted
    int frameCount;
    int ctorParams;
    int status;  // NO_ERROR, or why the parameters were refused

    // Behaviours of the builds that fail on purpose.
    size_t writeLimitBytes;  // most bytes one write takes; 0: no limit
    bool writeFails;         // every write returns writeResult, taking nothing
    ssize_t writeResult;
    size_t captureBytes;     // keep this many of the first bytes taken
    bool stalled;            // the output never consumes
};

class PulseOutput;

class Track {
public:
    explicit Track(const TrackConfig& config);
    ~Track();

    int status() const { return mConfig.status; }
    void start();
    void stop();
    void flush();
    // Takes the bytes in order, blocking while the ring is full and the track
    // plays; returns the count taken (short only when stopped), or a negative
    // status.
    ssize_t write(const void* data, size_t bytes);

    void info(qvmedia_track_info* out) const;
    int capture(void* dst, int size) const;

private:
    void runOutput();
    void runNull();
    bool runPulse();
    // Copies up to maxFrames whole frames out of the ring; mMutex held.
    size_t takeLocked(uint8_t* dst, size_t maxFrames);
    void discardLocked(size_t frames);

    TrackConfig mConfig;  // set by the constructor, read-only afterwards
    size_t mFrameBytes;
    size_t mPeriodFrames;  // 20 ms
    std::unique_ptr<PulseOutput> mPulse;  // null: the null sink
    std::thread mThread;

    mutable std::mutex mMutex;       // guards the fields below
    std::condition_variable mSpace;  // writers wait for room
    std::condition_variable mWake;   // the output thread waits for work
    std::vector<uint8_t> mRing;
    size_t mRead;
    size_t mFill;
    bool mPlaying;
    bool mQuit;
    uint64_t mFlushes;
    int mWrites;
    int64_t mBytesWritten;
    int64_t mFramesPlayed;
    std::vector<uint8_t> mCapture;
};

}  // namespace qvmedia
