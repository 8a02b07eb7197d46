#include "QvThread.h"

QvThread::QvThread(char* name)
    : mName(name), mThread(), mRunning(false), mJoinable(false)
{
}

QvThread::~QvThread()
{
    // Only a thread that has finished gets here (its owner stopped it first),
    // so this returns at once.
    if (mJoinable)
        pthread_join(mThread, nullptr);
}

int QvThread::start()
{
    // Raised here rather than only by the thread, so that a stop() right
    // after start() still aborts the queues and joins.
    mRunning = true;
    if (pthread_create(&mThread, nullptr, startThread, this) != 0) {
        mRunning = false;
        return -1;
    }
    mJoinable = true;
    return 0;
}

void* QvThread::startThread(void* arg)
{
    QvThread* thread = static_cast<QvThread*>(arg);
    thread->mRunning = true;
    thread->handleRun();
    thread->mRunning = false;
    return nullptr;
}

void QvThread::wait()
{
    if (!mJoinable)
        return;
    pthread_join(mThread, nullptr);
    mJoinable = false;
}
