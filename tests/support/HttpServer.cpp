/*
 * Serves local files over HTTP on the loopback interface and can throttle, stall, drop, delay or
 * refuse responses on request. url() registers a route and puts its index into the address; each
 * accepted connection gets a thread that reads one request head, finds the route by that index,
 * records the request and answers it. mMutex guards the routes, requests, open descriptors and
 * connection threads, while mCond wakes both waitForRequests() and sleeping responses. start() has
 * to come before url(), which needs the port.
 */
#include "HttpServer.h"
#include "Loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds each blocking poll or send, and so how long it takes a thread to notice mStopping.
const int kPollStepMs = 50;
const int kRequestTimeoutMs = 5000;
// Checked before each receive, so a head can exceed this by up to one 2048-byte buffer.
const size_t kMaxHeadBytes = 16384;
const int64_t kChunkBytes = 16384;
// Throttled responses go out in slices of this period.
const int kSliceMs = 20;

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value of a header in a request head, lower-cased name; "" if absent.
std::string headerValue(const std::string& head, const std::string& name)
{
    // The name is searched in a lower-cased copy and the value cut from the original; both have
    // the same length, so the offsets agree.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return "";
    // Skips the line break, the name and the colon: two characters, the name, and one more.
    at += name.size() + 3;
    size_t end = head.find("\r\n", at);
    std::string value = head.substr(at, end - at);
    size_t first = value.find_first_not_of(" \t");
    return first == std::string::npos ? "" : value.substr(first);
}

// "bytes=START-" or "bytes=START-END"; false for anything else.
bool parseRange(const std::string& value, int64_t* start, int64_t* end)
{
    if (value.compare(0, 6, "bytes=") != 0)
        return false;
    char* rest = nullptr;
    const char* digits = value.c_str() + 6;
    long long first = strtoll(digits, &rest, 10);
    // A suffix range such as bytes=-500 fails here: strtoll takes the sign as part of the number
    // and leaves no dash behind it.
    if (rest == digits || *rest != '-' || first < 0)
        return false;
    *start = first;
    *end = -1;
    // For bytes=100- the end stays -1, which respond() turns into the last byte; bytes=100-199
    // yields 100 and 199.
    if (rest[1] != '\0') {
        char* tail = nullptr;
        long long last = strtoll(rest + 1, &tail, 10);
        if (tail == rest + 1 || *tail != '\0' || last < first)
            return false;
        *end = last;
    }
    return true;
}

}  // namespace

HttpServer::HttpServer() : mListenFd(-1), mPort(0), mStopping(false), mStallsDone(0) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start()
{
    mListenFd = listenOnLoopback(&mPort);
    if (mListenFd < 0)
        return false;
    mAcceptThread = std::thread(&HttpServer::acceptLoop, this);
    return true;
}

void HttpServer::stop()
{
    mStopping = true;
    {
        // Shutting the sockets down wakes threads blocked in them. Taking the lock between setting
        // the flag and notifying also prevents a lost wake-up: a sleeper that saw the flag clear
        // is already waiting by now.
        std::lock_guard<std::mutex> guard(mMutex);
        for (int fd : mOpenFds)
            shutdown(fd, SHUT_RDWR);
    }
    mCond.notify_all();
    // The accept thread is joined first, so no connection thread can be added after the list is
    // taken below.
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    std::vector<std::thread> connections;
    {
        // The threads are moved out and joined without the lock, because serve() needs mMutex to
        // finish.
        std::lock_guard<std::mutex> guard(mMutex);
        connections.swap(mConnections);
    }
    for (std::thread& t : connections)
        t.join();
    // Resetting the descriptor lets the destructor call stop() again after an explicit stop.
    if (mListenFd >= 0) {
        close(mListenFd);
        mListenFd = -1;
    }
}

std::string HttpServer::url(const std::string& path, const HttpBehaviour& behaviour)
{
    std::lock_guard<std::mutex> guard(mMutex);
    std::unique_ptr<Route> route(new Route);
    route->path = path;
    route->behaviour = behaviour;
    mRoutes.push_back(std::move(route));
    // The index is that of the route just appended, so the first address contains /r0/. The file's
    // base name at the end is not used for the lookup.
    return "http://127.0.0.1:" + std::to_string(mPort) + "/r" + std::to_string(mRoutes.size() - 1)
           + "/" + baseName(path);
}

int HttpServer::routeOf(const std::string& url) const
{
    // For a path of /r3/a.mp4 this gives 3, as atoi stops at the slash.
    size_t at = url.find("/r", strlen("http://"));
    return at == std::string::npos ? -1 : atoi(url.c_str() + at + 2);
}

void HttpServer::refuseRanged(int route, bool refuse)
{
    // respond() copies this flag once per request, so a change does not affect a request that has
    // already passed that point.
    std::lock_guard<std::mutex> guard(mMutex);
    if (route >= 0 && route < static_cast<int>(mRoutes.size()))
        mRoutes[route]->refuseRanged = refuse;
}

std::vector<HttpRequest> HttpServer::requests() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mRequests;
}

bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(mMutex);
    // The count is the total since the server was created, not the number of new requests.
    return mCond.wait_for(guard, timeout, [&] { return mRequests.size() >= count; });
}

bool HttpServer::stallStarted(int route, Clock::time_point* when) const
{
    std::lock_guard<std::mutex> guard(mMutex);
    // On false, *when is left untouched.
    if (route < 0 || route >= static_cast<int>(mRoutes.size()) || !mRoutes[route]->stallBegan)
        return false;
    *when = mRoutes[route]->stallWhen;
    return true;
}

void HttpServer::acceptLoop()
{
    while (!mStopping) {
        pollfd pfd{mListenFd, POLLIN, 0};
        if (poll(&pfd, 1, kPollStepMs) <= 0)
            continue;
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A send to a client that has stopped reading gives up in steps, so
        // that stop() is seen.
        timeval step{0, kPollStepMs * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof(step));
        std::lock_guard<std::mutex> guard(mMutex);
        // Checked again under the lock: stop() sets the flag before it locks to walk mOpenFds, so
        // a new connection is either in that list by then or closed here.
        if (mStopping) {
            close(fd);
            break;
        }
        mOpenFds.push_back(fd);
        mConnections.emplace_back(&HttpServer::serve, this, fd);
    }
}

void HttpServer::serve(int fd)
{
    std::string head;
    if (readRequest(fd, &head))
        respond(fd, head);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Removed before the close, because the system may reuse the number and stop() would then
        // shut down an unrelated descriptor.
        mOpenFds.erase(std::remove(mOpenFds.begin(), mOpenFds.end(), fd), mOpenFds.end());
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

bool HttpServer::readRequest(int fd, std::string* head)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    char buf[2048];
    while (head->find("\r\n\r\n") == std::string::npos) {
        if (mStopping || Clock::now() > deadline || head->size() > kMaxHeadBytes)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kPollStepMs) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        head->append(buf, n);
    }
    return true;
}

void HttpServer::respond(int fd, const std::string& head)
{
    std::string method = head.substr(0, head.find(' '));
    size_t pathStart = method.size() + 1;
    // GET /r2/a.mp4 HTTP/1.1 has its path start at 4 and yields the target /r2/a.mp4.
    std::string target = head.substr(pathStart, head.find(' ', pathStart) - pathStart);

    int routeId = -1;
    if (target.compare(0, 2, "/r") == 0)
        routeId = atoi(target.c_str() + 2);
    std::string path;
    HttpBehaviour behaviour;
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (routeId >= 0 && routeId < static_cast<int>(mRoutes.size())) {
            path = mRoutes[routeId]->path;
            behaviour = mRoutes[routeId]->behaviour;
            refused = mRoutes[routeId]->refuseRanged;
        }
    }
    FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    struct stat st;
    // An unknown route leaves the path empty and ends here too. These requests return before being
    // recorded, so requests() does not list them.
    if ((method != "GET" && method != "HEAD") || !file || fstat(fileno(file), &st) != 0) {
        if (file)
            fclose(file);
        const char* notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, notFound, strlen(notFound));
        return;
    }
    int64_t size = st.st_size;

    int64_t from = 0;
    int64_t to = size - 1;
    std::string rangeValue = headerValue(head, "range");
    // With ranges switched off the header is ignored and the whole file goes out with status 200.
    bool ranged = !rangeValue.empty() && behaviour.ranges && parseRange(rangeValue, &from, &to);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Recorded before any delay or refusal, so requests answered with 416 or 503 count as
        // well.
        mRequests.push_back(HttpRequest{routeId, ranged, ranged ? from : 0, Clock::now()});
    }
    mCond.notify_all();
    // A failed parse may have written its outputs already: bytes=200-100 leaves 200 and -1.
    if (!ranged) {
        from = 0;
        to = size - 1;
    }

    std::string status;
    if (ranged && from >= size) {
        status = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size)
                 + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, status.data(), status.size());
        fclose(file);
        return;
    }
    // A range starting at 0 is still served; only requests from a later offset are refused.
    if (ranged && from > 0 && refused) {
        const char* unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, unavailable, strlen(unavailable));
        fclose(file);
        return;
    }
    if (ranged && from > 0 && behaviour.rangedDelayMs > 0
        && !sleepUntil(Clock::now() + std::chrono::milliseconds(behaviour.rangedDelayMs))) {
        fclose(file);
        return;
    }
    // In a 1000-byte file, both 200- and 200-5000 end at byte 999, giving a length of 800.
    to = std::min(to < 0 ? size - 1 : to, size - 1);
    std::string response = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    response += "Content-Type: application/octet-stream\r\n";
    if (behaviour.ranges)
        response += "Accept-Ranges: bytes\r\n";
    if (ranged)
        response += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/"
                    + std::to_string(size) + "\r\n";
    response += "Content-Length: " + std::to_string(to - from + 1) + "\r\nConnection: close\r\n\r\n";
    if (sendAll(fd, response.data(), response.size()) && method == "GET")
        sendBody(fd, routeId, file, from, to);
    fclose(file);
}

bool HttpServer::sendBody(int fd, int routeId, FILE* file, int64_t from, int64_t to)
{
    HttpBehaviour behaviour;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        behaviour = mRoutes[routeId]->behaviour;
    }
    if (fseeko(file, from, SEEK_SET) != 0)
        return false;
    Clock::time_point begin = Clock::now();
    int64_t sentThrottled = 0;
    int64_t offset = from;
    char buf[kChunkBytes];
    while (offset <= to) {
        // With a stall at byte 20000, chunks from 0 are 16384 and 3616 bytes, so the loop meets
        // that offset exactly.
        int64_t chunk = std::min(kChunkBytes, to - offset + 1);
        // Stop short of the stall and drop offsets, so they fall exactly.
        for (int64_t mark : {behaviour.stallAtByte, behaviour.dropAtByte})
            if (mark > offset && mark < offset + chunk)
                chunk = mark - offset;
        if (behaviour.rateBytesPerSec > 0) {
            // At 100000 bytes per second a slice is 2000 bytes and the second is due 20 ms after
            // begin. Due times count from begin, so small delays do not add up. The minimum of 1
            // keeps rates below 50 moving.
            chunk = std::min(chunk, std::max<int64_t>(1, behaviour.rateBytesPerSec * kSliceMs / 1000));
            Clock::time_point due = begin
                + std::chrono::microseconds(sentThrottled * 1000000 / behaviour.rateBytesPerSec);
            if (!sleepUntil(due))
                return false;
        }
        if (offset == behaviour.dropAtByte) {
            std::lock_guard<std::mutex> guard(mMutex);
            // Dropped once per route, so a client that reconnects gets past this offset. Returning
            // here closes the connection with less sent than Content-Length announced.
            if (!mRoutes[routeId]->dropped) {
                mRoutes[routeId]->dropped = true;
                return false;
            }
        }
        if (offset == behaviour.stallAtByte) {
            bool stall = false;
            {
                std::lock_guard<std::mutex> guard(mMutex);
                Route& route = *mRoutes[routeId];
                // Also once per route, whichever connection reaches the offset first; the time is
                // stored under the lock for stallStarted().
                if (!route.stalled) {
                    route.stalled = true;
                    route.stallBegan = true;
                    route.stallWhen = Clock::now();
                    stall = true;
                }
            }
            if (stall) {
                // A stall cut short by stop() is not counted in mStallsDone.
                if (!sleepUntil(Clock::now() + std::chrono::milliseconds(behaviour.stallMs)))
                    return false;
                mStallsDone++;
                // The rate holds from here on, without a burst to catch up.
                begin = Clock::now();
                sentThrottled = 0;
            }
        }
        size_t got = fread(buf, 1, chunk, file);
        // Reading nothing means the file ended before the length that respond() announced.
        if (got == 0 || !sendAll(fd, buf, got))
            return false;
        offset += got;
        sentThrottled += got;
    }
    return true;
}

bool HttpServer::sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        if (mStopping)
            return false;
        // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            // A send timeout arrives as EAGAIN; retrying passes the mStopping check again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool HttpServer::sleepUntil(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(mMutex);
    // True means the deadline was reached, false that the server is stopping. Recorded requests
    // notify mCond too, but the predicate sends the sleeper back to waiting.
    return !mCond.wait_until(guard, deadline, [&] { return mStopping.load(); });
}

}  // namespace qvtest
