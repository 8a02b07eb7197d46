/*
 * Runs a pulseaudio child process in a fresh temporary folder, and a parec child whose output a
 * thread turns into 16-bit samples. Both children go through spawn() with an edited copy of the
 * environment and end through terminate(). The server must be up before a recorder starts, since
 * parec connects to the socket in the server's folder. The recorder's reader thread lives until
 * the pipe reports its end, so stopping means ending parec first and joining afterwards.
 */
#include "PulseServer.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Spawn.h"

extern char** environ;

namespace qvtest {

namespace {

// The current environment with the given variables replaced.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& vars)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        bool replaced = false;
        // The "=" is part of the comparison, so replacing HOME drops "HOME=/root" but keeps
        // "HOMEPAGE=x".
        for (const auto& var : vars)
            if (std::strncmp(*e, (var.first + "=").c_str(), var.first.size() + 1) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(*e);
    }
    for (const auto& var : vars)
        env.push_back(var.first + "=" + var.second);
    return env;
}

// Spawns argv with env; stdoutFd and stderrFd (when >= 0) become the
// child's. Killed when the spawning thread ends, so that a test process that
// is killed leaves no server or recorder behind. -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd,
            int stderrFd)
{
    SpawnFds fds;
    // The child reads end of file from stdin at once instead of sharing the test's terminal.
    fds.open(0, "/dev/null", O_RDONLY);
    if (stdoutFd >= 0)
        fds.dup2(stdoutFd, 1);
    if (stderrFd >= 0)
        fds.dup2(stderrFd, 2);
    return spawnTied(argv, &env, fds, SIGKILL);
}

// Sends SIGTERM and reaps the child, with SIGKILL after two seconds.
void terminate(pid_t pid)
{
    // The pid stays reserved until waitpid() reaps the child, so neither signal can hit an
    // unrelated process. The loop makes 200 checks 10 ms apart, and the last waitpid() blocks
    // because SIGKILL cannot be ignored.
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool canConnect(const std::string& socketPath)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the size minus one keep the path terminated. A path such as
    // /tmp/qvpulse.XXXXXX/native has 26 characters, well within sun_path.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Callback for nftw(): remove() handles files and empty folders alike, and a nonzero result ends
// the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// The last 2000 bytes of a file, for error messages; empty when the file cannot be read.
std::string tail(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

PulseServer::~PulseServer()
{
    stop();
}

bool PulseServer::start(int sinkRateHz)
{
    char dirTemplate[] = "/tmp/qvpulse.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        mError = "no temporary folder";
        return false;
    }
    mDir = dirTemplate;
    {
        // The enclosing block closes the stream, so the setting is on disk before any child is
        // given this file.
        std::ofstream config(clientConfig());
        config << "autospawn = no\n";
    }
    std::string log = mDir + "/server.log";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {
        "pulseaudio", "--daemonize=no", "--system=false", "-n", "--use-pid-file=no",
        "--exit-idle-time=-1", "--realtime=no", "--high-priority=no", "--disallow-exit",
        "--log-target=stderr", "--log-level=error",
        // Without rewinds, so that the monitor records exactly what played.
        "-L", "module-null-sink sink_name=qvtest norewinds=1 channels=2 rate=" + std::to_string(sinkRateHz),
        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + mDir + "/native",
    };
    std::vector<std::string> env = environmentWith({
        {"HOME", mDir},
        {"XDG_RUNTIME_DIR", mDir},
        {"XDG_CONFIG_HOME", mDir + "/config"},
        {"PULSE_RUNTIME_PATH", mDir + "/runtime"},
        {"PULSE_STATE_PATH", mDir + "/state"},
        {"PULSE_CLIENTCONFIG", clientConfig()},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    });
    // Standard error carries the server's log, which the failure messages below quote. The child
    // has its own copies of the descriptor, so the parent closes its own right after.
    mPid = spawn(argv, env, logFd, logFd);
    if (logFd >= 0)
        close(logFd);
    if (mPid < 0) {
        mError = "cannot run pulseaudio";
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // A successful connection, not the mere presence of the socket file, counts as ready.
        if (canConnect(mDir + "/native"))
            return true;
        if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
            // The child has just been reaped, so its pid may be reused; clearing it keeps stop()
            // from signalling another process.
            mPid = -1;
            mError = "pulseaudio exited: " + tail(log);
            return false;
        }
        usleep(20000);
    }
    // The child is still running here; mPid and mDir stay set so that stop() ends it and removes
    // the folder.
    mError = "pulseaudio did not come up: " + tail(log);
    return false;
}

std::string PulseServer::address() const
{
    return "unix:" + mDir + "/native";
}

std::string PulseServer::clientConfig() const
{
    return mDir + "/client.conf";
}

void PulseServer::stop()
{
    if (mPid > 0)
        terminate(mPid);
    mPid = -1;
    // FTW_DEPTH visits a folder's contents before the folder itself, which remove() needs, and
    // FTW_PHYS keeps the walk from following links out of the tree. Clearing mDir afterwards makes
    // a second stop() do nothing.
    if (!mDir.empty())
        nftw(mDir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    mDir.clear();
}

// Only a reference to the server is kept, so the server must outlive the recorder.
MonitorRecorder::MonitorRecorder(const PulseServer& server, int rateHz)
    : mServer(server), mRateHz(rateHz)
{
}

MonitorRecorder::~MonitorRecorder()
{
    stop();
}

bool MonitorRecorder::start()
{
    int fds[2];
    // With O_CLOEXEC no other program started by the test inherits the write end and holds the
    // pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> argv = {
        "parec", "--server=" + mServer.address(), "--device=" + mServer.monitorName(),
        "--format=s16le", "--channels=2", "--rate=" + std::to_string(mRateHz), "--raw",
        "--latency-msec=10",
    };
    std::vector<std::string> env = environmentWith({{"PULSE_CLIENTCONFIG", mServer.clientConfig()}});
    mPid = spawn(argv, env, fds[1], -1);
    // The parent's write end must go, or read() in readAll() would never see the end of the pipe
    // and stop() would hang in join().
    close(fds[1]);
    if (mPid < 0) {
        close(fds[0]);
        return false;
    }
    mReader = std::thread(&MonitorRecorder::readAll, this, fds[0]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // On a timeout parec and the reader keep running until stop() or the destructor ends them.
    while (mBytes == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(5000);
    return mBytes > 0;
}

void MonitorRecorder::readAll(int fd)
{
    std::vector<uint8_t> pending;
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        pending.insert(pending.end(), buf, buf + n);
        // A read may end in the middle of a sample: of 5 pending bytes, 4 become two samples and
        // the fifth waits for the next read. Dropping it would shift all later samples by a byte.
        size_t whole = pending.size() / 2 * 2;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (size_t i = 0; i < whole; i += 2)
                mSamples.push_back(static_cast<int16_t>(pending[i] | (pending[i + 1] << 8)));
        }
        pending.erase(pending.begin(), pending.begin() + whole);
        mBytes += n;
    }
    close(fd);
}

std::vector<int16_t> MonitorRecorder::stop()
{
    if (mPid > 0)
        terminate(mPid);
    mPid = -1;
    // With parec gone, the reader drains what is left in the pipe and then ends, so the copy below
    // holds the whole recording.
    if (mReader.joinable())
        mReader.join();
    std::lock_guard<std::mutex> lock(mMutex);
    return mSamples;
}

}  // namespace qvtest
