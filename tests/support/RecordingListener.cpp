/*
 * Stores each notified event with its thread and arrival time under one mutex, and wakes waiters
 * after each. The queries work on the stored list.
 */
#include "RecordingListener.h"

namespace qvtest {

void RecordingListener::notify(int msg, int ext1, int ext2)
{
    Event e{msg, ext1, ext2, pthread_self(), std::chrono::steady_clock::now()};
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mEvents.push_back(e);
    }
    mCond.notify_all();
}

std::vector<Event> RecordingListener::events() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mEvents;
}

std::vector<int> RecordingListener::codes() const
{
    std::vector<int> out;
    // events() returns a copy, so this loop runs without the lock.
    for (const Event& e : events())
        out.push_back(e.msg);
    return out;
}

int RecordingListener::count(int msg) const
{
    int n = 0;
    for (const Event& e : events())
        n += e.msg == msg;
    return n;
}

bool RecordingListener::waitFor(int msg, std::chrono::milliseconds timeout, int count) const
{
    std::unique_lock<std::mutex> guard(mMutex);
    // The count covers events stored before the call, so one that came early is not missed;
    // clear() starts it again from zero.
    return mCond.wait_for(guard, timeout, [&] {
        int n = 0;
        for (const Event& e : mEvents)
            n += e.msg == msg;
        return n >= count;
    });
}

void RecordingListener::clear()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mEvents.clear();
}

}  // namespace qvtest
