/*
 * Reports a stalled input to the player by sampling a flag from a second thread. A messenger's
 * constructor and destructor raise and clear the flag around an operation, and each raise posts
 * the semaphore that lets the watch thread make one pass. Events go out from the watch thread, so
 * they reach the player even while the demux thread is stuck.
 */
#include "netblock_detector.h"

#include <assert.h>
#include <errno.h>
#include <unistd.h>

#include "QvPlayer.h"
#include "QvPlayerListener.h"

#ifndef __ANDROID__
// glibc's handler; its header declares it only when assertions are on.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));
#endif

namespace {

// Stops the process through the platform's assertion handler, whatever
// NDEBUG says: a detector without itself to watch is a programming error.
[[noreturn]] void failNullDetector()
{
#ifdef __ANDROID__
    __assert2("jni/libqvplayer/netblock_detector", 150,
              "void* block_detector_thread_proc(void*)", "pProb");
#else
    __assert_fail("pProb", "jni/libqvplayer/netblock_detector", 150,
                  "void* block_detector_thread_proc(void*)");
#endif
}

void waitPost(sem_t* sem)
{
    // A signal can interrupt the wait with EINTR; retrying keeps it from counting as a post.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

}  // namespace

netblock_detector_t::netblock_detector_t(QvPlayer* player)
    : mPlayer(player), mThread(), mRunning(true), mBlocking(false), mSeekMode(false),
      mThreadStarted(false)
{
    // Must precede the thread's creation, since its first step waits on this semaphore.
    sem_init(&mSem, 0 /* process-private */, 0);
    mThreadStarted = pthread_create(&mThread, nullptr, block_detector_thread_proc, this) == 0;
}

netblock_detector_t::~netblock_detector_t()
{
    // Clear the flag first so that the woken thread leaves after its sleep.
    mRunning = false;
    // Without this post a thread idle in sem_wait would never see the cleared flag, and the join
    // would hang.
    sem_post(&mSem);
    if (mThreadStarted)
        pthread_join(mThread, nullptr);
    sem_destroy(&mSem);
}

bool netblock_detector_t::is_running() const { return mRunning; }
bool netblock_detector_t::is_blocking() const { return mBlocking; }
bool netblock_detector_t::is_mediaplayer_seeked() const { return mSeekMode; }
void netblock_detector_t::setSeekMode(bool seekMode) { mSeekMode = seekMode; }

void netblock_detector_t::start_detect()
{
    mBlocking = true;
    sem_post(&mSem);
}

void netblock_detector_t::end_detect() { mBlocking = false; }

void netblock_detector_t::start_loading() { mPlayer->notify(EVENT_BUFFERING_START, 0, 0); }
void netblock_detector_t::end_loading() { mPlayer->notify(EVENT_BUFFERING_END, 0, 0); }

// Watch thread.
void* block_detector_thread_proc(void* pProb)
{
    if (!pProb)
        failNullDetector();
    netblock_detector_t* detector = static_cast<netblock_detector_t*>(pProb);
    while (detector->is_running()) {
        waitPost(&detector->mSem);
        // Grace period: a lone 200 ms read has cleared the flag by the sample below and causes no
        // event.
        usleep(1000000);
        if (!detector->is_running())
            break;
        if (!detector->is_blocking())
            continue;
        detector->start_loading();
        // With the watcher idle beforehand, a 3 s hang gives the start event at about 1 s and the
        // end event at about 4 s.
        while (detector->is_running() && detector->is_blocking())
            usleep(100000);
        usleep(1000000);
        detector->end_loading();
    }
    return nullptr;
}

netblock_detector_messenger_t::netblock_detector_messenger_t(netblock_detector_t& detector,
                                                             bool seekMode)
    : mDetector(&detector)
{
    // Tests the mode left by the previous messenger, so it must come before setSeekMode. A read
    // after a seek finds the flag still raised and adds no second post.
    if (!mDetector->is_mediaplayer_seeked())
        mDetector->start_detect();
    mDetector->setSeekMode(seekMode);
}

netblock_detector_messenger_t::~netblock_detector_messenger_t()
{
    // A seek's own messenger has set the mode, so it skips this; the next read, having reset it,
    // clears the flag.
    if (!mDetector->is_mediaplayer_seeked())
        mDetector->end_detect();
}
