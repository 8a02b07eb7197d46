// netblock_detector_t and its messenger: which reads and seeks become
// buffering episodes, their timing, and the pairing of start and end.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "QvPlayer.h"
#include "QvPlayerListener.h"
#include "RecordingListener.h"
#include "netblock_detector.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The result is signed: an event stamped before its reference point gives a negative value, which
// an EXPECT_GT lower bound rejects but an EXPECT_LT alone lets through.
double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Gives each test a fresh player and listener. The detectors are created inside the tests, so they
// are gone before mPlayer, whose address they were given.
class NetblockDetectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mListener = new qvtest::RecordingListener;
        mPlayer.setListener(mListener);  // the player owns it
    }

    // The time of the only event of this code, failing unless there is
    // exactly one.
    Clock::time_point onlyEvent(int msg)
    {
        // EXPECT_EQ does not stop the test, so a caller still gets a value after a mismatch: the
        // clock's epoch with no match, the last event's time with several.
        Clock::time_point when{};
        int seen = 0;
        for (const qvtest::Event& e : mListener->events()) {
            if (e.msg == msg) {
                when = e.when;
                seen++;
            }
        }
        EXPECT_EQ(seen, 1) << "event " << msg;
        return when;
    }

    QvPlayer mPlayer;
    qvtest::RecordingListener* mListener = nullptr;
};

TEST_F(NetblockDetectorTest, MessengersRaiseAndClearTheBlockingFlag)
{
    netblock_detector_t detector(&mPlayer);
    EXPECT_TRUE(detector.is_running());
    EXPECT_FALSE(detector.is_blocking());
    EXPECT_FALSE(detector.is_mediaplayer_seeked());
    {
        // A messenger marks a call by its lifetime: constructing it raises the flag and leaving
        // the braces ends the call, so the scope stands for the duration of a read.
        netblock_detector_messenger_t read(detector, false);
        EXPECT_TRUE(detector.is_blocking());
        EXPECT_FALSE(detector.is_mediaplayer_seeked());
    }
    EXPECT_FALSE(detector.is_blocking());
    {
        netblock_detector_messenger_t seek(detector, true);
        EXPECT_TRUE(detector.is_blocking());
        EXPECT_TRUE(detector.is_mediaplayer_seeked());
    }
    // A seek leaves the input counted as blocking...
    EXPECT_TRUE(detector.is_blocking());
    {
        // A second seek with no read in between must not toggle the state left by the first.
        netblock_detector_messenger_t seekAgain(detector, true);
        EXPECT_TRUE(detector.is_mediaplayer_seeked());
    }
    EXPECT_TRUE(detector.is_blocking());
    {
        // ...until the first read after it has returned.
        netblock_detector_messenger_t read(detector, false);
        EXPECT_FALSE(detector.is_mediaplayer_seeked());
        EXPECT_TRUE(detector.is_blocking());
    }
    EXPECT_FALSE(detector.is_blocking());
}

TEST_F(NetblockDetectorTest, ShortReadsGiveNoEvents)
{
    {
        netblock_detector_t detector(&mPlayer);
        // Three seconds is well beyond the 0.8 to 1.6 s after which a hanging read is reported, so
        // a detector that added up short reads would have time to show it.
        Clock::time_point end = Clock::now() + milliseconds(3000);
        while (Clock::now() < end) {
            {
                netblock_detector_messenger_t read(detector, false);
            }
            usleep(5000);
        }
    }
    // Checked once the detector is gone, so an event sent during its destruction would count too.
    EXPECT_TRUE(mListener->events().empty());
}

TEST_F(NetblockDetectorTest, AHangingReadIsOneBufferingEpisode)
{
    Clock::time_point readStart;
    Clock::time_point readEnd;
    {
        netblock_detector_t detector(&mPlayer);
        {
            netblock_detector_messenger_t read(detector, false);
            readStart = Clock::now();
            // The hang lasts several times the start delay, so a detector that repeated its start
            // event would be caught by onlyEvent().
            std::this_thread::sleep_for(milliseconds(5000));
            readEnd = Clock::now();
        }
        // The wait is inside the detector's scope because destroying a detector also ends an open
        // episode; here the end has to come from the one still running.
        ASSERT_TRUE(mListener->waitFor(EVENT_BUFFERING_END, milliseconds(3000)));
    }
    Clock::time_point start = onlyEvent(EVENT_BUFFERING_START);
    Clock::time_point end = onlyEvent(EVENT_BUFFERING_END);
    // Both events lag their cause by about a second: a 5 s read is reported as an episode from
    // roughly 1 s to 6 s after its beginning.
    EXPECT_GT(secondsBetween(readStart, start), 0.8);
    EXPECT_LT(secondsBetween(readStart, start), 1.6);
    EXPECT_GT(secondsBetween(readEnd, end), 0.9);
    EXPECT_LT(secondsBetween(readEnd, end), 1.8);
    EXPECT_EQ(mListener->events().size(), 2u);
}

TEST_F(NetblockDetectorTest, ASeekCountsAsBlockingUntilTheNextRead)
{
    Clock::time_point seekStart;
    Clock::time_point readEnd;
    {
        netblock_detector_t detector(&mPlayer);
        seekStart = Clock::now();
        {
            netblock_detector_messenger_t seek(detector, true);
        }
        // Paused after the seek: nothing is read for a while.
        ASSERT_TRUE(mListener->waitFor(EVENT_BUFFERING_START, milliseconds(2500)));
        // This pause exceeds the 1.8 s allowed for an end event, so an end triggered by the seek's
        // return would already have been counted.
        std::this_thread::sleep_for(milliseconds(2500));
        EXPECT_EQ(mListener->count(EVENT_BUFFERING_END), 0);
        {
            netblock_detector_messenger_t read(detector, false);
        }
        // Taken after the messenger's scope, since the end delay runs from the moment the flag is
        // cleared.
        readEnd = Clock::now();
        ASSERT_TRUE(mListener->waitFor(EVENT_BUFFERING_END, milliseconds(3000)));
    }
    EXPECT_LT(secondsBetween(seekStart, onlyEvent(EVENT_BUFFERING_START)), 1.6);
    double endDelay = secondsBetween(readEnd, onlyEvent(EVENT_BUFFERING_END));
    EXPECT_GT(endDelay, 0.9);
    EXPECT_LT(endDelay, 1.8);
}

TEST_F(NetblockDetectorTest, DestroyedMidEpisodeStillEndsIt)
{
    // Held by pointer so that the test picks the moment of destruction and can time it.
    auto detector = std::make_unique<netblock_detector_t>(&mPlayer);
    {
        // The flag stays raised after a seek.
        netblock_detector_messenger_t seek(*detector, true);
    }
    ASSERT_TRUE(mListener->waitFor(EVENT_BUFFERING_START, milliseconds(2500)));
    Clock::time_point before = Clock::now();
    detector.reset();
    double destroySeconds = secondsBetween(before, Clock::now());
    // Nothing waits for the end event here: it must have been delivered before reset() returned.
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_START), 1);
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_END), 1);
    // Destruction takes as long as the usual end delay, because the episode is closed before it
    // completes.
    EXPECT_GT(destroySeconds, 0.9);
    EXPECT_LT(destroySeconds, 2.5);
}

TEST_F(NetblockDetectorTest, DestroyingAnIdleDetectorEndsItsThreadWithoutEvents)
{
    auto detector = std::make_unique<netblock_detector_t>(&mPlayer);
    Clock::time_point before = Clock::now();
    detector.reset();
    EXPECT_LT(secondsBetween(before, Clock::now()), 2.0);
    EXPECT_TRUE(mListener->events().empty());
}

// Address space for a little more than what the process holds, not for a
// thread's stack: the watch thread cannot be created.
void limitAddressSpace()
{
    // The first field of statm is the total program size in pages; 50000 pages of 4096 bytes give
    // 204800000 bytes, and the limit adds 2097152 to that.
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    // Exit codes 2 and 3 mark a failed setup, distinct from the 0 and 1 with which the test
    // reports its own result.
    if (!statm || fscanf(statm, "%ld", &pages) != 1)
        _exit(2);
    fclose(statm);
    rlim_t bytes = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 2 * 1024 * 1024;
    rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(3);
}

TEST(NetblockDetectorDeathTest, WithoutAWatchThreadNoEventsAndNoJoin)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer cannot create a thread under the limit either";
#endif
    // In this style the child runs the test binary again and repeats the test up to the death
    // statement, so player and listener are built in that process too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QvPlayer player;
    qvtest::RecordingListener* listener = new qvtest::RecordingListener;
    player.setListener(listener);
    // The inner braces destroy the detector before the events are counted, so a destructor that
    // failed without a thread would prevent exit code 0. The 1.5 s read outlasts the usual start
    // delay of about a second.
    EXPECT_EXIT(
        {
            limitAddressSpace();
            {
                netblock_detector_t detector(&player);
                netblock_detector_messenger_t read(detector, false);
                usleep(1500000);
            }
            _exit(listener->events().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetblockDetectorDeathTest, NullDetectorStopsTheProcessWithTheAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression searched for in the child's standard error, hence the
    // escaped star and parentheses; the path and the number 150 are part of the match.
    EXPECT_DEATH(block_detector_thread_proc(nullptr),
                 "jni/libqvplayer/netblock_detector:150: void\\* block_detector_thread_proc\\(void\\*\\): "
                 "Assertion `pProb' failed");
}

}  // namespace
