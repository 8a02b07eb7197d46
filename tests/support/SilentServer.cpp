#include "SilentServer.h"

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
    mListenFd = socket(AF_INET, SOCK_STREAM, 0);
    if (mListenFd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListenFd, 16) != 0 ||
        getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(mListenFd);
        mListenFd = -1;
        return false;
    }
    mPort = ntohs(addr.sin_port);
    mThread = std::thread(&SilentServer::acceptLoop, this);
    return true;
}

void SilentServer::stop()
{
    mStopping = true;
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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (mAccepted < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void SilentServer::acceptLoop()
{
    // Polls in short steps so that stop() ends the loop promptly.
    while (!mStopping) {
        pollfd p{mListenFd, POLLIN, 0};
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
