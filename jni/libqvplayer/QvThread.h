// QvThread: base of every worker of the pipeline. One object runs one POSIX
// thread, which runs handleRun() once.
//
// Life: constructed, started (start() created the thread), running (mRunning
// raised), finished (handleRun returned, mRunning lowered by the thread).
// The owner stops a worker before deleting it. The destructor does not stop
// the thread; it only reaps a thread that ended on its own and was never
// joined, so no finished thread is left behind. It is not virtual: each
// worker is deleted through its own class.
//
// Threads: start, stop and wait are called by the player's control
// operations, one at a time. mRunning is written by the worker's thread
// (and raised by start, see below) and read by any thread.
#pragma once

#include <pthread.h>

#include <atomic>

class QvThread {
public:
    explicit QvThread(char* name);
    ~QvThread();

    // 0 when the thread was created, -1 otherwise (mRunning stays clear).
    int start();
    static void* startThread(void* arg);

    // Joins the thread while it runs; returns at once otherwise (a thread
    // that has already ended is reaped without waiting).
    void wait();

    virtual void stop() = 0;
    virtual void handleRun() = 0;

    // Any thread: the thread has been started and has not finished.
    bool isRunning() const { return mRunning; }

protected:
    char* mName;  // not owned, never read: the workers pass literals
    pthread_t mThread;
    // Raised by start() before the thread exists, so that a stop() that
    // comes before the thread's first step still joins it; lowered by the
    // thread when handleRun returns.
    std::atomic<bool> mRunning;
    // A created thread not yet joined: joined exactly once, by wait() or
    // the destructor.
    bool mJoinable;  // control thread only
};
