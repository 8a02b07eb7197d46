// The player program as a user runs it: its exit status and what it says,
// for a clip played to the end, wrong command lines and inputs it cannot
// open or prepare.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "HttpServer.h"
#include "Spawn.h"
#include "TestPaths.h"

// Starts the built qvplay program as a child process and compares its exit status, its two output
// streams and its running time with what a user should get. Each test goes through qvplay(), which
// returns a ProgramRun once the child has closed both streams and been reaped, so a test looks
// only at finished runs. lines() and pngSize() reduce the captured text and the written snapshot
// to numbers that can be compared.
extern char** environ;

namespace {

struct ProgramRun {
    // Also stays -1 when the pipes or the spawn failed or a signal ended the program, so it can't
    // be mistaken for a real exit status.
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs build/bin/qvplay with args, standard input from /dev/null, the null
// sink and no display; kills it after timeoutSec.
ProgramRun qvplay(const std::vector<std::string>& args, int timeoutSec = 30)
{
    std::vector<std::string> argv{qvtest::binaryDir() + "/bin/qvplay"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // The compared lengths take in the '=', so only these exact variables are dropped. An
    // inherited sink setting has to go before the null one is added, or the list would hold the
    // name twice.
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "QV_AUDIO_SINK=", 14) != 0)
            env.push_back(*e);
    env.push_back("QV_AUDIO_SINK=null");

    ProgramRun run;
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the program; the dup2 copies on 1 and 2
    // don't carry the flag and stay open there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    qvtest::SpawnFds actions;
    actions.open(0, "/dev/null", O_RDONLY).dup2(out[1], 1).dup2(err[1], 2);
    // A test process that is killed takes the program along.
    pid_t pid = qvtest::spawnTied(argv, &env, actions, SIGKILL);
    int spawned = pid > 0 ? 0 : -1;
    // The parent has to give up its write ends, or the reads below would never see end of file
    // after the program exits.
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    bool killed = false;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Counts the streams not yet at their end. A failed spawn starts at 0, which skips the loop
    // and leaves the status at -1.
    int open = spawned == 0 ? 2 : 0;
    while (open > 0) {
        // Checked before each poll of at most 100 ms, so a silent program is killed soon after its
        // deadline. The loop then goes on until both streams end, which keeps what was printed
        // before the kill.
        if (std::chrono::steady_clock::now() >= deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP can come with or without unread data, so it leads to a read too, and only
            // the read decides whether the stream has ended.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                // The real descriptor is still in out or err and is closed after the loop.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int wstatus = 0;
    // waitpid comes before the other checks on the child so that a killed one is reaped too.
    if (spawned == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && !killed)
        run.status = WEXITSTATUS(wstatus);
    return run;
}

// Counts newlines, so "a\nb" gives 1 and an unterminated last line adds nothing; a message
// expected to be one line must therefore end in a newline.
int lines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

TEST(QvplayEndToEndTest, HelpDescribesTheCommandLine)
{
    ProgramRun run = qvplay({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* word : {"usage: qvplay", "--start SECONDS", "--snapshot FILE.png", "--quiet", "--help"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    EXPECT_EQ(run.err, "");
}

TEST(QvplayEndToEndTest, WrongCommandLinesGiveOneLineAndStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"a.mp4", "b.mp4"}, "one file or URL"},
        {{"--start"}, "--start needs a value"},
        {{"--start", "soon", "a.mp4"}, "--start takes a number of seconds, not 'soon'"},
        {{"--start=-3", "a.mp4"}, "--start takes a number of seconds"},
        {{"--start", "nan", "a.mp4"}, "--start takes a number of seconds"},
        {{"--snapshot="}, "--snapshot needs a file name"},
    };
    for (const Case& c : cases) {
        ProgramRun run = qvplay(c.args);
        EXPECT_EQ(run.status, 2) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(lines(run.err), 1) << run.err;
        EXPECT_EQ(run.out, "") << c.says;
    }
}

// Inputs that can't be opened or prepared: status 1 and one clear line on
// standard error naming the input and the failed step.
TEST(QvplayEndToEndTest, InputsThatCannotBePlayedGiveOneLineAndStatusOne)
{
    // Runs just long enough to supply a port number; it is stopped before the program tries that
    // address.
    qvtest::HttpServer server;
    ASSERT_TRUE(server.start());
    std::string dead = "http://127.0.0.1:" + std::to_string(server.port()) + "/none.mp4";
    server.stop();
    std::string binaryDir = qvtest::binaryDir();
    std::string audioOnly = qvtest::sharedMedia("ogg_vorbis_audioonly.ogg");
    struct Case {
        std::string input;
        std::string says;
    };
    std::vector<Case> cases = {
        {"/nonexistent/clip.mp4", "cannot open /nonexistent/clip.mp4: No such file or directory"},
        {binaryDir, "cannot open " + binaryDir + ": it is a folder"},
        {qvtest::sourceDir() + "/Makefile", "cannot open " + qvtest::sourceDir() + "/Makefile"},
        {dead, "cannot open " + dead},
        {qvtest::fixture("dec_sine_ac3_51_stereo.wav"), "cannot prepare "},
    };
    // This shared file is optional: an empty path drops the case instead of failing the test.
    if (!audioOnly.empty())
        cases.push_back({audioOnly, "cannot prepare " + audioOnly});
    for (const Case& c : cases) {
        // --quiet may silence standard output only; the error line has to appear in both runs.
        for (bool quiet : {false, true}) {
            std::vector<std::string> args{c.input};
            if (quiet)
                args.insert(args.begin(), "--quiet");
            ProgramRun run = qvplay(args);
            EXPECT_EQ(run.status, 1) << c.input;
            EXPECT_NE(run.err.find("qvplay: " + c.says), std::string::npos) << run.err;
            EXPECT_EQ(lines(run.err), 1) << run.err;
            if (quiet)
                EXPECT_EQ(run.out, "") << c.input;
            else
                EXPECT_NE(run.out.find("sound: null sink"), std::string::npos) << run.out;
        }
    }
}

// Width and height from a PNG file's header, or 0 x 0 when it is none.
void pngSize(const std::string& path, int* width, int* height)
{
    *width = *height = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return;
    // The signature takes bytes 0 to 7, the chunk length 8 to 11, the chunk type 12 to 15, then
    // width and height follow as four bytes each, highest first. A width of 320 is 00 00 01 40,
    // that is 256 + 64.
    unsigned char head[24] = {};
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got != sizeof head || std::memcmp(head, signature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return;
    *width = (head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
    *height = (head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23];
}

// A 3 s clip to the end, from its start and from --start 2: the events the
// user sees, status 0, about the time left to play, and the last picture as
// a PNG of the video's size.
TEST(QvplayEndToEndTest, PlaysAClipToTheEndAndWritesTheLastPicture)
{
    struct Case {
        std::vector<std::string> options;
        double minSeconds;
        double maxSeconds;
    };
    // Three seconds of clip must take more than 2.8 s; from second 2 about one second is left,
    // hence the lower floor of 0.5 s. The upper bounds leave room for start-up and shutdown.
    const Case cases[] = {
        {{}, 2.8, 8.0},
        {{"--start", "2"}, 0.5, 3.5},
    };
    std::string clip = qvtest::fixture("tone1k_25fps.mp4");
    ASSERT_FALSE(clip.empty());
    for (const Case& c : cases) {
        std::string png = qvtest::binaryDir() + "/qvplay-test-" + std::to_string(getpid()) + ".png";
        // A leftover picture from an earlier run would otherwise pass for a fresh snapshot.
        std::remove(png.c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--snapshot", png, clip});
        auto t0 = std::chrono::steady_clock::now();
        ProgramRun run = qvplay(args);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        SCOPED_TRACE(run.out + run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        for (const char* line : {"sound: null sink", "video: no display; rendering headless",
                                 "prepared: 320x240, 00:03", "completed", "snapshot: "})
            EXPECT_NE(run.out.find(line), std::string::npos) << line;
        // A missing "completed" would give npos, the largest value, and pass here; the loop above
        // is what catches that.
        EXPECT_LT(run.out.find("prepared"), run.out.find("completed"));
        EXPECT_GT(seconds, c.minSeconds);
        EXPECT_LT(seconds, c.maxSeconds);
        int width = 0, height = 0;
        pngSize(png, &width, &height);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        std::remove(png.c_str());
    }
}

}  // namespace
