// QvRendererVideo: the renderer thread on a player whose picture queue and
// pool the test fills, presenting through the host's headless EGL bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "QvHostEGL.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "QvRendererVideo.h"
#include "RecordingEGL.h"
#include "RecordingListener.h"

namespace {

using namespace std::chrono_literals;
using qvtest::RecordingEGL;
using Clock = std::chrono::steady_clock;

const int kWidth = 64;
const int kHeight = 48;

// A solid YUV420P picture, in the layout the renderer hands the presenter.
struct Picture {
    Picture(uint8_t y, uint8_t u, uint8_t v) : bytes(kWidth * kHeight * 3 / 2)
    {
        std::fill(bytes.begin(), bytes.begin() + kWidth * kHeight, y);
        std::fill(bytes.begin() + kWidth * kHeight, bytes.begin() + kWidth * kHeight * 5 / 4, u);
        std::fill(bytes.begin() + kWidth * kHeight * 5 / 4, bytes.end(), v);
    }
    std::vector<uint8_t> bytes;
};

// Red, green and blue of the middle pixel of every frame the bridge showed,
// filled on the renderer thread.
class FrameLog {
public:
    void attach(QvHostEGL& egl)
    {
        egl.setFrameListener([this](const QvHostFrame& frame) {
            const uint8_t* p = frame.pixel(frame.width / 2, frame.height / 2);
            std::lock_guard<std::mutex> lock(mMutex);
            mFrames.push_back({p[0], p[1], p[2]});
            mCond.notify_all();
        });
    }

    bool waitFor(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return mFrames.size() >= count; });
    }

    std::vector<std::array<int, 3>> frames()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }

    size_t count() { return frames().size(); }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<std::array<int, 3>> mFrames;  // guarded by mMutex
};

// Red, green and blue in limited-range BT.601, and what the presenter makes
// of them.
const Picture kRed(81, 90, 240);
const Picture kGreen(145, 54, 34);
const Picture kBlue(41, 240, 110);

bool isColour(const std::array<int, 3>& rgb, int r, int g, int b)
{
    return abs(rgb[0] - r) <= 3 && abs(rgb[1] - g) <= 3 && abs(rgb[2] - b) <= 3;
}

// A player with just what the renderer uses: the bridge, the picture size,
// the flags and the two picture queues.
class QvRendererVideoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mListener = new qvtest::RecordingListener;
        mPlayer.setListener(mListener);
        mPlayer.mVideoFramePool = new QvQueue(QVQUEUE_FREE, 2, QVQUEUE_VIDEO_YUV);
        mPlayer.mVideoFrameQueue = new QvQueue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_AVPACKET);
        mPlayer.mVideoWidth = kWidth;
        mPlayer.mVideoHeight = kHeight;
        mPlayer.mStopped = false;
        mPlayer.mState = STATE_STARTED;
        mLog.attach(mBridge);
        mPlayer.setEGL(&mRecorder);
    }

    void TearDown() override
    {
        mPlayer.mStopped = true;
        mRenderer.stop();
        mPlayer.mEGL = nullptr;  // the test's own
        delete mPlayer.mVideoFrameQueue;
        delete mPlayer.mVideoFramePool;
        mPlayer.mVideoFrameQueue = nullptr;
        mPlayer.mVideoFramePool = nullptr;
    }

    // What the video decoder does: an empty node from the pool (waiting for
    // one), pointed at the picture, into the queue.
    void queue(const Picture& picture)
    {
        node* n = mPlayer.mVideoFramePool->get(true /* block */);
        ASSERT_NE(n, nullptr);
        n->pData = const_cast<uint8_t*>(picture.bytes.data());
        n->nSize = static_cast<int>(picture.bytes.size());
        mPlayer.mVideoFrameQueue->put(n);
    }

    // Stops as the player does: the flag first, then the worker.
    std::chrono::milliseconds stopRenderer()
    {
        Clock::time_point t0 = Clock::now();
        mPlayer.mStopped = true;
        mRenderer.stop();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }

    // Every bridge call came on one thread, not the test's, and the last one
    // released the bridge.
    void expectAllOnRendererThread()
    {
        std::vector<RecordingEGL::Call> calls = mRecorder.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().name, "InitEGL");
        EXPECT_EQ(calls.back().name, "ReleaseEGL");
        EXPECT_EQ(mRecorder.count("ReleaseEGL"), 1);
        EXPECT_FALSE(pthread_equal(calls.front().thread, pthread_self()));
        for (const RecordingEGL::Call& call : calls)
            EXPECT_TRUE(pthread_equal(call.thread, calls.front().thread)) << call.name;
    }

    QvPlayer mPlayer;
    qvtest::RecordingListener* mListener;  // owned by the player
    QvHostEGL mBridge{kWidth, kHeight};
    RecordingEGL mRecorder{&mBridge};
    FrameLog mLog;
    QvRendererVideo mRenderer{&mPlayer};
};

TEST_F(QvRendererVideoTest, PresentsEveryPictureInOrderAndReturnsItsNode)
{
    mPlayer.mRenderTime = -1;
    ASSERT_EQ(mRenderer.start(), 0);
    const Picture* sequence[] = {&kRed, &kGreen, &kBlue, &kRed, &kGreen, &kBlue, &kRed, &kGreen};
    for (const Picture* picture : sequence)
        queue(*picture);
    // The construction's clear, then one frame per picture.
    ASSERT_TRUE(mLog.waitFor(1 + 8, 10s)) << mLog.count();
    std::vector<std::array<int, 3>> frames = mLog.frames();
    EXPECT_TRUE(isColour(frames[0], 0, 0, 0));
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        const Picture* p = sequence[i];
        if (p == &kRed)
            EXPECT_TRUE(isColour(frames[1 + i], 255, 0, 0));
        else if (p == &kGreen)
            EXPECT_TRUE(isColour(frames[1 + i], 0, 255, 0));
        else
            EXPECT_TRUE(isColour(frames[1 + i], 0, 0, 255));
    }
    // The presentation of the last picture took some time, well under a
    // second.
    for (Clock::time_point end = Clock::now() + 5s; mPlayer.mVideoFramePool->mCount < 2 && Clock::now() < end;)
        usleep(1000);
    EXPECT_EQ(mPlayer.mVideoFramePool->mCount, 2);
    EXPECT_GT(mPlayer.mRenderTime, 0);
    EXPECT_LT(mPlayer.mRenderTime, 1000000);

    EXPECT_LT(stopRenderer(), 2000ms);
    EXPECT_FALSE(mRenderer.isRunning());
    EXPECT_EQ(mRenderer.mGraphics, nullptr);
    expectAllOnRendererThread();
    EXPECT_EQ(mListener->events().size(), 0u);
}

TEST_F(QvRendererVideoTest, PauseTakesNoNewPictureUntilStartedAgain)
{
    ASSERT_EQ(mRenderer.start(), 0);
    queue(kRed);
    ASSERT_TRUE(mLog.waitFor(2, 10s));

    mPlayer.mState = STATE_PAUSED;
    // A get already waiting may still hand over one picture; no more.
    queue(kGreen);
    queue(kBlue);
    usleep(400000);
    size_t whilePaused = mLog.count();
    EXPECT_LE(whilePaused, 3u);
    EXPECT_GE(mPlayer.mVideoFrameQueue->mCount, 1);

    mPlayer.mState = STATE_STARTED;
    ASSERT_TRUE(mLog.waitFor(4, 10s));
    std::vector<std::array<int, 3>> frames = mLog.frames();
    EXPECT_TRUE(isColour(frames[2], 0, 255, 0));
    EXPECT_TRUE(isColour(frames[3], 0, 0, 255));
}

TEST_F(QvRendererVideoTest, StopWhilePausedEndsWithoutTakingAPicture)
{
    mPlayer.mState = STATE_PAUSED;  // as start() leaves it while it starts the threads
    ASSERT_EQ(mRenderer.start(), 0);
    // The presenter is built at once, paused or not.
    ASSERT_TRUE(mLog.waitFor(1, 10s));
    queue(kRed);
    usleep(150000);

    EXPECT_LT(stopRenderer(), 2000ms);
    EXPECT_FALSE(mRenderer.isRunning());
    EXPECT_EQ(mLog.count(), 1u);
    EXPECT_EQ(mPlayer.mVideoFrameQueue->mCount, 1);
    expectAllOnRendererThread();
}

TEST_F(QvRendererVideoTest, StopWhileBlockedInGetEndsTheThreadAndReleasesTheBridge)
{
    ASSERT_EQ(mRenderer.start(), 0);
    ASSERT_TRUE(mLog.waitFor(1, 10s));
    usleep(100000);  // now waiting for a picture

    EXPECT_LT(stopRenderer(), 2000ms);
    EXPECT_FALSE(mRenderer.isRunning());
    EXPECT_TRUE(mPlayer.mVideoFrameQueue->mAbort);
    EXPECT_EQ(mRenderer.mGraphics, nullptr);
    // Released on the renderer thread, before stop() returned.
    expectAllOnRendererThread();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

TEST_F(QvRendererVideoTest, StopOfAThreadThatIsNotRunningLeavesTheQueueAlone)
{
    // Never started.
    mRenderer.stop();
    EXPECT_FALSE(mPlayer.mVideoFrameQueue->mAbort);

    // Ended on its own: it saw mStopped at once.
    mPlayer.mStopped = true;
    ASSERT_EQ(mRenderer.start(), 0);
    for (Clock::time_point end = Clock::now() + 10s; mRenderer.isRunning() && Clock::now() < end;)
        usleep(1000);
    ASSERT_FALSE(mRenderer.isRunning());
    mRenderer.stop();
    EXPECT_FALSE(mPlayer.mVideoFrameQueue->mAbort);
    expectAllOnRendererThread();
}

// A presenter whose set-up failed draws nothing, silently, and every
// picture still goes back to the pool at once.
TEST_F(QvRendererVideoTest, AFailedPresenterStillReturnsEveryNode)
{
    RecordingEGL noBridge;  // InitEGL fails
    QvQueue* ownPool = mPlayer.mVideoFramePool;
    QvQueue* ownPictures = mPlayer.mVideoFrameQueue;
    const struct {
        const char* name;
        IEGL* egl;
        int width;
        int height;
    } cases[] = {
        {"InitEGL fails", &noBridge, kWidth, kHeight},
        {"no bridge", nullptr, kWidth, kHeight},
        {"width 0", &mRecorder, 0, kHeight},
        {"height 0", &mRecorder, kWidth, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_VIDEO_YUV);
        QvQueue pictures(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_AVPACKET);
        QvRendererVideo renderer(&mPlayer);
        mPlayer.mVideoFramePool = &pool;
        mPlayer.mVideoFrameQueue = &pictures;
        mPlayer.mEGL = c.egl;
        mPlayer.mVideoWidth = c.width;
        mPlayer.mVideoHeight = c.height;
        mPlayer.mStopped = false;
        mPlayer.mRenderTime = 999999;
        mRecorder.clear();
        noBridge.clear();

        ASSERT_EQ(renderer.start(), 0);
        // Twenty pictures through a pool of two: each needs a node back.
        for (int i = 0; i < 20; i++)
            queue(kRed);
        for (Clock::time_point end = Clock::now() + 5s; pool.mCount < 2 && Clock::now() < end;)
            usleep(1000);
        EXPECT_EQ(pool.mCount, 2);
        EXPECT_LT(mPlayer.mRenderTime, 5000);
        EXPECT_GE(mPlayer.mRenderTime, 0);

        mPlayer.mStopped = true;
        renderer.stop();
        EXPECT_FALSE(renderer.isRunning());
        EXPECT_EQ(mLog.count(), 0u);
        EXPECT_EQ(mRecorder.count("InitEGL"), 0);
        EXPECT_EQ(mRecorder.count("UpdateSurface"), 0);
        EXPECT_EQ(noBridge.count("UpdateSurface"), 0);
        if (c.egl) {
            EXPECT_EQ(static_cast<RecordingEGL*>(c.egl)->count("ReleaseEGL"), 1);
        }
    }
    // Not an error the application hears of.
    EXPECT_EQ(mListener->events().size(), 0u);
    mPlayer.mVideoFramePool = ownPool;
    mPlayer.mVideoFrameQueue = ownPictures;
}

}  // namespace
