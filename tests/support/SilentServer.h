// A TCP server on 127.0.0.1 that accepts every connection and never answers,
// for tests of input that hangs. Connections stay open until stop().
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class SilentServer {
public:
    SilentServer();
    ~SilentServer();

    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // Binds a free loopback port and starts accepting; false on failure.
    bool start();
    // Closes every connection and the listening socket, then joins.
    void stop();

    // An http URL on this server.
    std::string url(const std::string& path) const;
    int accepted() const { return mAccepted; }
    // Waits until count connections have been accepted in all.
    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;

private:
    void acceptLoop();

    int mListenFd;
    int mPort;
    std::atomic<bool> mStopping;
    std::atomic<int> mAccepted;
    std::thread mThread;
    std::mutex mMutex;
    std::vector<int> mConnections;  // guarded by mMutex
};

}  // namespace qvtest
