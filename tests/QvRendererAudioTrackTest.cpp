// QvRendererAudioTrack: set-up on the platform library (the stand-in and its
// failing builds), the render thread, stop, and real output through a
// private PulseAudio server and through the null sink.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "MediaStandIn.h"
#include "PulseServer.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "QvRendererAudioTrack.h"
#include "TestPaths.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvtest::waitUntil;

std::string productionLibrary()
{
    return qvtest::binaryDir() + "/lib/libmedia.so";
}

// The name completes the file name: "min-1024" gives lib/media-variants/libmedia-min-1024.so.
std::string variantLibrary(const std::string& name)
{
    return qvtest::binaryDir() + "/lib/media-variants/libmedia-" + name + ".so";
}

// The renderer on a chosen build of the platform library.
class TestRenderer : public QvRendererAudioTrack {
public:
    // The library argument is passed on as a raw pointer into the caller's string, so it is valid
    // for the constructor call; a temporary path is gone once the declaration is complete.
    TestRenderer(QvPlayer* player, int channels, int sampleRate, int sampleFormat,
                 const std::string& library)
        : QvRendererAudioTrack(player, channels, sampleRate, sampleFormat, library.c_str())
    {
    }
    // Lets a test see whether the render thread's flag has dropped once stop has returned.
    bool running() const { return mRunning; }
};

// Holds a build of the stand-in loaded and reaches its inspection hooks.
class StandIn {
public:
    // Make this object before the renderer, so that the entry points called while the renderer is
    // being built fall after the mark and show up in calls(). If the library does not load, the
    // hooks stay null and loaded() is false; calls(), info() and captured() call straight through
    // the hooks and must not be used then.
    explicit StandIn(const std::string& path)
        : mHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (!mHandle)
            return;
        mInfo = reinterpret_cast<qvmedia_get_track_info_fn>(dlsym(mHandle, "qvmedia_get_track_info"));
        mCalls = reinterpret_cast<qvmedia_calls_fn>(dlsym(mHandle, "qvmedia_calls"));
        mCapture = reinterpret_cast<qvmedia_capture_fn>(dlsym(mHandle, "qvmedia_capture"));
        // Called with no buffer, the hook gives the length of the log so far. That length is the
        // point from which calls() reports.
        mMark = mCalls(nullptr, 0);
    }
    ~StandIn()
    {
        // Drops this object's reference alone. While a renderer still has the same library open,
        // it stays mapped.
        if (mHandle)
            dlclose(mHandle);
    }
    bool loaded() const { return mHandle && mInfo && mCalls && mCapture; }

    // The entry points called since this object was made.
    std::string calls() const
    {
        // One byte more than the log, for the terminating zero.
        std::vector<char> buf(mCalls(nullptr, 0) + 1);
        mCalls(buf.data(), static_cast<int>(buf.size()));
        std::string all(buf.data());
        // The clamp keeps substr from throwing if the log is ever shorter than the mark.
        std::string since = all.substr(std::min(all.size(), static_cast<size_t>(mMark)));
        // Entries are separated by a space. If the log was "start" at the mark and is now "start
        // stop", the cut leaves " stop", and dropping the space gives "stop".
        return since.empty() || since[0] != ' ' ? since : since.substr(1);
    }
    qvmedia_track_info info(const void* track) const
    {
        // Zeroed first, so a failed query marks the test as failed but still returns defined
        // values, which a polling lambda can go on comparing.
        qvmedia_track_info i = {};
        EXPECT_EQ(0, mInfo(track, &i));
        return i;
    }
    std::vector<uint8_t> captured(const void* track, int size) const
    {
        // size is an upper bound. The vector shrinks to the count the hook returns, so comparing
        // it with an expected vector checks the length as well as the bytes.
        std::vector<uint8_t> bytes(size);
        bytes.resize(mCapture(track, bytes.data(), size));
        return bytes;
    }

private:
    void* mHandle;
    qvmedia_get_track_info_fn mInfo = nullptr;
    qvmedia_calls_fn mCalls = nullptr;
    qvmedia_capture_fn mCapture = nullptr;
    int mMark = 0;
};

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Interleaved signed 16-bit sine, the same in every channel.
std::vector<int16_t> tone(int rate, int channels, double seconds, double hz, double amplitude)
{
    // Rounded rather than truncated, so a product that lands just under a whole number does not
    // lose a frame. For example, 0.4 s at 48000 gives 19200 frames.
    size_t frames = static_cast<size_t>(std::lround(rate * seconds));
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; i++) {
        // The phase is computed from the frame index instead of being accumulated, so no error
        // builds up over a long tone. The amplitude must stay within 32767 to fit a sample.
        auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
        for (int c = 0; c < channels; c++)
            pcm[i * channels + c] = v;
    }
    return pcm;
}

// Sets QV_AUDIO_SINK for one test and puts the old value back.
class SinkSetting {
public:
    explicit SinkSetting(const char* sink)
    {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        const char* old = getenv("QV_AUDIO_SINK");
        // Kept apart from the text so that a variable that was unset is removed again afterwards,
        // not left set to an empty value.
        mHad = old != nullptr;
        if (old)
            mOld = old;
        setenv("QV_AUDIO_SINK", sink, 1);
    }
    ~SinkSetting()
    {
        if (mHad)
            setenv("QV_AUDIO_SINK", mOld.c_str(), 1);
        else
            unsetenv("QV_AUDIO_SINK");
    }

private:
    bool mHad;
    std::string mOld;
};

// A player whose PCM queue and pool the test owns, in the state a started
// pipeline leaves them.
class QvRendererAudioTrackRenderTest : public ::testing::Test {
protected:
    QvRendererAudioTrackRenderTest() : mSink("null")
    {
        // The player borrows both queues; the fixture owns them. Renderers made in the tests reach
        // the PCM queue and the pool through the player.
        mPlayer.mAudioPCMPool = &mPool;
        mPlayer.mAudioPCMQueue = &mQueue;
        mPlayer.mStopped = false;
        mPlayer.mState = STATE_STARTED;
    }
    ~QvRendererAudioTrackRenderTest() override
    {
        // Members are destroyed in reverse order, so the queues go before mPlayer. Clearing the
        // pointers first keeps the player from being left with dangling ones when its own
        // destructor runs.
        mPlayer.mAudioPCMQueue = nullptr;
        mPlayer.mAudioPCMPool = nullptr;
    }

    // Puts one chunk (copied by the queue's allocator) from a pool node.
    void put(const void* data, int bytes)
    {
        // Blocks while both pool nodes are out, so a third put from the test thread waits until
        // the renderer has handed one back.
        node* n = mPool.get(true /* block */);
        ASSERT_NE(nullptr, n);
        n->pData = const_cast<void*>(data);
        n->nSize = bytes;
        mQueue.put(n);
    }

    // Feeds pcm in chunks of chunkBytes on a thread of its own.
    void feed(const std::vector<int16_t>& pcm, int chunkBytes)
    {
        // The thread keeps a reference to pcm, not a copy, so the caller's vector must live until
        // stopRenderer has joined the thread. Use it once per test: assigning over a thread that
        // is still joinable ends the process.
        mFeeder = std::thread([this, &pcm, chunkBytes] {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
            int total = static_cast<int>(pcm.size() * sizeof(int16_t));
            for (int off = 0; off < total; off += chunkBytes) {
                node* n = mPool.get(true /* block */);
                // stopRenderer aborts the pool to wake a blocked get, which then yields null; that
                // is how the feeder leaves early.
                if (!n)
                    return;
                n->pData = const_cast<uint8_t*>(bytes + off);
                // The last chunk may be short. One second of 44100 Hz stereo is 176400 bytes,
                // which in chunks of 4096 makes 43 full ones and a last one of 272.
                n->nSize = std::min(chunkBytes, total - off);
                mQueue.put(n);
            }
        });
    }

    // The pool starts full, and put takes a node out before it returns. After a put, a full pool
    // therefore means the renderer is done with the chunk and has given its node back.
    bool poolFull() const { return mPool.mCount == kPoolNodes; }

    // The player's stop order: raise mStopped, then stop the renderer.
    void stopRenderer(QvRendererAudioTrack& renderer)
    {
        // The pool is aborted before the join, since a feeder waiting for a free node would
        // otherwise never end and the join would hang.
        mPlayer.mStopped = true;
        renderer.stop();
        mPool.abort();
        if (mFeeder.joinable())
            mFeeder.join();
    }

    static constexpr int kPoolNodes = 2;
    SinkSetting mSink;
    QvPlayer mPlayer;
    QvQueue mPool{QVQUEUE_FREE, kPoolNodes, QVQUEUE_AUDIO_PCM};
    QvQueue mQueue{QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM};
    // Must be joined, through stopRenderer, before the fixture goes away: destroying a joinable
    // thread terminates the process.
    std::thread mFeeder;
};

// --- set-up ---

struct SetUpCase {
    // Becomes the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* library;  // a failing build, or null for the real "libmedia.so"
    // What the renderer is asked for. The track fields below hold what it should really build,
    // which can differ: 2000 Hz becomes 4000, and six channels get the stereo mask.
    int channels;
    int sampleRate;
    int sampleFormat;
    bool ready;
    // the track built, when ready
    int trackRate;
    // In rows that are not ready, this and the other track fields are zero and are never compared.
    int trackFormat;
    int trackChannels;
    // Twice the minimum. At 48000 Hz the minimum is 0.06 s, or 2880 frames, so 5760 are expected;
    // at 4000 Hz it is 240, so 480. A library minimum of 1024 gives 2048.
    int frameCount;
    // Tells which constructor built the track: 10 for AudioTrack10, 9 for AudioTrack9.
    int ctorParams;
    // The exact log up to the end of the renderer's constructor. An empty one means the library
    // was refused before any of its logged entry points was called.
    const char* calls;
};

// The shortest route: one query, the longer constructor, then check and start.
const char kMinPath[] = "getMinFrameCount AudioTrack10 initCheck start";
// Taken when the minimum query is absent: the size is worked out from the three output figures.
// With 960-frame buffers at 48 kHz and 60 ms latency, a 44100 Hz track needs 3 x 882 = 2646
// frames, doubled to 5292, the same as on the shorter path.
const char kOlderPath[] =
    "getOutputSamplingRate getOutputFrameCount getOutputLatency AudioTrack10 initCheck start";
// All three queries are expected even where the output rate is zero, so the figures are gathered
// first and judged together, before any track is built.
const char kOlderQueries[] = "getOutputSamplingRate getOutputFrameCount getOutputLatency";
// When the first track fails its check it is destroyed, and the shorter constructor is tried with
// a plain channel count: 2 instead of mask 12, or 1 instead of mask 4.
const char kRetry[] = "getMinFrameCount AudioTrack10 initCheck ~AudioTrack AudioTrack9 initCheck start";

// The stand-in's output: 48 kHz, 960-frame (20 ms) buffers, 60 ms latency,
// so its minimum is three buffers at the track's rate: 0.06 s of frames.
const SetUpCase kSetUpCases[] = {
    {"Rate2000RaisedTo4000", nullptr, 2, 2000, 1, true, 4000, 1, 12, 480, 10, kMinPath},
    {"Rate96000LoweredTo48000", nullptr, 2, 96000, 1, true, 48000, 1, 12, 5760, 10, kMinPath},
    {"Rate44100Kept", nullptr, 2, 44100, 1, true, 44100, 1, 12, 5292, 10, kMinPath},
    {"UnsignedEightBitIsFormat2", nullptr, 2, 48000, 0, true, 48000, 2, 12, 5760, 10, kMinPath},
    {"FloatPlayedAsSixteenBit", nullptr, 2, 48000, 3, true, 48000, 1, 12, 5760, 10, kMinPath},
    {"MonoMask4", nullptr, 1, 48000, 1, true, 48000, 1, 4, 5760, 10, kMinPath},
    {"SixChannelsStereoMask", nullptr, 6, 48000, 1, true, 48000, 1, 12, 5760, 10, kMinPath},
    {"MinFrameCount1024Doubled", "min-1024", 2, 44100, 1, true, 44100, 1, 12, 2048, 10, kMinPath},
    {"OlderPath100msLatency", "old-44k-100ms", 2, 22050, 1, true, 22050, 1, 12, 4096, 10, kOlderPath},
    {"OlderPath30msLatency", "old-44k-30ms", 2, 22050, 1, true, 22050, 1, 12, 2048, 10, kOlderPath},
    {"OlderPathStandInFigures", "no-min", 2, 44100, 1, true, 44100, 1, 12, 5292, 10, kOlderPath},
    {"MinQueryWithoutOutputQueries", "min-only", 2, 44100, 1, true, 44100, 1, 12, 5292, 10, kMinPath},
    {"LegacyConstructorOnly", "legacy-ctor", 2, 44100, 1, true, 44100, 1, 12, 5292, 9,
     "getMinFrameCount AudioTrack9 initCheck start"},
    {"RetryWithStereoCount", "counts-only", 2, 44100, 1, true, 44100, 1, 2, 5292, 9, kRetry},
    {"RetryWithMonoCount", "counts-only", 1, 44100, 1, true, 44100, 1, 1, 5292, 9, kRetry},
    {"NoConstructor", "no-ctor", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoDestructor", "no-dtor", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoInitCheck", "no-init-check", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoStart", "no-start", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoStop", "no-stop", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoWrite", "no-write", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoFlush", "no-flush", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"NoLatencyQueryNorMinQuery", "no-latency-no-min", 2, 44100, 1, false, 0, 0, 0, 0, 0, ""},
    {"MinQueryFails", "min-fails", 2, 44100, 1, false, 0, 0, 0, 0, 0, "getMinFrameCount"},
    {"OlderPathQueryFails", "old-latency-fails", 2, 44100, 1, false, 0, 0, 0, 0, 0, kOlderQueries},
    {"OlderPathOutputRateZero", "old-rate-zero", 2, 44100, 1, false, 0, 0, 0, 0, 0, kOlderQueries},
    {"OlderPathPeriodZero", "old-period-zero", 2, 44100, 1, false, 0, 0, 0, 0, 0, kOlderQueries},
    {"CheckFailsWithoutLegacyConstructor", "counts-only-no-legacy", 2, 44100, 1, false, 0, 0, 0, 0,
     0, "getMinFrameCount AudioTrack10 initCheck ~AudioTrack"},
    {"CheckFailsTwice", "check-fails", 2, 44100, 1, false, 0, 0, 0, 0, 0,
     "getMinFrameCount AudioTrack10 initCheck ~AudioTrack AudioTrack9 initCheck ~AudioTrack"},
};

class QvRendererAudioTrackSetUpTest : public ::testing::TestWithParam<SetUpCase> {
protected:
    // Set before the test body builds its renderer, so these cases need no sound server.
    SinkSetting mSink{"null"};
    QvPlayer mPlayer;
};

// Runs one row of the table: builds the renderer, compares the calls it made with the expected
// log, then reads the finished track back through the inspection hook. Rows that refuse the
// library must leave neither a handle nor a track behind.
TEST_P(QvRendererAudioTrackSetUpTest, BuildsTheTrackOrRefusesTheLibrary)
{
    const SetUpCase& c = GetParam();
    std::string path = c.library ? variantLibrary(c.library) : productionLibrary();
    // Made before the renderer, so its mark excludes calls logged earlier in the process, and it
    // keeps the library loaded after the renderer has let go.
    StandIn standIn(path);
    ASSERT_TRUE(standIn.loaded()) << path << ": " << dlerror();

    // The real library through the production path, found beside the library.
    std::unique_ptr<QvRendererAudioTrack> renderer(
        c.library ? new TestRenderer(&mPlayer, c.channels, c.sampleRate, c.sampleFormat, path)
                  : new QvRendererAudioTrack(&mPlayer, c.channels, c.sampleRate, c.sampleFormat));
    EXPECT_EQ(c.ready, renderer->mReady);
    EXPECT_EQ(c.calls, standIn.calls());
    // Nothing is left to inspect after a refusal, and a null track must not reach info().
    if (!c.ready) {
        EXPECT_EQ(nullptr, renderer->mLibHandle);
        EXPECT_EQ(nullptr, renderer->mTrack);
        return;
    }
    ASSERT_NE(nullptr, renderer->mTrack);
    qvmedia_track_info info = standIn.info(renderer->mTrack);
    EXPECT_EQ(3, info.streamType);
    EXPECT_EQ(c.trackRate, info.sampleRate);
    EXPECT_EQ(c.trackFormat, info.format);
    EXPECT_EQ(c.trackChannels, info.channels);
    EXPECT_EQ(c.frameCount, info.frameCount);
    EXPECT_EQ(c.ctorParams, info.ctorParams);
    EXPECT_EQ(0, info.status);
    // The track is already started by the constructor, before any render thread exists, and
    // nothing has been written to it yet.
    EXPECT_EQ(1, info.playing);
    EXPECT_EQ(0, info.writes);

    // Destroying the renderer must add the track's destructor and nothing else: no stop or flush,
    // as stop was never called. The log can still be read because standIn holds its own reference
    // to the library.
    renderer.reset();
    EXPECT_EQ(std::string(c.calls) + " ~AudioTrack", standIn.calls());
}

INSTANTIATE_TEST_SUITE_P(Cases, QvRendererAudioTrackSetUpTest, ::testing::ValuesIn(kSetUpCases),
                         [](const ::testing::TestParamInfo<SetUpCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(QvRendererAudioTrackTest, NoPlayerOrNoLibraryIsNotReady)
{
    SinkSetting sink("null");
    StandIn standIn(productionLibrary());
    ASSERT_TRUE(standIn.loaded());
    QvRendererAudioTrack noPlayer(nullptr, 2, 44100, 1);
    EXPECT_FALSE(noPlayer.mReady);
    // Without a player, set-up gives up before it calls into the library at all.
    EXPECT_EQ("", standIn.calls());

    QvPlayer player;
    TestRenderer noLibrary(&player, 2, 44100, 1, variantLibrary("does-not-exist"));
    EXPECT_FALSE(noLibrary.mReady);
    EXPECT_EQ(nullptr, noLibrary.mLibHandle);
    EXPECT_EQ(nullptr, noLibrary.mTrack);
}

// The library is unloaded once the renderer is gone, ready or not.
TEST(QvRendererAudioTrackTest, LibraryClosedAfterDestructionAndAfterFailedSetUp)
{
    SinkSetting sink("null");
    QvPlayer player;
    // Three ways out of set-up: success, a track that is built and then fails its check, and a
    // refusal before any call is made.
    const std::string paths[] = {productionLibrary(), variantLibrary("check-fails"),
                                 variantLibrary("no-flush")};
    for (const std::string& path : paths) {
        {
            // No StandIn is used here. It would hold a reference of its own and keep the library
            // mapped when the check below runs.
            TestRenderer renderer(&player, 2, 44100, 1, path);
            EXPECT_EQ(path == productionLibrary(), renderer.mReady) << path;
        }
        // RTLD_NOLOAD returns a handle if the library is still mapped and never loads it, so null
        // proves that the last reference is gone.
        EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) << path;
    }
}

// --- the render thread ---

TEST_F(QvRendererAudioTrackRenderTest, ChunkTakenInTwoWritesIsWrittenOnceInOrder)
{
    std::string path = variantLibrary("write-2048");
    StandIn standIn(path);
    TestRenderer renderer(&mPlayer, 2, 44100, 1, path);
    ASSERT_TRUE(renderer.mReady);
    std::vector<uint8_t> chunk(4096);
    // i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ. Byte 0
    // is 0, byte 256 is 1 and byte 2048 is 8, so a half that was repeated or swapped would not
    // compare equal.
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<uint8_t>(i * 7 + i / 256);

    ASSERT_EQ(0, renderer.start());
    put(chunk.data(), static_cast<int>(chunk.size()));
    ASSERT_TRUE(waitUntil([&] { return poolFull() && standIn.info(renderer.mTrack).writes == 2; },
                          std::chrono::seconds(5)));
    // Leaves time for an unwanted third write to show before the counts are read again.
    usleep(50000);
    qvmedia_track_info info = standIn.info(renderer.mTrack);
    EXPECT_EQ(2, info.writes);
    EXPECT_EQ(4096, info.bytesWritten);
    // Far more is asked for than was written, so surplus bytes would make the comparison fail too.
    EXPECT_EQ(chunk, standIn.captured(renderer.mTrack, 65536));
    // Back in the pool once: a second put would have linked it twice.
    EXPECT_EQ(kPoolNodes, mPool.mCount);
    EXPECT_EQ(0, mQueue.mCount);

    stopRenderer(renderer);
    EXPECT_FALSE(renderer.running());
}

// A write that fails, or takes nothing, ends its chunk: one write per chunk,
// and every node goes back.
class QvRendererAudioTrackWriteTest : public QvRendererAudioTrackRenderTest,
                                      public ::testing::WithParamInterface<const char*> {};

TEST_P(QvRendererAudioTrackWriteTest, EndsTheChunk)
{
    std::string path = variantLibrary(GetParam());
    StandIn standIn(path);
    TestRenderer renderer(&mPlayer, 2, 44100, 1, path);
    ASSERT_TRUE(renderer.mReady);
    std::vector<uint8_t> chunk(4096, 1);
    ASSERT_EQ(0, renderer.start());
    put(chunk.data(), 4096);
    put(chunk.data(), 4096);
    // Waits for at least two writes, so a renderer that retries also ends the wait and is then
    // caught by the exact count below.
    ASSERT_TRUE(waitUntil([&] { return poolFull() && standIn.info(renderer.mTrack).writes >= 2; },
                          std::chrono::seconds(5)));
    usleep(50000);
    EXPECT_EQ(2, standIn.info(renderer.mTrack).writes);
    EXPECT_EQ(0, standIn.info(renderer.mTrack).bytesWritten);
    stopRenderer(renderer);
    EXPECT_FALSE(renderer.running());
}

INSTANTIATE_TEST_SUITE_P(Results, QvRendererAudioTrackWriteTest, ::testing::Values("write-fails", "write-nothing"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Compared as std::string, because comparing two character pointers
                             // would compare addresses.
                             return info.param == std::string("write-fails") ? "Negative" : "Zero";
                         });

// Pause during a chunk: the chunk is written out, then nothing until the
// state leaves STATE_PAUSED.
TEST_F(QvRendererAudioTrackRenderTest, PauseWritesTheChunkInHandThenNothing)
{
    StandIn standIn(productionLibrary());
    QvRendererAudioTrack renderer(&mPlayer, 2, 48000, 1);
    ASSERT_TRUE(renderer.mReady);
    // 0.4 s of audio against a 120 ms track: the first write blocks.
    std::vector<int16_t> first = tone(48000, 2, 0.4, 1000, 8000);
    std::vector<int16_t> second = tone(48000, 2, 0.1, 1000, 8000);
    int firstBytes = static_cast<int>(first.size() * 2);
    int secondBytes = static_cast<int>(second.size() * 2);

    ASSERT_EQ(0, renderer.start());
    put(first.data(), firstBytes);
    // The pause must come after the renderer has taken the first chunk; set earlier, it could hold
    // that chunk back as well.
    ASSERT_TRUE(waitUntil([&] { return standIn.info(renderer.mTrack).writes == 1; },
                          std::chrono::seconds(5)));
    mPlayer.mState = STATE_PAUSED;
    put(second.data(), secondBytes);
    // One free node out of two: the first chunk is finished and the second is still out.
    ASSERT_TRUE(waitUntil([&] { return mPool.mCount == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(firstBytes, standIn.info(renderer.mTrack).bytesWritten);

    // Much longer than the 120 ms the track can hold, so whatever was buffered at the pause has
    // played out by now.
    usleep(400000);
    qvmedia_track_info paused = standIn.info(renderer.mTrack);
    EXPECT_EQ(firstBytes, paused.bytesWritten);
    // The second chunk is still in the queue, so a paused renderer does not even fetch it.
    EXPECT_EQ(1, mQueue.mCount);
    // The track is not paused: it ran dry.
    EXPECT_EQ(0, paused.bufferedBytes);
    EXPECT_EQ(1, paused.playing);

    mPlayer.mState = STATE_STARTED;
    // The node goes back after its chunk is written, so the byte total can be read as soon as the
    // pool is full.
    ASSERT_TRUE(waitUntil([&] { return poolFull(); }, std::chrono::seconds(5)));
    EXPECT_EQ(firstBytes + secondBytes, standIn.info(renderer.mTrack).bytesWritten);
    stopRenderer(renderer);
}

// The output never drains, so only the stop can release the write.
TEST_F(QvRendererAudioTrackRenderTest, StopDuringBlockedWriteReturnsPromptly)
{
    std::string path = variantLibrary("stalled");
    StandIn standIn(path);
    TestRenderer renderer(&mPlayer, 2, 48000, 1, path);
    ASSERT_TRUE(renderer.mReady);
    std::vector<int16_t> pcm = tone(48000, 2, 0.5, 1000, 8000);
    ASSERT_EQ(0, renderer.start());
    put(pcm.data(), static_cast<int>(pcm.size() * 2));
    // 5760 frames of 4 bytes each, stereo 16-bit: 23040 bytes. The chunk is 96000 bytes, so the
    // write cannot finish.
    const int ringBytes = 5760 * 4;
    ASSERT_TRUE(waitUntil([&] { return standIn.info(renderer.mTrack).bufferedBytes == ringBytes; },
                          std::chrono::seconds(5)));
    usleep(100000);
    // The node of the blocked chunk is still with the render thread.
    EXPECT_EQ(kPoolNodes - 1, mPool.mCount);
    EXPECT_TRUE(renderer.running());

    auto t = Clock::now();
    stopRenderer(renderer);
    EXPECT_LT(secondsSince(t), 1.0);
    EXPECT_FALSE(renderer.running());
    // The interrupted chunk's node is returned as well, so stopping loses none.
    EXPECT_EQ(kPoolNodes, mPool.mCount);
    std::string calls = standIn.calls();
    // " stop flush" is 11 characters long. The leading space makes sure that "stop" is a whole
    // entry, and the order matters: stop releases the blocked write, then flush discards what is
    // buffered.
    EXPECT_EQ(" stop flush", calls.substr(calls.size() - 11));
    EXPECT_LE(standIn.info(renderer.mTrack).bytesWritten, static_cast<int64_t>(pcm.size() * 2));
}

TEST_F(QvRendererAudioTrackRenderTest, StopWhileWaitingForAChunkEndsTheThread)
{
    StandIn standIn(productionLibrary());
    QvRendererAudioTrack renderer(&mPlayer, 2, 44100, 1);
    ASSERT_TRUE(renderer.mReady);
    ASSERT_EQ(0, renderer.start());
    // Gives the thread time to reach its wait on the empty queue, so that the stop has to wake it.
    usleep(50000);
    stopRenderer(renderer);
    EXPECT_TRUE(mQueue.mAbort);
    EXPECT_EQ(0, standIn.info(renderer.mTrack).writes);
    // No write and no destructor: the thread ended without a chunk, and the renderer is still
    // alive here.
    EXPECT_EQ("getMinFrameCount AudioTrack10 initCheck start stop flush", standIn.calls());
}

// stop looks at no running flag: a renderer that never ran still aborts its
// queue and stops its track; one that is not ready only aborts the queue.
TEST_F(QvRendererAudioTrackRenderTest, StopWithoutThread)
{
    StandIn standIn(productionLibrary());
    {
        // The inner scope ends the renderer before the log is compared, so its destructor appears
        // last, with no second stop or flush.
        QvRendererAudioTrack renderer(&mPlayer, 2, 44100, 1);
        mPlayer.mStopped = true;
        renderer.stop();
        EXPECT_TRUE(mQueue.mAbort);
        EXPECT_EQ(0, standIn.info(renderer.mTrack).playing);
    }
    EXPECT_EQ("getMinFrameCount AudioTrack10 initCheck start stop flush ~AudioTrack", standIn.calls());

    // A fresh queue, because mQueue was already aborted above and would show nothing.
    QvQueue queue(QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM);
    mPlayer.mAudioPCMQueue = &queue;
    TestRenderer notReady(&mPlayer, 2, 44100, 1, variantLibrary("check-fails"));
    ASSERT_FALSE(notReady.mReady);
    notReady.stop();
    EXPECT_TRUE(queue.mAbort);
    // The local queue dies with this test while mPlayer lives on in the fixture, so the player is
    // pointed back at a queue that still exists.
    mPlayer.mAudioPCMQueue = &mQueue;
}

// --- the stand-in track, through the renderer's bound entry points ---

// Blocking write, stop releasing it, flush, and a stopped full track that
// takes nothing; on a track whose output never drains.
TEST(QvRendererAudioTrackStandInTest, WriteBlocksUntilStopAndFlushDiscards)
{
    SinkSetting sink("null");
    QvPlayer player;
    std::string path = variantLibrary("stalled");
    StandIn standIn(path);
    TestRenderer renderer(&player, 2, 48000, 1, path);
    ASSERT_TRUE(renderer.mReady);
    void* track = renderer.mTrack;
    const int ringBytes = 5760 * 4;
    // 4000 bytes more than the ring holds, so the write must block with part of its data left
    // over.
    std::vector<uint8_t> data(ringBytes + 4000, 7);

    // -100 stands for "not returned yet", to tell a write that is still blocked from one that
    // returned zero or a byte count.
    std::atomic<ssize_t> taken{-100};
    std::thread writer([&] {
        taken = renderer.mTrackWrite(track, data.data(), static_cast<unsigned int>(data.size()));
    });
    ASSERT_TRUE(waitUntil([&] { return standIn.info(track).bufferedBytes == ringBytes; },
                          std::chrono::seconds(5)));
    usleep(100000);
    EXPECT_EQ(-100, taken);  // still blocked on the full ring
    // Called from this thread while the writer is blocked. The write then returns what it had
    // taken, the 23040 bytes of the ring, rather than an error.
    renderer.mTrackStop(track);
    writer.join();
    EXPECT_EQ(ringBytes, taken);

    // Stopped and still full: the call returns 0 at once instead of waiting for room that would
    // never come.
    EXPECT_EQ(0, renderer.mTrackWrite(track, data.data(), 100));
    renderer.mTrackFlush(track);
    EXPECT_EQ(0, standIn.info(track).bufferedBytes);
    // A stopped track still takes what fits, without blocking.
    EXPECT_EQ(100, renderer.mTrackWrite(track, data.data(), 100));
    // Writing to a stopped track does not start it again.
    EXPECT_EQ(0, standIn.info(track).playing);
}

// Without a reachable server the output falls back to the null sink, unless
// PulseAudio is forced: then the track fails its check, twice.
TEST(QvRendererAudioTrackStandInTest, SinkChoiceWithoutServer)
{
    struct Case {
        // Null means that the variable is not set at all.
        const char* sink;
        bool ready;
    };
    const Case cases[] = {{nullptr, true}, {"null", true}, {"pulse", false}};
    // Points the client at a socket path meant not to exist, so that a server already running on
    // the machine is not picked up.
    setenv("PULSE_SERVER", "unix:/nonexistent/qvtest-native", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink ? c.sink : "(unset)");
        // Made even for the unset case, so that its destructor restores the old value after the
        // variable has been removed.
        SinkSetting sink(c.sink ? c.sink : "");
        if (!c.sink)
            unsetenv("QV_AUDIO_SINK");
        QvPlayer player;
        StandIn standIn(productionLibrary());
        QvRendererAudioTrack renderer(&player, 2, 44100, 1);
        EXPECT_EQ(c.ready, renderer.mReady);
        if (renderer.mReady)
            EXPECT_STREQ("null", standIn.info(renderer.mTrack).sink);
        else
            EXPECT_EQ("getMinFrameCount AudioTrack10 initCheck ~AudioTrack AudioTrack9 initCheck "
                      "~AudioTrack",
                      standIn.calls());
    }
    // The variable belongs to the whole process and would otherwise still steer later tests.
    unsetenv("PULSE_SERVER");
}

// --- real output ---

// Where a tone plays in a stereo recording: the first and last frame whose
// left sample reaches half the amplitude.
struct ToneSpan {
    // first and last mean something once found is true; both are 0 for a recording without a tone.
    size_t first = 0;
    size_t last = 0;
    bool found = false;
};

ToneSpan findTone(const std::vector<int16_t>& rec, double amplitude)
{
    ToneSpan span;
    for (size_t i = 0; i < rec.size() / 2; i++) {
        // For amplitude 16384 the threshold is 8192. A 1 kHz sine at 48 kHz passes it about 4
        // frames after its start and falls below it for good about 4 frames before its end, so the
        // span is slightly shorter than the tone.
        if (std::abs(rec[2 * i]) >= amplitude / 2) {
            if (!span.found)
                span.first = i;
            span.found = true;
            span.last = i;
        }
    }
    return span;
}

// Checks a recorded 1 kHz tone: duration, frequency, level in both channels,
// and no window of 2 ms inside it that falls silent.
void expectTone(const std::vector<int16_t>& rec, int rate, double seconds, double amplitude)
{
    ToneSpan span = findTone(rec, amplitude);
    // Ends this function alone; the calling test goes on, already marked as failed.
    ASSERT_TRUE(span.found) << "no tone in " << rec.size() / 2 << " recorded frames";
    double duration = double(span.last - span.first + 1) / rate;
    // 5 ms is 240 frames at 48 kHz, which easily covers the few quiet frames lost at each end.
    EXPECT_NEAR(seconds, duration, 0.005);

    int crossings = 0;
    double sumSquares[2] = {0, 0};
    for (size_t i = span.first; i <= span.last; i++) {
        // Counts steps from negative to non-negative, one per period, so the count divided by the
        // duration is the frequency in hertz.
        if (i > span.first && rec[2 * (i - 1)] < 0 && rec[2 * i] >= 0)
            crossings++;
        for (int c = 0; c < 2; c++)
            sumSquares[c] += double(rec[2 * i + c]) * rec[2 * i + c];
    }
    EXPECT_NEAR(1000.0, crossings / duration, 2.0);
    size_t frames = span.last - span.first + 1;
    // A sine's RMS is its amplitude over the square root of two: about 11585 for 16384, with a
    // tolerance of about 328.
    for (int c = 0; c < 2; c++)
        EXPECT_NEAR(amplitude / std::sqrt(2.0), std::sqrt(sumSquares[c] / frames), amplitude * 0.02)
            << "channel " << c;

    // 96 frames at 48 kHz, or 2 ms: two whole periods of 1 kHz, so a window's level does not
    // depend on where in the wave it starts.
    const size_t window = rate / 500;
    for (size_t w = span.first; w + window <= span.last; w += window) {
        double energy = 0;
        for (size_t i = w; i < w + window; i++)
            energy += double(rec[2 * i]) * rec[2 * i];
        double rms = std::sqrt(energy / window);
        // Half the RMS is a quarter of the energy, so a window counts as a gap when more than
        // about three quarters of it is silent. A brief dropout inside a window can pass here.
        if (rms < amplitude / std::sqrt(2.0) / 2) {
            ADD_FAILURE() << "gap at " << double(w - span.first) / rate << " s into the tone";
            // One report is enough; a long gap would otherwise add a failure for each window.
            return;
        }
    }
}

// The server's mixer may round a sample by one step: equal within 2.
bool sameSamples(const int16_t* a, const int16_t* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (std::abs(a[i] - b[i]) > 2)
            return false;
    return true;
}

// Whether pcm[from..] lies whole in the recording, frame aligned; where the
// first 256 frames are found, the rest must follow without a gap.
testing::AssertionResult containsWhole(const std::vector<int16_t>& rec,
                                       const std::vector<int16_t>& pcm, size_t from)
{
    size_t n = pcm.size() - from;
    // 512 samples are 256 stereo frames, or fewer if pcm is shorter.
    size_t anchor = std::min<size_t>(n, 512);
    // Steps by two so that left samples are compared with left samples.
    for (size_t s = 0; s + anchor <= rec.size(); s += 2) {
        if (!sameSamples(&rec[s], &pcm[from], anchor))
            continue;
        // The first place where the anchor fits decides the result; no later place is tried. The
        // piece of pcm at from must therefore be distinctive: if it began with silence, it would
        // match the silence recorded before playback.
        for (size_t i = 0; i < n; i++)
            if (s + i >= rec.size() || std::abs(rec[s + i] - pcm[from + i]) > 2)
                return testing::AssertionFailure()
                       << "found at " << s << ", differs from sample " << i << " of " << n;
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "start not found";
}

// The private server, reached only through PULSE_SERVER while a test runs.
class QvRendererAudioTrackPulseTest : public QvRendererAudioTrackRenderTest {
protected:
    void startServer(int sinkRate)
    {
        // The skip returns from this helper, not from the test, so each test checks IsSkipped()
        // right after calling it.
        if (!mServer.start(sinkRate))
            GTEST_SKIP() << "no PulseAudio server can run here: " << mServer.error();
        setenv("PULSE_SERVER", mServer.address().c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", mServer.clientConfig().c_str(), 1);
        // Replaces the fixture's "null" and rules out the fallback, so a test cannot pass on the
        // null sink. The base fixture's SinkSetting still restores the original value at the end.
        setenv("QV_AUDIO_SINK", "pulse", 1);
    }
    ~QvRendererAudioTrackPulseTest() override
    {
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
    }

    // Plays pcm through the renderer into the server and records the sink.
    std::vector<int16_t> playAndRecord(const std::vector<int16_t>& pcm, int channels, int rate,
                                       int chunkBytes)
    {
        StandIn standIn(productionLibrary());
        qvtest::MonitorRecorder recorder(mServer, 48000);
        // Recording begins before the renderer exists, so the first samples cannot be missed.
        EXPECT_TRUE(recorder.start());
        QvRendererAudioTrack renderer(&mPlayer, channels, rate, 1);
        EXPECT_TRUE(renderer.mReady);
        // ASSERT macros need a function returning void, so a failed set-up is noted above and
        // leaves here with an empty recording.
        if (!renderer.mReady)
            return {};
        EXPECT_STREQ("pulse", standIn.info(renderer.mTrack).sink);
        usleep(100000);
        EXPECT_EQ(0, renderer.start());
        feed(pcm, chunkBytes);
        int64_t frames = static_cast<int64_t>(pcm.size() / channels);
        // Waits until the last frame has played, because stopRenderer flushes the track and would
        // cut off whatever is still buffered.
        EXPECT_TRUE(waitUntil([&] { return standIn.info(renderer.mTrack).framesPlayed == frames; },
                              std::chrono::seconds(20)));
        // The server's own buffer and the recorder's latency.
        usleep(400000);
        // Also joins the feeder, which still refers to the caller's pcm.
        stopRenderer(renderer);
        return recorder.stop();
    }

    qvtest::PulseServer mServer;
};

class QvRendererAudioTrackToneTest : public QvRendererAudioTrackPulseTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(QvRendererAudioTrackToneTest, OneSecondToneArrivesWhole)
{
    startServer(48000);
    // startServer may have skipped the test; without this check the body would run with no server.
    if (IsSkipped())
        return;
    int rate = GetParam();
    const double amplitude = 16384;
    std::vector<int16_t> pcm = tone(rate, 2, 1.0, 1000, amplitude);
    std::vector<int16_t> rec = playAndRecord(pcm, 2, rate, 4096);
    // At 44100 Hz the sound is resampled on its way to the 48000 Hz recording, so the tone is
    // measured instead of compared sample by sample.
    expectTone(rec, 48000, 1.0, amplitude);
}

INSTANTIATE_TEST_SUITE_P(Rates, QvRendererAudioTrackToneTest, ::testing::Values(44100, 48000));

// At the sink's own rate nothing is resampled: the recording holds the
// samples written, in order, each once.
TEST_F(QvRendererAudioTrackPulseTest, SamplesArriveInOrderAtTheSinkRate)
{
    startServer(48000);
    if (IsSkipped())
        return;
    // A tone on the left, a count on the right: no two frames alike, so a
    // lost or repeated piece shows.
    std::vector<int16_t> pcm = tone(48000, 2, 0.5, 1000, 16384);
    // Odd indices are right samples and i / 2 is the frame number, so the 24000 frames count from
    // -12000 to 11999. Losing 48 frames, one tone period, would leave the left channel looking
    // unbroken but shift the count by 48, well past the tolerance of 2.
    for (size_t i = 1; i < pcm.size(); i += 2)
        pcm[i] = static_cast<int16_t>(i / 2 - 12000);
    std::vector<int16_t> rec = playAndRecord(pcm, 2, 48000, 3000);
    EXPECT_TRUE(containsWhole(rec, pcm, 0));
}

// Real-world media: decoded with FFmpeg, played through the renderer, the
// recording holds the decoded samples unchanged.
std::vector<int16_t> decodeStereo16(const std::string& path, int* rate)
{
    // Stays empty when the file cannot be opened or has no usable audio stream. In those cases
    // *rate is left as it was, so the caller sets it beforehand.
    std::vector<int16_t> pcm;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return pcm;
    avformat_find_stream_info(fmt, nullptr);
    int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A negative index means no audio stream. Null then carries through codec and ctx, the
    // decoding block is skipped, and the clean-up at the end still runs.
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) >= 0 &&
        avcodec_open2(ctx, codec, nullptr) >= 0) {
        *rate = ctx->sample_rate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* swr = nullptr;
        // The rate is the same on both sides, so just the channel layout and sample format are
        // converted.
        swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, ctx->sample_rate, &ctx->ch_layout,
                            ctx->sample_fmt, ctx->sample_rate, 0, nullptr);
        swr_init(swr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        // One packet can yield several frames or none, so this reads until the decoder has nothing
        // more to give.
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                // Room for nb_samples + 128 stereo frames, matching the limit passed to
                // swr_convert below.
                std::vector<int16_t> out(frame->nb_samples * 2 + 256);
                uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
                int n = swr_convert(swr, &dst, frame->nb_samples + 128,
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
                // n counts frames per channel, so n * 2 samples are kept.
                if (n > 0)
                    pcm.insert(pcm.end(), out.begin(), out.begin() + n * 2);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0)
                drain();
            av_packet_unref(pkt);
        }
        // A null packet marks the end of input, and the second drain collects the frames the
        // decoder was still holding back.
        avcodec_send_packet(ctx, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&pkt);
        swr_free(&swr);
    }
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return pcm;
}

TEST_F(QvRendererAudioTrackPulseTest, RealMediaPlaysUnchanged)
{
    std::string path = qvtest::sharedMedia("ogg_vorbis_audioonly.ogg");
    if (path.empty())
        GTEST_SKIP() << "no shared media";
    int rate = 0;
    std::vector<int16_t> pcm = decodeStereo16(path, &rate);
    // The media must be at the sink's rate, because resampling would change the samples. A failed
    // decode stops here too, with rate still 0.
    ASSERT_EQ(48000, rate);
    // More than 192000 samples, which is two seconds of stereo.
    ASSERT_GT(pcm.size(), 48000u * 2 * 2);
    startServer(48000);
    if (IsSkipped())
        return;
    std::vector<int16_t> rec = playAndRecord(pcm, 2, 48000, 4096);

    // From the first loud frame of the media on, the recording holds it all.
    size_t lead = 0;
    // Quiet opening samples would match the silence at the head of the recording and fix the
    // anchor in the wrong place, so the comparison starts at the first sample of 2000 or more.
    while (lead < pcm.size() && std::abs(pcm[lead]) < 2000)
        lead++;
    ASSERT_LT(lead, pcm.size());
    // Clearing the lowest bit steps back to the left sample of the same frame: 4801 becomes 4800.
    // containsWhole needs an even start to stay frame aligned.
    EXPECT_TRUE(containsWhole(rec, pcm, lead & ~size_t(1)))
        << "decoded samples not found whole in the recording";
}

// The null sink keeps the real rate: one second of audio takes one second.
TEST_F(QvRendererAudioTrackRenderTest, NullSinkPlaysInRealTime)
{
    StandIn standIn(productionLibrary());
    QvRendererAudioTrack renderer(&mPlayer, 2, 44100, 1);
    ASSERT_TRUE(renderer.mReady);
    EXPECT_STREQ("null", standIn.info(renderer.mTrack).sink);
    std::vector<int16_t> pcm = tone(44100, 2, 1.0, 1000, 8000);
    // Taken before the thread starts, so start-up time counts towards the elapsed time; the upper
    // bound leaves half a second for it.
    auto t = Clock::now();
    ASSERT_EQ(0, renderer.start());
    feed(pcm, 4096);
    ASSERT_TRUE(waitUntil([&] { return standIn.info(renderer.mTrack).framesPlayed == 44100; },
                          std::chrono::seconds(10)));
    double elapsed = secondsSince(t);
    // A sink that swallowed data as fast as it came would finish well before this.
    EXPECT_GT(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.5);
    stopRenderer(renderer);
}

}  // namespace
