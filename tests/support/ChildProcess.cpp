/*
 * Spawns a program, collects its merged output through a pipe until end of file or a deadline,
 * then reaps it and reports how it ended. The pipe is drained before the wait, so a child that
 * prints a lot cannot block on a full pipe. selfExecutable() supplies a path that can serve as
 * argv[0].
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

extern char** environ;

namespace qvtest {

ChildResult runChild(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::seconds timeout)
{
    ChildResult result;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; e++) {
        bool replaced = false;
        // The equals sign is part of the comparison, so replacing FOO leaves FOOBAR alone.
        for (const auto& var : env)
            replaced |= std::strncmp(*e, (var.first + "=").c_str(), var.first.size() + 1) == 0;
        if (!replaced)
            envStrings.push_back(*e);
    }
    for (const auto& var : env)
        envStrings.push_back(var.first + "=" + var.second);
    std::vector<std::string> args = argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(&a[0]);
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int out[2];
    // Both ends close on exec; the copies made by dup2 do not, so the child keeps only descriptors
    // 1 and 2.
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end open, read() would never report end of file.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    result.started = true;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (!result.timedOut && now >= deadline) {
            kill(pid, SIGKILL);
            result.timedOut = true;
        }
        // A descendant of the killed child may still hold the pipe.
        if (result.timedOut && now >= deadline + std::chrono::seconds(2))
            break;
        struct pollfd p = {out[0], POLLIN, 0};
        // The 100 ms step brings the loop back to the deadline checks even when the child is
        // silent.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

std::string selfExecutable()
{
    char path[PATH_MAX];
    // readlink() adds no terminator, so one byte is kept for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    path[n] = '\0';
    return path;
}

}  // namespace qvtest
