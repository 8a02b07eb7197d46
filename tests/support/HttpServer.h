// A small HTTP/1.1 file server on 127.0.0.1 for tests of network input.
//
// It listens on a free loopback port between start() and stop() and serves
// files under routes that url() makes; each route has its own behaviour:
// a throttled rate, one stall at a byte offset, one dropped connection at a
// byte offset, a delay before answering ranged requests, no support for
// Range, or (switched at run time) refusing ranged requests. Every response closes its connection. Every wait inside the server
// (a stall, a throttle pause, a slow client) ends at stop(), which returns
// once all connection threads have ended.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct HttpBehaviour {
    int64_t rateBytesPerSec = 0;  // 0: as fast as the client reads
    int64_t stallAtByte = -1;     // file offset where a response pauses once
    int stallMs = 0;
    int64_t dropAtByte = -1;      // file offset where a response is cut once
    int rangedDelayMs = 0;        // pause before answering a Range from past 0
    bool ranges = true;           // false: Range ignored, whole file sent
};

struct HttpRequest {
    int route;
    bool ranged;          // the request carried a Range header
    int64_t rangeStart;   // first byte asked for (0 without a Range)
    std::chrono::steady_clock::time_point when;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts accepting; false on failure.
    bool start();
    // Ends every connection and every wait in the server, then joins.
    void stop();
    int port() const { return mPort; }

    // A new route serving the file at path with the behaviour given; the
    // URL ends in the file's own name so that its extension shows.
    std::string url(const std::string& path, const HttpBehaviour& behaviour = HttpBehaviour());

    // The route of a URL that url() made; -1 for any other.
    int routeOf(const std::string& url) const;
    // While set, the route answers a Range from past 0 with 503, as a server
    // that has gone away would: seeks on it fail.
    void refuseRanged(int route, bool refuse);

    std::vector<HttpRequest> requests() const;
    // Waits until count requests have arrived in all.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // Time a stall of this route began; false when none has.
    bool stallStarted(int route, std::chrono::steady_clock::time_point* when) const;
    int stallsDone() const { return mStallsDone; }

private:
    struct Route {
        std::string path;
        HttpBehaviour behaviour;
        bool stalled = false;  // guarded by mMutex
        bool dropped = false;  // guarded by mMutex
        bool refuseRanged = false;  // guarded by mMutex
        bool stallBegan = false;
        std::chrono::steady_clock::time_point stallWhen;
    };

    void acceptLoop();
    void serve(int fd);
    bool readRequest(int fd, std::string* head);
    void respond(int fd, const std::string& head);
    bool sendBody(int fd, int routeId, FILE* file, int64_t from, int64_t to);
    bool sendAll(int fd, const char* data, size_t size);
    // Sleeps until the deadline or stop(); false when stopped.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);

    int mListenFd;
    int mPort;
    std::atomic<bool> mStopping;
    std::thread mAcceptThread;

    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;  // stop(), new requests
    std::vector<std::unique_ptr<Route>> mRoutes;  // guarded by mMutex
    std::vector<HttpRequest> mRequests;           // guarded by mMutex
    std::vector<std::thread> mConnections;        // guarded by mMutex
    std::vector<int> mOpenFds;                    // guarded by mMutex
    std::atomic<int> mStallsDone;
};

}  // namespace qvtest
