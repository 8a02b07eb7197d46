// spawnTied: helpers end with the thread or process that started them, and
// start as posix_spawnp would (PATH search, descriptor actions, errors).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Spawn.h"

namespace {

// Reaps pid within the bound; its wait status, or -1 if it is still running.
int reapWithin(pid_t pid, std::chrono::seconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    return -1;
}

// True once pid has ended (gone, or a zombie not yet reaped by its new
// parent), within the bound.
bool endsWithin(pid_t pid, std::chrono::seconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z')
            return true;
        usleep(10000);
    }
    return false;
}

std::string readAll(int fd)
{
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST(SpawnTiedTest, DescriptorActionsAndEnvironmentReachTheProgram)
{
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    qvtest::SpawnFds fds;
    // Standard input from /dev/null, both outputs into the pipe.
    fds.open(0, "/dev/null", O_RDONLY).dup2(out[1], 1).dup2(out[1], 2);
    std::vector<std::string> env = {"QV_SPAWN_WORD=kept"};
    pid_t pid = qvtest::spawnTied({"sh", "-c", "cat; echo \"$QV_SPAWN_WORD\"; echo err >&2"}, &env, fds,
                                  SIGKILL);
    close(out[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ("kept\nerr\n", readAll(out[0]));
    close(out[0]);
    int status = reapWithin(pid, std::chrono::seconds(10));
    ASSERT_NE(-1, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SpawnTiedTest, ProgramsThatCannotRunGiveMinusOneAndTheReason)
{
    char dir[] = "/tmp/qvspawn.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string notExecutable = std::string(dir) + "/script";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    chmod(notExecutable.c_str(), 0600);
    struct Case {
        std::string program;
        int error;
    } cases[] = {
        {"qv-no-such-program", ENOENT},
        {std::string(dir) + "/missing", ENOENT},
        {notExecutable, EACCES},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(-1, qvtest::spawnTied({c.program}, nullptr, qvtest::SpawnFds(), SIGKILL)) << c.program;
        EXPECT_EQ(c.error, errno) << c.program;
    }
    // A descriptor action that fails is reported the same way.
    qvtest::SpawnFds badFds;
    badFds.open(0, std::string(dir) + "/missing", O_RDONLY);
    errno = 0;
    EXPECT_EQ(-1, qvtest::spawnTied({"true"}, nullptr, badFds, SIGKILL));
    EXPECT_EQ(ENOENT, errno);
    unlink(notExecutable.c_str());
    rmdir(dir);
    // Nothing was left to reap.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// The tie is to the thread that spawned: a worker that ends takes its child
// with it, with the signal asked for.
TEST(SpawnTiedTest, ChildGetsTheSignalWhenTheSpawningThreadEnds)
{
    for (int signal : {SIGKILL, SIGTERM}) {
        pid_t pid = -1;
        std::thread([&] { pid = qvtest::spawnTied({"sleep", "30"}, nullptr, qvtest::SpawnFds(), signal); })
            .join();
        ASSERT_GT(pid, 0);
        int status = reapWithin(pid, std::chrono::seconds(5));
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_NE(-1, status) << "still running after its thread ended";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
}

// A process killed outright (no destructor runs) leaves no helper behind.
TEST(SpawnTiedTest, ChildEndsWhenTheSpawningProcessIsKilled)
{
    int report[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t helper = qvtest::spawnTied({"sleep", "30"}, nullptr, qvtest::SpawnFds(), SIGKILL);
        ssize_t written = write(report[1], &helper, sizeof helper);
        (void)written;
        for (;;)
            pause();
    }
    close(report[1]);
    pid_t helper = -1;
    ssize_t n = read(report[0], &helper, sizeof helper);
    close(report[0]);
    ASSERT_EQ(static_cast<ssize_t>(sizeof helper), n);
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(endsWithin(helper, std::chrono::seconds(1))) << "ended before its parent";
    kill(middle, SIGKILL);
    waitpid(middle, nullptr, 0);
    bool ended = endsWithin(helper, std::chrono::seconds(5));
    if (!ended)
        kill(helper, SIGKILL);
    EXPECT_TRUE(ended) << "helper " << helper << " outlived the killed process";
}

}  // namespace
