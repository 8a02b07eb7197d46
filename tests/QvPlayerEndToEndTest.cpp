// The whole engine end to end: FFmpeg reading and decoding a file or a
// loopback HTTP stream, the audio track stand-in playing into a private
// PulseAudio server (recorded from its sink's monitor) or into its own null
// sink, and the headless EGL bridge, whose readback of every picture gives
// the frame number that the e2e fixture draws into it.
#include <dlfcn.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Fixtures.h"
#include "FramePattern.h"
#include "HttpServer.h"
#include "MediaStandIn.h"
#include "ProcessCounts.h"
#include "PulseServer.h"
#include "QvHostEGL.h"
#include "QvPlayer.h"
#include "QvRendererAudioTrack.h"
#include "RecordingListener.h"
#include "TestPaths.h"
#include "Wait.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvtest::RecordingListener;
using qvtest::waitUntil;

// 320x240 at 25 fps for 4 s: pictures 0 to 99, a key frame every 25, each
// carrying its number; a 440 Hz tone in stereo at 44.1 kHz.
const char* kClip = "e2e_frames.mp4";
const int kWidth = 320;
const int kHeight = 240;
const int kFrames = 100;
const int kFramesPerKey = 25;
const double kFrameMs = 40.0;
const double kClipSeconds = 4.0;
// Without a decoder flush at the end of the stream the last pictures may
// never come out.
const int kEndLoss = 2;
const int kSinkRate = 44100;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct Shown {
    int number;  // -1: no readable number
    Clock::time_point when;
};

// Every picture the bridge showed, with the number read back from it;
// filled on the video renderer's thread.
class FrameLog {
public:
    void attach(QvHostEGL* egl)
    {
        egl->setFrameListener([this](const QvHostFrame& frame) {
            qvtest::PictureView view{frame.rgba.data(), frame.width, frame.height, frame.width * 4,
                                     qvtest::PixelKind::Rgba8};
            Shown s{qvtest::frameNumber(view), Clock::now()};
            std::lock_guard<std::mutex> lock(mMutex);
            mShown.push_back(s);
            mCond.notify_all();
        });
    }

    std::vector<Shown> shown() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mShown;
    }

    size_t count() const { return shown().size(); }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mShown.clear();
    }

    // Until a picture numbered at least n has been shown.
    bool waitForNumber(int n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] {
            return std::any_of(mShown.begin(), mShown.end(), [&](const Shown& s) { return s.number >= n; });
        });
    }

    // Until no picture has come for `quiet` (at most `timeout`): the
    // pictures still on their way once the demux thread is done.
    void waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const
    {
        auto deadline = Clock::now() + timeout;
        size_t seen = count();
        auto since = Clock::now();
        while (Clock::now() < deadline) {
            usleep(20000);
            size_t now = count();
            if (now != seen) {
                seen = now;
                since = Clock::now();
            } else if (Clock::now() - since >= quiet) {
                return;
            }
        }
    }

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<Shown> mShown;  // guarded by mMutex
};

// The numbers of the pictures shown, without the presenter's cleared
// surface, which it shows once before any picture.
std::vector<int> pictureNumbers(const std::vector<Shown>& shown)
{
    std::vector<int> numbers;
    for (const Shown& s : shown) {
        if (numbers.empty() && s.number < 0)
            continue;
        numbers.push_back(s.number);
    }
    return numbers;
}

std::string describe(const std::vector<int>& numbers)
{
    std::string text;
    for (size_t i = 0; i < numbers.size(); i++)
        text += (i ? " " : "") + std::to_string(numbers[i]);
    return text;
}

// Each picture from first to at least minLast shown once, in order, none
// left out.
testing::AssertionResult consecutive(const std::vector<int>& numbers, int first, int minLast)
{
    if (numbers.empty())
        return testing::AssertionFailure() << "no picture shown";
    if (numbers[0] != first)
        return testing::AssertionFailure() << "first picture " << numbers[0] << ", not " << first
                                           << ": " << describe(numbers);
    for (size_t i = 1; i < numbers.size(); i++) {
        if (numbers[i] != numbers[i - 1] + 1)
            return testing::AssertionFailure() << "picture " << numbers[i] << " after " << numbers[i - 1]
                                               << ": " << describe(numbers);
    }
    if (numbers.back() < minLast || numbers.back() >= kFrames)
        return testing::AssertionFailure() << "last picture " << numbers.back() << ": " << describe(numbers);
    return testing::AssertionSuccess();
}

// The stand-in's own account of the player's track, from the inspection
// hook of the very library that the renderer bound.
bool trackInfo(const QvPlayer& player, qvmedia_track_info* info)
{
    auto* renderer = static_cast<QvRendererAudioTrack*>(player.mAudioRenderer);
    if (!renderer || !renderer->mTrack || !renderer->mTrackWrite)
        return false;
    Dl_info where;
    if (!dladdr(reinterpret_cast<void*>(renderer->mTrackWrite), &where) || !where.dli_fname)
        return false;
    void* library = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return false;
    auto get = reinterpret_cast<qvmedia_get_track_info_fn>(dlsym(library, "qvmedia_get_track_info"));
    bool ok = get && get(renderer->mTrack, info) == 0;
    dlclose(library);
    return ok;
}

// Seconds of PCM the track has taken in its writes. Its channels are the
// stereo or mono mask, or a count when the older constructor built it.
double secondsWritten(const qvmedia_track_info& info)
{
    const int kFormatPcm8Bit = 2;
    const int kChannelOutStereo = 12;
    int channels = info.channels == kChannelOutStereo || info.channels == 2 ? 2 : 1;
    int frameBytes = (info.format == kFormatPcm8Bit ? 1 : 2) * channels;
    return static_cast<double>(info.bytesWritten) / frameBytes / info.sampleRate;
}

// Waits until the track has taken no more PCM for a while, then reports
// how many seconds it took in all; -1 without a track.
double settledSecondsWritten(const QvPlayer& player)
{
    qvmedia_track_info info = {};
    if (!trackInfo(player, &info))
        return -1;
    int64_t last = info.bytesWritten;
    auto since = Clock::now();
    auto deadline = since + 5s;
    while (Clock::now() < deadline && Clock::now() - since < 400ms) {
        usleep(20000);
        trackInfo(player, &info);
        if (info.bytesWritten != last) {
            last = info.bytesWritten;
            since = Clock::now();
        }
    }
    return secondsWritten(info);
}

// What the sink played: 10 ms windows of the stereo recording, loud when
// their peak passes a level far above the silence and far below the tone.
struct Sound {
    double loudSeconds = 0;
    double longestGapSeconds = 0;  // between the first and the last loud window
};

Sound listen(const std::vector<int16_t>& stereo, int rate)
{
    const size_t window = static_cast<size_t>(rate / 100) * 2;
    Sound sound;
    long firstLoud = -1;
    long lastLoud = -1;
    long windows = static_cast<long>(stereo.size() / window);
    std::vector<bool> loud(windows);
    for (long w = 0; w < windows; w++) {
        int peak = 0;
        for (size_t i = 0; i < window; i++)
            peak = std::max(peak, std::abs(static_cast<int>(stereo[w * window + i])));
        loud[w] = peak > 1000;
        if (loud[w]) {
            if (firstLoud < 0)
                firstLoud = w;
            lastLoud = w;
            sound.loudSeconds += 0.01;
        }
    }
    long gap = 0;
    for (long w = firstLoud; w >= 0 && w <= lastLoud; w++) {
        gap = loud[w] ? 0 : gap + 1;
        sound.longestGapSeconds = std::max(sound.longestGapSeconds, gap * 0.01);
    }
    return sound;
}

std::vector<int> codesWithoutBuffering(const RecordingListener& events)
{
    std::vector<int> codes;
    for (int code : events.codes()) {
        if (code != EVENT_BUFFERING_PERCENT && code != EVENT_BUFFERING_START && code != EVENT_BUFFERING_END)
            codes.push_back(code);
    }
    return codes;
}

// Each EVENT_BUFFERING_START followed by one EVENT_BUFFERING_END before
// the next start.
testing::AssertionResult bufferingPaired(const RecordingListener& events)
{
    bool buffering = false;
    for (int code : events.codes()) {
        if (code == EVENT_BUFFERING_START || code == EVENT_BUFFERING_END) {
            if (buffering == (code == EVENT_BUFFERING_START))
                return testing::AssertionFailure()
                       << "buffering events out of turn: " << describe(events.codes());
            buffering = !buffering;
        }
    }
    if (buffering)
        return testing::AssertionFailure() << "buffering never ended";
    return testing::AssertionSuccess();
}

Clock::time_point timeOf(const RecordingListener& events, int msg)
{
    for (const qvtest::Event& e : events.events()) {
        if (e.msg == msg)
            return e.when;
    }
    return Clock::time_point();
}

// One player with a recording listener and a headless bridge of the
// picture's size; released when it goes.
class Playback {
public:
    Playback() : events(new RecordingListener()) { player.setListener(events); }
    ~Playback() { player.release(); }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // The bridge is handed over before prepare, which gives it to the video
    // renderer.
    int prepare(const std::string& source)
    {
        QvHostEGL* egl = new QvHostEGL(kWidth, kHeight);
        frames.attach(egl);
        player.setEGL(egl);
        if (player.setDataSource(source.c_str()) != 0)
            return -1;
        return player.prepare();
    }

    void start()
    {
        startedAt = Clock::now();
        player.start();
    }

    bool waitForState(int state, std::chrono::milliseconds timeout)
    {
        return waitUntil([&] { return player.mState == state; }, timeout);
    }

    // Waits for the end of playback and for the pictures still on their
    // way to be shown.
    bool playToTheEnd()
    {
        if (!events->waitFor(EVENT_PLAYBACK_COMPLETE, 30s))
            return false;
        frames.waitUntilQuiet(500ms, 5s);
        return true;
    }

    FrameLog frames;  // outlives the bridge, which calls it
    QvPlayer player;
    RecordingListener* events;  // owned by the player
    Clock::time_point startedAt;
};

// What preparation sends when it succeeds.
void expectPrepared(const Playback& p)
{
    std::vector<qvtest::Event> events = p.events->events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVENT_VIDEO_SIZE, events[0].msg);
    EXPECT_EQ(kWidth, events[0].ext1);
    EXPECT_EQ(kHeight, events[0].ext2);
    EXPECT_EQ(EVENT_PREPARED, events[1].msg);
    EXPECT_EQ(STATE_PREPARED, p.player.mState);
}

// Sets environment variables for one test and takes them away again.
class Environment {
public:
    ~Environment()
    {
        for (const std::string& name : mNames)
            unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value)
    {
        setenv(name.c_str(), value.c_str(), 1);
        mNames.push_back(name);
    }

private:
    std::vector<std::string> mNames;
};

// The tracks play into a private PulseAudio server, which a test can
// record; with the sink "null" they play into the stand-in's own null sink.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { useSink("pulse"); }

    void useSink(const std::string& sink)
    {
        qvtest::settleThreadCount();
        if (sink == "pulse") {
            if (!mServer.start(kSinkRate))
                GTEST_SKIP() << "no PulseAudio server can run here: " << mServer.error();
            mEnv.set("PULSE_SERVER", mServer.address());
            mEnv.set("PULSE_CLIENTCONFIG", mServer.clientConfig());
        }
        mEnv.set("QV_AUDIO_SINK", sink);
    }

    qvtest::PulseServer mServer;
    Environment mEnv;
};

// --- playback from prepare to the end ---

class PlaybackToTheEndTest : public EndToEndTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { useSink(GetParam()); }
};

TEST_P(PlaybackToTheEndTest, EveryPictureAndTheWholeSoundInRealTime)
{
    const bool pulse = std::string(GetParam()) == "pulse";
    std::unique_ptr<qvtest::MonitorRecorder> recorder;
    if (pulse) {
        recorder.reset(new qvtest::MonitorRecorder(mServer, kSinkRate));
        ASSERT_TRUE(recorder->start());
    }
    Playback p;
    ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
    expectPrepared(p);
    qvmedia_track_info info = {};
    ASSERT_TRUE(trackInfo(p.player, &info));
    EXPECT_STREQ(GetParam(), info.sink);

    p.start();
    EXPECT_EQ(STATE_STARTED, p.player.mState);
    ASSERT_TRUE(p.playToTheEnd());
    EXPECT_TRUE(p.waitForState(STATE_COMPLETED, 2s)) << "state " << p.player.mState;
    EXPECT_EQ((std::vector<int>{EVENT_VIDEO_SIZE, EVENT_PREPARED, EVENT_PLAYBACK_COMPLETE}),
              codesWithoutBuffering(*p.events));
    // The failed read at the end stays watched while the queues drain, so
    // buffering may start there; it always ends, once.
    EXPECT_TRUE(waitUntil(
        [&] { return p.events->count(EVENT_BUFFERING_END) == p.events->count(EVENT_BUFFERING_START); }, 3s));
    EXPECT_TRUE(bufferingPaired(*p.events));

    std::vector<Shown> shown = p.frames.shown();
    EXPECT_TRUE(consecutive(pictureNumbers(shown), 0, kFrames - 1 - kEndLoss));
    double toComplete = secondsBetween(p.startedAt, timeOf(*p.events, EVENT_PLAYBACK_COMPLETE));
    double toLastPicture = secondsBetween(p.startedAt, shown.back().when);
    printf("start to EVENT_PLAYBACK_COMPLETE %.3f s, to the last picture %.3f s\n", toComplete,
           toLastPicture);
    EXPECT_GT(toComplete, kClipSeconds - 0.5);
    EXPECT_LT(toComplete, kClipSeconds + 2.5);
    EXPECT_GT(toLastPicture, kClipSeconds - 0.4);
    EXPECT_LT(toLastPicture, kClipSeconds + 2.5);

    double written = settledSecondsWritten(p.player);
    printf("PCM written %.3f s\n", written);
    EXPECT_NEAR(kClipSeconds, written, 0.1);
    if (pulse) {
        usleep(400000);  // the server's and the recorder's latency
        Sound sound = listen(recorder->stop(), kSinkRate);
        printf("sound recorded %.2f s, longest gap %.2f s\n", sound.loudSeconds, sound.longestGapSeconds);
        EXPECT_NEAR(kClipSeconds, sound.loudSeconds, 0.25);
        EXPECT_LT(sound.longestGapSeconds, 0.25);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, PlaybackToTheEndTest, ::testing::Values("pulse", "null"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// --- control while playing ---

TEST_F(EndToEndTest, PauseForOneSecondHoldsPictureAndSoundThenResumes)
{
    qvtest::MonitorRecorder recorder(mServer, kSinkRate);
    ASSERT_TRUE(recorder.start());
    Playback p;
    ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
    p.start();
    ASSERT_TRUE(p.frames.waitForNumber(kFramesPerKey, 10s));

    p.player.pause();
    EXPECT_EQ(STATE_PAUSED, p.player.mState);
    // A picture and a chunk already in hand still go out.
    usleep(300000);
    size_t pictures = p.frames.count();
    qvmedia_track_info before = {};
    ASSERT_TRUE(trackInfo(p.player, &before));
    usleep(700000);
    qvmedia_track_info after = {};
    ASSERT_TRUE(trackInfo(p.player, &after));
    EXPECT_EQ(pictures, p.frames.count());
    EXPECT_EQ(before.bytesWritten, after.bytesWritten);
    EXPECT_EQ(STATE_PAUSED, p.player.mState);

    p.player.start();
    EXPECT_EQ(STATE_STARTED, p.player.mState);
    ASSERT_TRUE(p.playToTheEnd());
    EXPECT_TRUE(consecutive(pictureNumbers(p.frames.shown()), 0, kFrames - 1 - kEndLoss));
    double toComplete = secondsBetween(p.startedAt, timeOf(*p.events, EVENT_PLAYBACK_COMPLETE));
    printf("start to EVENT_PLAYBACK_COMPLETE with the pause %.3f s\n", toComplete);
    EXPECT_GT(toComplete, kClipSeconds + 0.5);
    EXPECT_LT(toComplete, kClipSeconds + 3.5);
    EXPECT_NEAR(kClipSeconds, settledSecondsWritten(p.player), 0.1);

    usleep(400000);
    Sound sound = listen(recorder.stop(), kSinkRate);
    printf("sound recorded %.2f s, longest gap %.2f s\n", sound.loudSeconds, sound.longestGapSeconds);
    EXPECT_NEAR(kClipSeconds, sound.loudSeconds, 0.25);
    EXPECT_GT(sound.longestGapSeconds, 0.6);
    EXPECT_LT(sound.longestGapSeconds, 1.5);
}

// The target lies between key frames: playing goes on from the key frame
// before it.
TEST_F(EndToEndTest, SeekToTheMiddleGoesOnFromTheKeyFrameAtOrBeforeIt)
{
    const int targetMs = 2300;
    const int keyFrame = static_cast<int>(targetMs / kFrameMs) / kFramesPerKey * kFramesPerKey;
    Playback p;
    ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
    p.start();
    ASSERT_TRUE(p.frames.waitForNumber(20, 10s));
    std::vector<int> early = pictureNumbers(p.frames.shown());
    ASSERT_LT(early.back(), keyFrame - 5);

    p.player.seekTo(targetMs);
    ASSERT_TRUE(p.events->waitFor(EVENT_SEEK_COMPLETE, 5s));
    int position = 0;
    p.player.getCurrentPosition(&position);
    EXPECT_GE(position, targetMs);
    EXPECT_LT(position, targetMs + 1000);
    ASSERT_TRUE(p.playToTheEnd());
    EXPECT_EQ(1, p.events->count(EVENT_SEEK_COMPLETE));
    EXPECT_EQ(0, p.events->count(EVENT_SEEK_FAILED));

    // 0, 1, ... up to where the seek found the pipeline, then the key frame
    // and on. What was in flight then may be shown or dropped by the flush
    // (a gap just before the jump); once the seek is done, only what was in
    // the decoder's and the renderer's hands may still come from before it.
    std::vector<Shown> shown = p.frames.shown();
    std::vector<int> numbers = pictureNumbers(shown);
    ASSERT_GE(numbers.size(), early.size());
    auto resumed = std::find(numbers.begin() + early.size(), numbers.end(), keyFrame);
    ASSERT_NE(resumed, numbers.end()) << describe(numbers);
    EXPECT_TRUE(consecutive(std::vector<int>(numbers.begin(), numbers.begin() + early.size()), 0, early.back()));
    for (auto it = numbers.begin() + early.size(); it != resumed; ++it) {
        int previous = *(it - 1);
        EXPECT_TRUE(*it > previous && *it < keyFrame) << "in flight at the seek: " << describe(numbers);
    }
    EXPECT_TRUE(consecutive(std::vector<int>(resumed, numbers.end()), keyFrame, kFrames - 1 - kEndLoss));
    Clock::time_point seeked = timeOf(*p.events, EVENT_SEEK_COMPLETE);
    int late = 0;
    for (const Shown& s : shown)
        late += s.number >= 0 && s.number < keyFrame && s.when > seeked;
    EXPECT_LE(late, 2) << describe(numbers);
}

TEST_F(EndToEndTest, StopEndsPlaybackThenTheState)
{
    Playback p;
    ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
    // The track and its output exist from preparation on; the workers come
    // with start.
    int preparedThreads = qvtest::threadCount();
    p.start();
    ASSERT_TRUE(p.frames.waitForNumber(kFramesPerKey, 10s));

    p.player.stop();
    auto stopped = Clock::now();
    EXPECT_EQ(STATE_STOPPED, p.player.mState);
    EXPECT_EQ(1, p.events->count(EVENT_PLAYBACK_COMPLETE));
    EXPECT_LT(timeOf(*p.events, EVENT_PLAYBACK_COMPLETE), stopped);
    EXPECT_EQ((std::vector<int>{EVENT_VIDEO_SIZE, EVENT_PREPARED, EVENT_PLAYBACK_COMPLETE}),
              codesWithoutBuffering(*p.events));
    EXPECT_EQ(preparedThreads, qvtest::threadCount());
    qvmedia_track_info info = {};
    ASSERT_TRUE(trackInfo(p.player, &info));
    EXPECT_EQ(0, info.playing);

    size_t pictures = p.frames.count();
    usleep(500000);
    EXPECT_EQ(pictures, p.frames.count());
    EXPECT_TRUE(consecutive(pictureNumbers(p.frames.shown()), 0, kFramesPerKey));
    EXPECT_EQ(STATE_STOPPED, p.player.mState);
}

TEST_F(EndToEndTest, ResetWhilePlayingEndsEveryThreadSilentlyAndANewSourcePlays)
{
    int threads = qvtest::threadCount();
    Playback p;
    ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
    p.start();
    ASSERT_TRUE(p.frames.waitForNumber(kFramesPerKey, 10s));

    p.player.reset();
    EXPECT_EQ(STATE_IDLE, p.player.mState);
    EXPECT_EQ(threads, qvtest::threadCount());
    EXPECT_EQ(nullptr, p.player.mParser);
    EXPECT_EQ(nullptr, p.player.mAudioRenderer);
    EXPECT_EQ(nullptr, p.player.mVideoRenderer);
    EXPECT_EQ(nullptr, p.player.mVideoPacketPool);
    EXPECT_EQ(nullptr, p.player.mEGL);
    EXPECT_EQ(nullptr, p.player.mFormatCtx);
    usleep(500000);
    EXPECT_EQ(0, p.events->count(EVENT_PLAYBACK_COMPLETE));
    EXPECT_EQ((std::vector<int>{EVENT_VIDEO_SIZE, EVENT_PREPARED}), codesWithoutBuffering(*p.events));

    p.events->clear();
    p.frames.clear();
    ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
    expectPrepared(p);
    p.start();
    ASSERT_TRUE(p.playToTheEnd());
    EXPECT_TRUE(consecutive(pictureNumbers(p.frames.shown()), 0, kFrames - 1 - kEndLoss));
    EXPECT_NEAR(kClipSeconds, settledSecondsWritten(p.player), 0.1);
}

// Release while playing a file, and while preparing a stream that comes in
// slowly: it returns soon, sends nothing more and leaves no thread.
TEST_F(EndToEndTest, ReleaseWhilePlayingAndWhilePreparing)
{
    struct Row {
        const char* name;
        bool stream;
    } rows[] = {{"playing", false}, {"preparing", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int threads = qvtest::threadCount();
        int fds = qvtest::openFdCount();
        qvtest::HttpServer server;
        std::unique_ptr<Playback> p(new Playback());
        if (row.stream) {
            ASSERT_TRUE(server.start());
            qvtest::HttpBehaviour slow;
            slow.rateBytesPerSec = 2000;
            ASSERT_EQ(0, p->player.setDataSource(server.url(qvtest::fixture(kClip), slow).c_str()));
            p->player.setEGL(new QvHostEGL(kWidth, kHeight));
            ASSERT_EQ(0, p->player.prepareAsync());
            ASSERT_TRUE(server.waitForRequests(1, 5s));
            usleep(300000);
            ASSERT_EQ(STATE_PREPARING, p->player.mState);
        } else {
            ASSERT_EQ(0, p->prepare(qvtest::fixture(kClip)));
            p->start();
            ASSERT_TRUE(p->frames.waitForNumber(kFramesPerKey, 10s));
        }

        auto t0 = Clock::now();
        p->player.release();
        double took = secondsBetween(t0, Clock::now());
        printf("release while %s took %.3f s\n", row.name, took);
        EXPECT_LT(took, 3.0);
        EXPECT_EQ(STATE_IDLE, p->player.mState);
        std::vector<int> codes = codesWithoutBuffering(*p->events);
        usleep(300000);
        EXPECT_EQ(codes, codesWithoutBuffering(*p->events));
        EXPECT_EQ(0, p->events->count(EVENT_PLAYBACK_COMPLETE));
        if (row.stream) {
            EXPECT_EQ(0, p->events->count(EVENT_PREPARED));
            EXPECT_EQ(1, p->events->count(EVENT_OPEN_FAILED) + p->events->count(EVENT_PREPARE_FAILED))
                << describe(codes);
        }
        p.reset();
        server.stop();
        EXPECT_TRUE(waitUntil([&] { return qvtest::threadCount() == threads; }, 3s))
            << qvtest::threadCount() << " threads, " << threads << " before";
        EXPECT_EQ(fds, qvtest::openFdCount());
    }
}

// The clock's turn of every second audio packet is counted over all
// players together, so of two players decoding in step one may keep a
// stale clock; its pictures then come at the slowest pace the video
// decoder takes (one and a half frame periods) and it ends late. The bound
// on the time allows for that; pictures and sound must still be whole.
TEST_F(EndToEndTest, TwoPlayersPlayAtOnce)
{
    Playback a;
    Playback b;
    ASSERT_EQ(0, a.prepare(qvtest::fixture(kClip)));
    ASSERT_EQ(0, b.prepare(qvtest::fixture(kClip)));
    a.start();
    b.start();
    // Each player's clock follows its own sound: neither stands still while
    // the other plays in step with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (Playback* p : {&a, &b}) {
        int positionMs = 0;
        p->player.getCurrentPosition(&positionMs);
        printf("position after 2.5 s of play: %d ms\n", positionMs);
        EXPECT_NEAR(2500, positionMs, 800);
    }
    ASSERT_TRUE(a.playToTheEnd());
    ASSERT_TRUE(b.playToTheEnd());
    for (Playback* p : {&a, &b}) {
        EXPECT_TRUE(consecutive(pictureNumbers(p->frames.shown()), 0, kFrames - 1 - kEndLoss));
        double toComplete = secondsBetween(p->startedAt, timeOf(*p->events, EVENT_PLAYBACK_COMPLETE));
        printf("start to EVENT_PLAYBACK_COMPLETE %.3f s\n", toComplete);
        EXPECT_GT(toComplete, kClipSeconds - 0.5);
        EXPECT_LT(toComplete, kClipSeconds + 2.5);
        EXPECT_NEAR(kClipSeconds, settledSecondsWritten(p->player), 0.1);
    }
}

TEST_F(EndToEndTest, StreamFromHttpPlaysToTheEnd)
{
    qvtest::HttpServer server;
    ASSERT_TRUE(server.start());
    Playback p;
    ASSERT_EQ(0, p.prepare(server.url(qvtest::fixture(kClip))));
    expectPrepared(p);
    p.start();
    ASSERT_TRUE(p.playToTheEnd());
    EXPECT_TRUE(consecutive(pictureNumbers(p.frames.shown()), 0, kFrames - 1 - kEndLoss));
    EXPECT_NEAR(kClipSeconds, settledSecondsWritten(p.player), 0.1);
    EXPECT_FALSE(server.requests().empty());

    // The buffered share climbs to nearly all of the clip, never past it.
    int last = 0;
    for (const qvtest::Event& e : p.events->events()) {
        if (e.msg != EVENT_BUFFERING_PERCENT)
            continue;
        EXPECT_GE(e.ext1, last);
        EXPECT_LE(e.ext1, 100);
        last = e.ext1;
    }
    EXPECT_GE(last, 90);
    p.player.release();
    server.stop();
}

// --- an audio output that cannot be set up ---

const char* kChildVariable = "QVTEST_NO_AUDIO_OUTPUT";

// The eight queues that preparation builds.
std::vector<QvQueue*> queuesOf(const QvPlayer& player)
{
    return {player.mAudioPacketPool, player.mAudioPacketQueue, player.mVideoPacketPool, player.mVideoPacketQueue,
            player.mAudioPCMPool,    player.mAudioPCMQueue,    player.mVideoFramePool,  player.mVideoFrameQueue};
}

// Run in a child whose library search path finds a failing build of the
// platform library, or whose output cannot reach its server.
void prepareWithoutAudioOutput()
{
    qvtest::settleThreadCount();
    int threads = qvtest::threadCount();
    int fds = qvtest::openFdCount();
    QvPlayer player;
    RecordingListener* events = new RecordingListener();
    player.setListener(events);
    player.setEGL(new QvHostEGL(kWidth, kHeight));
    ASSERT_EQ(0, player.setDataSource(qvtest::fixture(kClip).c_str()));
    EXPECT_EQ(-1, player.prepare());

    std::vector<qvtest::Event> sent = events->events();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(EVENT_VIDEO_SIZE, sent[0].msg);
    EXPECT_EQ(kWidth, sent[0].ext1);
    EXPECT_EQ(kHeight, sent[0].ext2);
    EXPECT_EQ(EVENT_PREPARE_FAILED, sent[1].msg);
    EXPECT_EQ(STATE_ERROR, player.mState);
    for (QvQueue* queue : queuesOf(player))
        EXPECT_NE(nullptr, queue);
    EXPECT_NE(nullptr, player.mParser);
    EXPECT_NE(nullptr, player.mAudioDecoder);
    EXPECT_NE(nullptr, player.mVideoDecoder);
    ASSERT_NE(nullptr, player.mAudioRenderer);
    EXPECT_FALSE(player.mAudioRenderer->mReady);
    EXPECT_EQ(nullptr, player.mVideoRenderer);

    player.reset();
    EXPECT_EQ(STATE_IDLE, player.mState);
    for (QvQueue* queue : queuesOf(player))
        EXPECT_EQ(nullptr, queue);
    EXPECT_EQ(nullptr, player.mParser);
    EXPECT_EQ(nullptr, player.mAudioDecoder);
    EXPECT_EQ(nullptr, player.mVideoDecoder);
    EXPECT_EQ(nullptr, player.mAudioRenderer);
    EXPECT_EQ(nullptr, player.mEGL);
    EXPECT_EQ(nullptr, player.mFormatCtx);
    EXPECT_EQ(threads, qvtest::threadCount());
    EXPECT_EQ(fds, qvtest::openFdCount());
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// Each row runs the checks above in a child of its own: the library opens
// "libmedia.so" at run time, so a failing build is put first on the
// child's search path under that name. A leak left by reset fails the
// child's exit in the LeakSanitizer build.
TEST(QvPlayerNoAudioOutputTest, PreparationFailsAfterTheVideoSizeAndResetFreesWhatWasBuilt)
{
    if (getenv(kChildVariable)) {
        prepareWithoutAudioOutput();
        return;
    }
    struct Row {
        const char* name;
        const char* variant;  // the failing build; null: the real one
        std::vector<std::pair<std::string, std::string>> env;
    } rows[] = {
        {"an entry point missing", "no-ctor", {}},
        {"a track that fails its check", "check-fails", {}},
        {"an output that cannot reach its server", nullptr,
         {{"QV_AUDIO_SINK", "pulse"}, {"PULSE_SERVER", "unix:/nonexistent/qvtest-native"}}},
    };
    const testing::TestInfo* self = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string libraryDir = qvtest::binaryDir() + "/lib";
        char folder[] = "/tmp/qvnoaudio.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        if (row.variant) {
            std::string variant =
                qvtest::binaryDir() + "/lib/media-variants/libmedia-" + row.variant + ".so";
            ASSERT_EQ(0, access(variant.c_str(), R_OK)) << variant;
            libraryDir = folder;
            ASSERT_EQ(0, symlink(variant.c_str(), (libraryDir + "/libmedia.so").c_str()));
        }
        std::vector<std::pair<std::string, std::string>> env = row.env;
        env.push_back({"LD_LIBRARY_PATH", libraryDir});
        env.push_back({kChildVariable, row.name});
        qvtest::ChildResult child = qvtest::runChild({qvtest::selfExecutable(), filter}, env, 120s);
        nftw(folder, removeEntry, 4, FTW_DEPTH | FTW_PHYS);
        ASSERT_TRUE(child.started);
        EXPECT_FALSE(child.timedOut);
        EXPECT_EQ(0, child.signal);
        EXPECT_EQ(0, child.exitStatus) << child.output;
        EXPECT_NE(std::string::npos, child.output.find("[  PASSED  ] 1 test")) << child.output;
    }
}

// --- nothing left behind ---

// Fifty players, each prepared, started and released once it shows
// pictures: every thread and descriptor they made is gone afterwards. In
// the sanitizer builds LeakSanitizer checks the memory at exit; otherwise
// the memory the allocator holds for the program may grow only by far less
// than a leaked picture or audio buffer per player would add, and the
// resident size only by far less than a leaked decoder or GL context.
TEST_F(EndToEndTest, FiftyPlayersLeaveNoThreadDescriptorOrMemory)
{
#ifndef QV_SANITIZED
    // Memory freed stays in the arena of the thread that freed it, and new
    // threads get arenas of their own: with many arenas the resident size
    // follows the threads that came and went, not what the players hold.
    mallopt(M_ARENA_MAX, 1);
#endif
    // The first player loads the libraries and their lasting state.
    {
        Playback warm;
        ASSERT_EQ(0, warm.prepare(qvtest::fixture(kClip)));
        warm.start();
        ASSERT_TRUE(warm.frames.waitForNumber(3, 10s));
    }
    int threads = qvtest::threadCount();
    int fds = qvtest::openFdCount();
    int64_t heap = qvtest::heapInUseBytes();
    int64_t resident = qvtest::residentBytes();
    auto t0 = Clock::now();
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE("player " + std::to_string(i));
        Playback p;
        ASSERT_EQ(0, p.prepare(qvtest::fixture(kClip)));
        p.start();
        ASSERT_TRUE(p.frames.waitForNumber(3, 10s));
        ASSERT_GT(p.player.mCurrentPosition.load(), 0);
    }
    printf("50 players in %.1f s; threads %d -> %d, descriptors %d -> %d, heap in use %.3f -> %.3f MB, "
           "resident %.1f -> %.1f MB\n",
           secondsBetween(t0, Clock::now()), threads, qvtest::threadCount(), fds, qvtest::openFdCount(),
           heap / 1e6, qvtest::heapInUseBytes() / 1e6, resident / 1e6, qvtest::residentBytes() / 1e6);
    EXPECT_EQ(threads, qvtest::threadCount());
    EXPECT_EQ(fds, qvtest::openFdCount());
#ifndef QV_SANITIZED
    EXPECT_LT(qvtest::heapInUseBytes() - heap, 1000 * 1000);
    EXPECT_LT(qvtest::residentBytes() - resident, 64 * 1000 * 1000);
#endif
}

}  // namespace
