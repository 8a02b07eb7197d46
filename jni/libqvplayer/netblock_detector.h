// netblock_detector_t: turns a read or seek of the input that hangs into
// EVENT_BUFFERING_START and, about a second after it returns,
// EVENT_BUFFERING_END.
//
// The demux thread creates one detector per run of its loop and brackets
// every read and every seek with a netblock_detector_messenger_t, which
// raises the blocking flag for its lifetime. After a seek the flag stays
// raised until the first read after it has returned (seek mode).
//
// The watch thread takes one semaphore post per pass, sleeps a second and
// samples the flag; a flag still raised starts an episode, which it polls
// every 100 ms until the flag clears, then waits a second and ends. Every
// start gets exactly one end, also while the detector is being destroyed.
//
// Threads: the demux thread constructs and destroys the detector and the
// messengers and writes the flags; the watch thread reads them and sends
// the events through QvPlayer::notify. The semaphore is the only
// synchronisation; the flags are atomics.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

class QvPlayer;

class netblock_detector_t {
public:
    // Starts the watch thread. If it cannot be created the detector sends
    // no events, and the destructor has no thread to join.
    explicit netblock_detector_t(QvPlayer* player);
    // Wakes the watch thread and joins it: can take over a second, longer
    // when an episode has to finish first.
    ~netblock_detector_t();

    netblock_detector_t(const netblock_detector_t&) = delete;
    netblock_detector_t& operator=(const netblock_detector_t&) = delete;

    bool is_running() const;
    bool is_blocking() const;
    bool is_mediaplayer_seeked() const;
    void setSeekMode(bool seekMode);

    // Raises the blocking flag and posts the semaphore once.
    void start_detect();
    // Clears the blocking flag; posts nothing.
    void end_detect();
    void start_loading();
    void end_loading();

    QvPlayer* mPlayer;  // not owned
    pthread_t mThread;
    std::atomic<bool> mRunning;   // cleared when the destructor starts
    std::atomic<bool> mBlocking;  // a watched read or seek is under way
    std::atomic<bool> mSeekMode;  // a seek was watched, no read since
    sem_t mSem;                   // process-private, wakes the watch thread

private:
    bool mThreadStarted;  // demux thread only: there is a thread to join
};

// The watch thread's body; pProb is the detector.
void* block_detector_thread_proc(void* pProb);

// Lives on the demux thread's stack for one read (seekMode false) or one
// seek (seekMode true).
class netblock_detector_messenger_t {
public:
    netblock_detector_messenger_t(netblock_detector_t& detector, bool seekMode);
    ~netblock_detector_messenger_t();

    netblock_detector_messenger_t(const netblock_detector_messenger_t&) = delete;
    netblock_detector_messenger_t& operator=(const netblock_detector_messenger_t&) = delete;

    netblock_detector_t* mDetector;
};
