// Starting helper programs (servers, recorders, the program under test) that
// end with the test process however it ends: a normal exit, a sanitizer's
// stop, a CTest timeout or SIGKILL, when no destructor or TearDown runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

// What the child does with its descriptors before it runs the program, in
// the order given (as posix_spawn's file actions do). Descriptors without
// FD_CLOEXEC are inherited as they are.
class SpawnFds {
public:
    // Opens path with flags as fd (a new file gets mode 0600).
    SpawnFds& open(int fd, const std::string& path, int flags);
    // Makes fd a copy of from; when they are the same, fd stays open across
    // the exec.
    SpawnFds& dup2(int from, int fd);
    SpawnFds& close(int fd);

private:
    friend pid_t spawnTied(const std::vector<std::string>&, const std::vector<std::string>*,
                           const SpawnFds&, int);
    enum Kind { Open, Dup, Close };
    struct Action {
        Kind kind;
        int fd;
        int from;
        std::string path;
        int flags;
    };
    std::vector<Action> mActions;
};

// Runs argv[0] (looked up in PATH unless it holds a '/') with argv, env
// ("NAME=value" strings; the current environment when null) and fds. The
// child gets deathSignal as soon as the calling *thread* ends, or at once if
// the process is already gone by the time it is set up, so call this from a
// thread that lives as long as the child should: a test's own thread (the
// main thread under GoogleTest), not a short-lived worker.
// Returns the child's pid, or -1 with errno set when the program cannot be
// run (not found, not executable, no memory for a process).
pid_t spawnTied(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                const SpawnFds& fds, int deathSignal);

}  // namespace qvtest
