#include "Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace qvtest {

SpawnFds& SpawnFds::open(int fd, const std::string& path, int flags)
{
    mActions.push_back({Open, fd, -1, path, flags});
    return *this;
}

SpawnFds& SpawnFds::dup2(int from, int fd)
{
    mActions.push_back({Dup, fd, from, std::string(), 0});
    return *this;
}

SpawnFds& SpawnFds::close(int fd)
{
    mActions.push_back({Close, fd, -1, std::string(), 0});
    return *this;
}

namespace {

// The file posix_spawnp would run: name itself when it holds a '/', else the
// first executable regular file of that name in PATH.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
}

// In the child: tells the parent why the program did not run, and ends.
[[noreturn]] void failInChild(int reportFd)
{
    int error = errno;
    ssize_t written = write(reportFd, &error, sizeof error);
    (void)written;
    _exit(127);
}

}  // namespace

pid_t spawnTied(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                const SpawnFds& fds, int deathSignal)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Everything the child needs is made here: between fork and exec it may
    // only call async-signal-safe functions (no allocation, no locks).
    const std::string program = findProgram(argv[0]);
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const std::string& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char* const* childEnv = env ? envp.data() : environ;
    const std::vector<SpawnFds::Action>& actions = fds.mActions;
    const size_t actionCount = actions.size();
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigset_t deathSet;
    sigemptyset(&deathSet);
    sigaddset(&deathSet, deathSignal);

    // Closed by the exec; carries errno back when the program did not run.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    int maxTarget = -1;
    bool clash = false;
    for (const SpawnFds::Action& a : actions) {
        maxTarget = a.fd > maxTarget ? a.fd : maxTarget;
        clash |= a.fd == report[1];
    }
    if (clash) {
        int moved = fcntl(report[1], F_DUPFD_CLOEXEC, maxTarget + 1);
        ::close(report[1]);
        if (moved < 0) {
            ::close(report[0]);
            return -1;
        }
        report[1] = moved;
    }

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = error;
        return -1;
    }
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, deathSignal) != 0)
            failInChild(report[1]);
        // The parent ended before the tie was made: the signal will never come.
        if (getppid() != parent)
            _exit(127);
        // An ignored or blocked death signal would be inherited by the program.
        sigaction(deathSignal, &byDefault, nullptr);
        sigprocmask(SIG_UNBLOCK, &deathSet, nullptr);
        for (size_t i = 0; i < actionCount; i++) {
            const SpawnFds::Action& a = actions[i];
            if (a.kind == SpawnFds::Open) {
                int opened = ::open(a.path.c_str(), a.flags, 0600);
                if (opened < 0)
                    failInChild(report[1]);
                if (opened != a.fd) {
                    if (::dup2(opened, a.fd) < 0)
                        failInChild(report[1]);
                    ::close(opened);
                }
            } else if (a.kind == SpawnFds::Dup) {
                if (a.from == a.fd) {
                    int flags = fcntl(a.fd, F_GETFD);
                    if (flags < 0 || fcntl(a.fd, F_SETFD, flags & ~FD_CLOEXEC) < 0)
                        failInChild(report[1]);
                } else if (::dup2(a.from, a.fd) < 0) {
                    failInChild(report[1]);
                }
            } else {
                ::close(a.fd);
            }
        }
        execve(program.c_str(), args.data(), childEnv);
        failInChild(report[1]);
    }

    ::close(report[1]);
    int error = 0;
    ssize_t n;
    do
        n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    return pid;
}

}  // namespace qvtest
