// QvThread: start, wait and the stop pattern of the workers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "QvQueue.h"
#include "QvThread.h"

namespace {

// A worker that blocks on its queue and leaves only at a null node once
// stopped, so a thread that misses its abort never ends.
class BlockingWorker : public QvThread {
public:
    explicit BlockingWorker(QvQueue* queue)
        : QvThread(const_cast<char*>("test worker")), mQueue(queue) {}

    void stop() override
    {
        if (!mRunning)
            return;
        mQueue->abort();
        wait();
    }

    void handleRun() override
    {
        mEntered = true;
        for (;;) {
            node* n = mQueue->get(true);
            if (n) {
                mTaken++;
                continue;
            }
            if (mStopped)
                break;
        }
    }

    bool running() const { return mRunning; }

    QvQueue* mQueue;
    std::atomic<bool> mStopped{false};
    std::atomic<bool> mEntered{false};
    std::atomic<int> mTaken{0};
};

class ShortWorker : public QvThread {
public:
    ShortWorker() : QvThread(const_cast<char*>("short")) {}
    void stop() override
    {
        if (!mRunning)
            return;
        wait();
    }
    void handleRun() override { mRuns++; }
    bool running() const { return mRunning; }
    std::atomic<int> mRuns{0};
};

bool waitFor(const std::atomic<bool>& flag, bool value, int ms)
{
    for (int i = 0; i < ms && flag != value; i++)
        usleep(1000);
    return flag == value;
}

TEST(QvThreadTest, StopOfWorkerNeverStartedReturnsAtOnceWithoutTouchingItsQueue)
{
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    BlockingWorker worker(&queue);
    worker.stop();
    EXPECT_FALSE(queue.mAbort);
    EXPECT_FALSE(worker.mEntered);
}

TEST(QvThreadTest, HandleRunRunsOnceAndThreadEndsOnItsOwn)
{
    ShortWorker worker;
    ASSERT_EQ(0, worker.start());
    for (int i = 0; i < 5000 && (worker.mRuns == 0 || worker.running()); i++)
        usleep(1000);
    EXPECT_EQ(1, worker.mRuns);
    EXPECT_FALSE(worker.running());
    // A thread that ended on its own: stop and wait return at once.
    worker.stop();
    worker.wait();
    EXPECT_EQ(1, worker.mRuns);
}

TEST(QvThreadTest, StopWhileWaitingForNodeAbortsQueueAndJoins)
{
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    BlockingWorker worker(&queue);
    ASSERT_EQ(0, worker.start());
    ASSERT_TRUE(waitFor(worker.mEntered, true, 5000));
    usleep(20000);  // let it block in get(true)
    EXPECT_TRUE(worker.running());

    worker.mStopped = true;
    worker.stop();
    EXPECT_TRUE(queue.mAbort);
    EXPECT_FALSE(worker.running());
}

TEST(QvThreadTest, StopRightAfterStartStillEndsAndJoinsTheThread)
{
    // Many rounds, so that some stops land before the new thread's first
    // step; a stop that missed the thread would leave it blocked for good.
    for (int round = 0; round < 200; round++) {
        QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
        BlockingWorker worker(&queue);
        worker.mStopped = true;
        ASSERT_EQ(0, worker.start());
        worker.stop();
        ASSERT_FALSE(worker.running()) << "round " << round;
        ASSERT_TRUE(queue.mAbort) << "round " << round;
    }
}

TEST(QvThreadTest, WorkerTakesNodesUntilStopped)
{
    QvQueue pool(QVQUEUE_FREE, 3, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    BlockingWorker worker(&queue);
    ASSERT_EQ(0, worker.start());
    for (int i = 0; i < 3; i++)
        queue.put(pool.get(false));
    for (int i = 0; i < 5000 && worker.mTaken < 3; i++)
        usleep(1000);
    EXPECT_EQ(3, worker.mTaken);
    worker.mStopped = true;
    worker.stop();
    EXPECT_FALSE(worker.running());
}

}  // namespace
