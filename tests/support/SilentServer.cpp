/*
 * Accepts connections on a background thread and holds their descriptors without reading or
 * writing, so that a client waits for a reply in vain. The thread checks the stop flag between
 * short polls.
 */
#include "SilentServer.h"

#include "Loopback.h"
#include "Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

SilentServer::SilentServer() : mListenFd(-1), mPort(0), mStopping(false), mAccepted(0) {}

SilentServer::~SilentServer()
{
    stop();
}

bool SilentServer::start()
{
    mListenFd = listenOnLoopback(&mPort);
    if (mListenFd < 0)
        return false;
    mThread = std::thread(&SilentServer::acceptLoop, this);
    return true;
}

void SilentServer::stop()
{
    mStopping = true;
    // The join comes before the closing, so the accept thread can neither use a closed listening
    // socket nor add a connection after the list is emptied.
    if (mThread.joinable())
        mThread.join();
    if (mListenFd >= 0) {
        close(mListenFd);
        mListenFd = -1;
    }
    std::lock_guard<std::mutex> guard(mMutex);
    for (int fd : mConnections)
        close(fd);
    mConnections.clear();
}

std::string SilentServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

bool SilentServer::waitForConnections(int count, std::chrono::milliseconds timeout) const
{
    // Counts connections since construction, including those accepted before the call.
    return waitUntil([&] { return mAccepted >= count; }, timeout);
}

void SilentServer::acceptLoop()
{
    // Polls in short steps so that stop() ends the loop promptly.
    while (!mStopping) {
        pollfd p{mListenFd, POLLIN, 0};
        // Without a pending connection poll() returns after 20 ms, which bounds how long stop()
        // waits here.
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept(mListenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> guard(mMutex);
        mConnections.push_back(fd);
        mAccepted++;
    }
}

}  // namespace qvtest
