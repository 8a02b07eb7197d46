// A listener that records every event with the thread it came on, for tests.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "QvPlayerListener.h"

namespace qvtest {

struct Event {
    int msg;
    int ext1;
    int ext2;
    pthread_t thread;
    std::chrono::steady_clock::time_point when;
};

class RecordingListener : public QvPlayerListener {
public:
    void notify(int msg, int ext1, int ext2) override;

    std::vector<Event> events() const;
    std::vector<int> codes() const;
    int count(int msg) const;
    // Waits until an event with this code has arrived (count times in all).
    bool waitFor(int msg, std::chrono::milliseconds timeout, int count = 1) const;
    void clear();

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<Event> mEvents;  // guarded by mMutex
};

}  // namespace qvtest
