// Polling with a bound, for tests that wait on another thread's progress.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>

namespace qvtest {

// True as soon as done() holds; false if it still does not once the
// timeout has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        usleep(2000);
    }
    return done();
}

}  // namespace qvtest
