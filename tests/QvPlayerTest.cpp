// QvPlayer: states and control operations, preparation, clock and seek
// requests, and teardown, with a listener that records every event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "Fixtures.h"
#include "IEGL.h"
#include "IRendererAudio.h"
#include "ProcessCounts.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "QvRendererVideo.h"
#include "RecordingListener.h"
#include "SilentServer.h"
#include "TestPaths.h"

using namespace std::chrono;
using qvtest::RecordingListener;

namespace {

// The tests drive a QvPlayer through its control calls and read its public fields directly to see
// what each call left behind. A fixture holds the player and hands it a listener, which records
// each event with its code, arguments and sending thread, so a test can compare both the resulting
// state and the exact event sequence. Tests with a clip pass through setDataSource and then
// prepare or prepareAsync before they start, seek or tear down. Teardown is judged by thread
// counts, deletion counters and elapsed time. A derived fixture adds a server that leaves the open
// blocked, for cutting a preparation short.
const char* kClip = "tone1k_25fps.mp4";  // 320x240, 25 fps, 3 s

// A player with a recording listener; released and deleted at the end.
class QvPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Thread counts taken from here on leave out ThreadSanitizer's own.
        qvtest::settleThreadCount();
        // The player takes over the listener, so a test must not delete it while it is still
        // attached. Tests also read it after release, which relies on it living until the player
        // itself is destroyed.
        listener = new RecordingListener();
        player->setListener(listener);
    }

    void TearDown() override
    {
        // Several tests have already released the player when this runs. The second release is
        // harmless because releasing an idle player changes no state and sends no event, as a row
        // of the state table checks.
        player->release();
    }

    int prepareFixture(const std::string& name)
    {
        std::string path = qvtest::fixture(name);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // refused source the helper therefore still goes on to prepare, and the caller gets that
        // result.
        EXPECT_EQ(0, player->setDataSource(path.c_str()));
        return player->prepare();
    }

    QvPlayer object;
    // Lets the tests use the same pointer syntax as the helpers that take a QvPlayer*, without a
    // heap object to free.
    QvPlayer* player = &object;
    RecordingListener* listener = nullptr;  // owned by the player
};

using qvtest::threadCount;

bool allOnThread(const std::vector<qvtest::Event>& events, pthread_t thread)
{
    // An empty list gives true, so a caller that needs events to be there has to check their
    // number as well. pthread_t is opaque, hence pthread_equal instead of ==.
    for (const qvtest::Event& e : events) {
        if (!pthread_equal(e.thread, thread))
            return false;
    }
    return true;
}

// --- states and control operations ---

enum Op { SET_SOURCE, SET_EMPTY_SOURCE, PREPARE, START, PAUSE, STOP, RESET, RELEASE, SEEK };

// One row of the state table: a player in state from gets op, and must then be in state to.
struct StateRow {
    int from;
    Op op;
    int to;
    // The exact codes, in order, that op alone sends; what was sent on the way to the starting
    // state is cleared beforehand.
    std::vector<int> events;
};

// Brings a new player into the state by the operations that lead there
// (STATE_COMPLETED is what the demux thread sets when it ends).
void reach(QvPlayer* player, int state)
{
    std::string clip = qvtest::fixture(kClip);
    switch (state) {
    case STATE_IDLE:
        return;
    case STATE_ERROR:
        // An empty source is refused, which is the shortest way into STATE_ERROR. It also sends
        // EVENT_ERROR, so the caller has to clear the listener before it tests anything.
        player->setDataSource("");
        return;
    default:
        break;
    }
    // From here each state builds on the one before, and the returns cut the chain short. For
    // STATE_PAUSED the calls are setDataSource, prepare, start and pause; STATE_STARTED matches no
    // branch after start and stays as it is.
    player->setDataSource(clip.c_str());
    if (state == STATE_INITIALIZED)
        return;
    player->prepare();
    if (state == STATE_PREPARED)
        return;
    player->start();
    // The completed state is written by hand instead of playing the 3 s clip to its end. The demux
    // thread still runs then, which is why stopping from STATE_COMPLETED is expected to send a
    // completion event.
    if (state == STATE_PAUSED)
        player->pause();
    else if (state == STATE_STOPPED)
        player->stop();
    else if (state == STATE_COMPLETED)
        player->mState = STATE_COMPLETED;
}

// Return values are dropped on purpose: the table judges an operation by the state and the events
// it leaves.
void apply(QvPlayer* player, Op op)
{
    std::string clip = qvtest::fixture(kClip);
    switch (op) {
    case SET_SOURCE: player->setDataSource(clip.c_str()); break;
    case SET_EMPTY_SOURCE: player->setDataSource(""); break;
    case PREPARE: player->prepare(); break;
    case START: player->start(); break;
    case PAUSE: player->pause(); break;
    case STOP: player->stop(); break;
    case RESET: player->reset(); break;
    case RELEASE: player->release(); break;
    // One second lies inside the 3 s clip, so the target itself gives no reason to refuse the
    // seek.
    case SEEK: player->seekTo(1000); break;
    }
}

TEST_F(QvPlayerTest, StateTable)
{
    const std::vector<int> none;
    const std::vector<int> error{EVENT_ERROR};
    const std::vector<int> prepareFailed{EVENT_PREPARE_FAILED};
    // Stopping a running demux thread ends its playback (sent on that thread).
    const std::vector<int> completed{EVENT_PLAYBACK_COMPLETE};
    // Misuse falls into three groups. A source or a prepare in the wrong state moves the player to
    // STATE_ERROR; a start in the wrong state sends an error but keeps the state; a pause or stop
    // with nothing to act on is ignored silently. Resetting a started player expects no event,
    // although stopping one reports completion.
    const StateRow rows[] = {
        {STATE_IDLE, SET_SOURCE, STATE_INITIALIZED, none},
        {STATE_IDLE, SET_EMPTY_SOURCE, STATE_ERROR, error},
        {STATE_INITIALIZED, SET_SOURCE, STATE_ERROR, error},
        {STATE_PREPARED, SET_SOURCE, STATE_ERROR, error},
        {STATE_INITIALIZED, PREPARE, STATE_PREPARED, {EVENT_VIDEO_SIZE, EVENT_PREPARED}},
        {STATE_IDLE, PREPARE, STATE_ERROR, prepareFailed},
        {STATE_PREPARED, PREPARE, STATE_ERROR, prepareFailed},
        {STATE_STARTED, PREPARE, STATE_ERROR, prepareFailed},
        {STATE_ERROR, PREPARE, STATE_ERROR, prepareFailed},
        {STATE_PREPARED, START, STATE_STARTED, none},
        {STATE_PAUSED, START, STATE_STARTED, none},
        {STATE_STARTED, START, STATE_STARTED, none},
        {STATE_IDLE, START, STATE_IDLE, error},
        {STATE_INITIALIZED, START, STATE_INITIALIZED, error},
        {STATE_STOPPED, START, STATE_STOPPED, error},
        {STATE_COMPLETED, START, STATE_COMPLETED, error},
        {STATE_ERROR, START, STATE_ERROR, error},
        {STATE_STARTED, PAUSE, STATE_PAUSED, none},
        {STATE_PREPARED, PAUSE, STATE_PREPARED, none},
        {STATE_PAUSED, PAUSE, STATE_PAUSED, none},
        {STATE_COMPLETED, PAUSE, STATE_COMPLETED, none},
        {STATE_IDLE, PAUSE, STATE_IDLE, none},
        {STATE_STARTED, STOP, STATE_STOPPED, completed},
        {STATE_PAUSED, STOP, STATE_STOPPED, completed},
        {STATE_COMPLETED, STOP, STATE_STOPPED, completed},
        {STATE_STOPPED, STOP, STATE_STOPPED, none},
        {STATE_PREPARED, STOP, STATE_PREPARED, none},
        {STATE_IDLE, STOP, STATE_IDLE, none},
        {STATE_ERROR, STOP, STATE_ERROR, none},
        {STATE_STARTED, RESET, STATE_IDLE, none},
        {STATE_PREPARED, RESET, STATE_IDLE, none},
        {STATE_ERROR, RESET, STATE_IDLE, none},
        {STATE_STOPPED, RELEASE, STATE_IDLE, none},
        {STATE_INITIALIZED, RELEASE, STATE_IDLE, none},
        {STATE_IDLE, RELEASE, STATE_IDLE, none},
        {STATE_IDLE, SEEK, STATE_IDLE, none},
        {STATE_PREPARED, SEEK, STATE_PREPARED, none},
        {STATE_STOPPED, SEEK, STATE_STOPPED, none},
    };
    for (const StateRow& row : rows) {
        SCOPED_TRACE("from " + std::to_string(row.from) + " op " + std::to_string(row.op));
        QvPlayer p;
        // Owned by p, so it is gone when p leaves scope at the end of the iteration and must not
        // be deleted here.
        RecordingListener* events = new RecordingListener();
        p.setListener(events);
        reach(&p, row.from);
        // Guards the row itself: if reach did not get to the starting state, the checks below
        // would say nothing about the operation.
        ASSERT_EQ(row.from, p.mState);
        events->clear();
        apply(&p, row.op);
        EXPECT_EQ(row.to, p.mState);
        // Compared as soon as the operation returns, with no wait. For the stop rows this requires
        // stop to return only after the demux thread has sent its completion event.
        EXPECT_EQ(row.events, events->codes());
        std::vector<qvtest::Event> callerEvents;
        // Splits the events by sender: completion must come from a thread other than the caller's,
        // while what is left over must have been sent on the calling thread.
        for (const qvtest::Event& e : events->events()) {
            if (e.msg == EVENT_PLAYBACK_COMPLETE)
                EXPECT_FALSE(pthread_equal(e.thread, pthread_self()));
            else
                callerEvents.push_back(e);
        }
        EXPECT_TRUE(allOnThread(callerEvents, pthread_self()));
        p.release();
    }
}

TEST_F(QvPlayerTest, NewPlayerIsIdleAndInert)
{
    // Starting from -1 makes the zeros below prove that the getters wrote a value.
    int w = -1, h = -1;
    player->getVideoWidth(&w);
    player->getVideoHeight(&h);
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
    EXPECT_TRUE(player->mStopped);
    // Flushing and stopping have to cope with a player whose queues and threads were never built.
    player->flush();
    player->stop();
    EXPECT_EQ(STATE_IDLE, player->mState);
    EXPECT_EQ(0, player->suspend());
    EXPECT_EQ(0, player->resume());
    EXPECT_TRUE(listener->codes().empty());
}

TEST_F(QvPlayerTest, ResetLeavesAPlayerThatPreparesAgainWithTheSameListener)
{
    ASSERT_EQ(0, prepareFixture(kClip));
    player->start();
    player->reset();
    EXPECT_EQ(STATE_IDLE, player->mState);
    // The format context and the source go while the listener stays, so a caller can reuse the
    // player without registering again.
    EXPECT_EQ(nullptr, player->mFormatCtx);
    EXPECT_EQ(nullptr, player->mDataSource);
    EXPECT_TRUE(player->mStopped);
    EXPECT_FALSE(player->mResetting);
    EXPECT_EQ(listener, player->mListener);
    listener->clear();
    ASSERT_EQ(0, prepareFixture(kClip));
    EXPECT_EQ((std::vector<int>{EVENT_VIDEO_SIZE, EVENT_PREPARED}), listener->codes());
}

TEST_F(QvPlayerTest, PlayerWithoutListenerRunsSilently)
{
    // The order matters: the player must let go of the listener before the test deletes it.
    // Detaching does not delete the old one, so from here it belongs to the test.
    player->setListener(nullptr);
    delete listener;
    listener = nullptr;
    // With no listener, calls that would report an error or a failed preparation must still return
    // their result and set the state, without going through a null pointer.
    EXPECT_EQ(-1, player->setDataSource(""));
    player->reset();
    EXPECT_EQ(0, prepareFixture(kClip));
    player->start();
    player->start();
    player->reset();
    EXPECT_EQ(-1, prepareFixture("player_audio_only.mp4"));
    EXPECT_EQ(STATE_ERROR, player->mState);
}

// --- preparation ---

TEST_F(QvPlayerTest, SynchronousPrepareSendsSizeThenPreparedOnTheCallingThread)
{
    // Asked before preparation, so zero is the answer for a player that knows nothing about its
    // media yet.
    int w = 0, h = 0, duration = 0, position = 0, buffered = 0;
    player->getDuration(&duration);
    player->getCurrentPosition(&position);
    player->getBufferredPosition(&buffered);
    EXPECT_EQ(0, duration);
    EXPECT_EQ(0, position);
    EXPECT_EQ(0, buffered);

    ASSERT_EQ(0, prepareFixture(kClip));
    std::vector<qvtest::Event> events = listener->events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVENT_VIDEO_SIZE, events[0].msg);
    EXPECT_EQ(320, events[0].ext1);
    EXPECT_EQ(240, events[0].ext2);
    EXPECT_EQ(EVENT_PREPARED, events[1].msg);
    EXPECT_EQ(0, events[1].ext1);
    EXPECT_TRUE(allOnThread(events, pthread_self()));

    EXPECT_EQ(STATE_PREPARED, player->mState);
    player->getVideoWidth(&w);
    player->getVideoHeight(&h);
    player->getDuration(&duration);
    player->getCurrentPosition(&position);
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
    EXPECT_EQ(3000, duration);
    // Once prepared, the getter passes on the stored position, which is -1 until a seek or a
    // position update sets it. Before preparation the same getter answered 0.
    EXPECT_EQ(-1, position);
    EXPECT_EQ(25.0f, player->mFrameRate);
    EXPECT_EQ(192000, player->mAudioBufferSize);
    ASSERT_NE(nullptr, player->mAudioBuffer);
    EXPECT_NE(nullptr, player->mAudioCodecCtx);
    EXPECT_NE(nullptr, player->mVideoCodecCtx);
    EXPECT_NE(nullptr, player->mSwsCtx);
    EXPECT_NE(nullptr, player->mDecodedFrame);
    // ASSERT stops at the first byte that is not zero; EXPECT could print up to 192000 failures.
    for (int i = 0; i < 192000; i++)
        ASSERT_EQ(0, player->mAudioBuffer[i]);
}

TEST_F(QvPlayerTest, PrepareAsyncSendsItsEventsOnThePreparationThread)
{
    std::string path = qvtest::fixture(kClip);
    ASSERT_EQ(0, player->setDataSource(path.c_str()));
    ASSERT_EQ(0, player->prepareAsync());
    // The events come from another thread, so the test has to wait before it looks. The state is
    // read below without further waiting, which requires the player to set STATE_PREPARED before
    // it sends EVENT_PREPARED.
    ASSERT_TRUE(listener->waitFor(EVENT_PREPARED, seconds(10)));
    std::vector<qvtest::Event> events = listener->events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVENT_VIDEO_SIZE, events[0].msg);
    EXPECT_FALSE(pthread_equal(events[0].thread, pthread_self()));
    EXPECT_TRUE(pthread_equal(events[0].thread, events[1].thread));
    EXPECT_TRUE(pthread_equal(events[0].thread, player->mPrepareThread));
    EXPECT_EQ(STATE_PREPARED, player->mState);
}

// One input that cannot be prepared, with the single event it must cause.
struct FailureRow {
    std::string path;
    int event;
    bool audioOpen;  // the failure came after the audio decoder was opened
};

// Each failure sends exactly one event, leaves STATE_ERROR and -1, and
// what was built stays for reset to free.
TEST_F(QvPlayerTest, EachFailureSendsOneEventAndResetFreesWhatWasBuilt)
{
    // The audio decoder is opened before the video side is examined: the clip with audio only
    // fails with that decoder open, the one with video only fails without it.
    std::vector<FailureRow> rows = {
        {"/nonexistent/clip.mp4", EVENT_OPEN_FAILED, false},
        {qvtest::fixture("player_random.bin"), EVENT_OPEN_FAILED, false},
        {qvtest::fixture("player_truncated.mp4"), EVENT_OPEN_FAILED, false},
        {qvtest::fixture("player_audio_only.mp4"), EVENT_PREPARE_FAILED, true},
        {qvtest::fixture("player_video_only.mp4"), EVENT_PREPARE_FAILED, false},
        {qvtest::fixture("player_half_fps.mkv"), EVENT_PREPARE_FAILED, true},
    };
    // The shared media are optional. Without their directory the fixture rows above still run, so
    // the test passes with less coverage.
    if (!qvtest::sharedMediaDir().empty()) {
        rows.push_back({qvtest::sharedMedia("ogg_vorbis_audioonly.ogg"), EVENT_PREPARE_FAILED, true});
        rows.push_back({qvtest::sharedMedia("3gp_h263_videoonly.3gp"), EVENT_PREPARE_FAILED, false});
    }
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.path);
        listener->clear();
        ASSERT_EQ(0, player->setDataSource(row.path.c_str()));
        EXPECT_EQ(-1, player->prepare());
        EXPECT_EQ(std::vector<int>{row.event}, listener->codes());
        EXPECT_EQ(STATE_ERROR, player->mState);
        EXPECT_EQ(row.audioOpen, player->mAudioCodecCtx != nullptr);
        EXPECT_EQ(nullptr, player->mVideoCodecCtx);
        // The event tells how far preparation got. After EVENT_OPEN_FAILED no format context is
        // left; after EVENT_PREPARE_FAILED the opened one is still there.
        EXPECT_EQ(row.event == EVENT_PREPARE_FAILED, player->mFormatCtx != nullptr);
        int w = -1, d = -1;
        player->getVideoWidth(&w);
        player->getDuration(&d);
        EXPECT_EQ(0, w);
        EXPECT_EQ(0, d);
        // Besides freeing what the failure left, this brings the player back to STATE_IDLE, where
        // the next row's setDataSource is accepted.
        player->reset();
        EXPECT_EQ(nullptr, player->mFormatCtx);
        EXPECT_EQ(nullptr, player->mAudioCodecCtx);
        EXPECT_EQ(nullptr, player->mAudioBuffer);
        EXPECT_EQ(nullptr, player->mTimeBases);
        EXPECT_EQ(STATE_IDLE, player->mState);
    }
}

// MPEG-TS read through a pipe: FFmpeg knows no duration, so preparation
// fails after the audio decoder is open; reset frees it.
TEST_F(QvPlayerTest, InputWithoutKnownDurationFailsToPrepare)
{
    // The player may give up before the writer has sent everything. Writing to a pipe without a
    // reader would then kill the process; with the signal ignored, write returns -1 and the loop
    // ends.
    signal(SIGPIPE, SIG_IGN);
    std::string path = qvtest::fixture("player_pipe.ts");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // A pipe holds only a limited amount, so writing the clip and reading it on one thread could
    // block forever. The writer needs a thread of its own while prepare reads here.
    std::thread writer([&] {
        int in = open(path.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
            if (write(fds[1], buf, n) != n)
                break;
        }
        if (in >= 0)
            close(in);
        // Closing the write end is what gives the reader its end of input.
        close(fds[1]);
    });
    // FFmpeg's pipe protocol takes the number of an open descriptor, here the read end.
    std::string url = "pipe:" + std::to_string(fds[0]);
    ASSERT_EQ(0, player->setDataSource(url.c_str()));
    EXPECT_EQ(-1, player->prepare());
    EXPECT_EQ(std::vector<int>{EVENT_PREPARE_FAILED}, listener->codes());
    EXPECT_NE(nullptr, player->mAudioCodecCtx);
    EXPECT_EQ(nullptr, player->mVideoCodecCtx);
    player->reset();
    // Has to come before the join: a writer blocked on a full pipe wakes up only when the read end
    // is closed.
    close(fds[0]);
    writer.join();
}

TEST_F(QvPlayerTest, FirstAudioAndVideoStreamsAreChosen)
{
    ASSERT_EQ(0, prepareFixture("player_streams.mkv"));
    // The values are indices into FFmpeg's stream array, which also counts streams the player does
    // not use. That is why audio is 1 and video is 3 in this file.
    EXPECT_EQ(1, player->mAudioStreamIndex);
    EXPECT_EQ(3, player->mVideoStreamIndex);
    EXPECT_EQ(48000, player->mSampleRate);
    EXPECT_EQ(2, player->mChannels);
    EXPECT_EQ(320, player->mVideoWidth);
    EXPECT_EQ(240, player->mVideoHeight);
    EXPECT_EQ(player->mFormatCtx->streams[1], player->mFormatCtx->streams[player->mAudioStreamIndex]);
    // There is one time base per stream, used or not, so a stream index can look up its own entry
    // directly.
    for (unsigned i = 0; i < player->mFormatCtx->nb_streams; i++) {
        EXPECT_EQ(player->mFormatCtx->streams[i]->time_base.num, player->mTimeBases[i].num);
        EXPECT_EQ(player->mFormatCtx->streams[i]->time_base.den, player->mTimeBases[i].den);
    }
}

struct MediaRow {
    std::string path;
    int width;
    int height;
    // A whole number even for fractional rates, as the fraction is cut off: 30000/1001 is about
    // 29.97 and gives 29, 24000/1001 is about 23.98 and gives 23.
    float frameRate;
    int sampleRate;
    int channels;
    int sampleFormat;
};

TEST_F(QvPlayerTest, StreamParametersAndFrameRates)
{
    std::vector<MediaRow> rows = {
        {qvtest::fixture(kClip), 320, 240, 25.0f, 44100, 1, AV_SAMPLE_FMT_FLTP},
        {qvtest::fixture("player_30000_1001.mp4"), 160, 120, 29.0f, 44100, 1, AV_SAMPLE_FMT_FLTP},
        {qvtest::fixture("player_24000_1001.mp4"), 160, 120, 23.0f, 44100, 1, AV_SAMPLE_FMT_FLTP},
        {qvtest::fixture("player_vp9_opus.webm"), 160, 120, 25.0f, 48000, 1, AV_SAMPLE_FMT_FLTP},
        {qvtest::fixture("player_u8.mkv"), 160, 120, 25.0f, 44100, 1, AV_SAMPLE_FMT_U8},
        {qvtest::fixture("player_51.mkv"), 160, 120, 25.0f, 44100, 6, AV_SAMPLE_FMT_FLTP},
        {qvtest::fixture("player_854x480.mp4"), 854, 480, 25.0f, 44100, 1, AV_SAMPLE_FMT_FLTP},
    };
    if (!qvtest::sharedMediaDir().empty()) {
        rows.push_back({qvtest::sharedMedia("mp4_h264_aac.mp4"), 1080, 720, 29.0f, 44100, 1, AV_SAMPLE_FMT_FLTP});
        rows.push_back({qvtest::sharedMedia("avi_mpeg4_mp3.avi"), 960, 400, 23.0f, 48000, 2, AV_SAMPLE_FMT_FLTP});
        rows.push_back({qvtest::sharedMedia("webm_vp9_vorbis6ch.webm"), 960, 540, 60.0f, 48000, 6, AV_SAMPLE_FMT_FLTP});
        rows.push_back({qvtest::sharedMedia("mkv_h264_ac3_srt.mkv"), 1080, 720, 60.0f, 44100, 1, AV_SAMPLE_FMT_FLTP});
    }
    for (const MediaRow& row : rows) {
        SCOPED_TRACE(row.path);
        listener->clear();
        ASSERT_EQ(0, player->setDataSource(row.path.c_str()));
        ASSERT_EQ(0, player->prepare());
        std::vector<qvtest::Event> events = listener->events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(row.width, events[0].ext1);
        EXPECT_EQ(row.height, events[0].ext2);
        EXPECT_EQ(row.frameRate, player->mFrameRate);
        EXPECT_EQ(row.sampleRate, player->mSampleRate);
        EXPECT_EQ(row.channels, player->mChannels);
        EXPECT_EQ(row.sampleFormat, player->mSampleFormat);
        // An alignment of 1 means rows without padding. For 320x240 that is 76800 bytes of Y and
        // two planes of 19200, together 115200.
        EXPECT_EQ(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, row.width, row.height, 1), player->mPictureSize);
        player->reset();
    }
}

// Decodes the first picture with the player's own decoder and scaler.
bool convertFirstPicture(QvPlayer* p)
{
    // Needs a player that is prepared but not started, since this loop reads from the same format
    // context as the demux thread would.
    AVPacket* pkt = av_packet_alloc();
    bool got = false;
    // A decoder may take several packets before it gives a picture, so a failed receive just leads
    // to the next packet. Each packet is unreferenced, including those of other streams.
    while (!got && av_read_frame(p->mFormatCtx, pkt) >= 0) {
        if (pkt->stream_index == p->mVideoStreamIndex && avcodec_send_packet(p->mVideoCodecCtx, pkt) >= 0)
            got = avcodec_receive_frame(p->mVideoCodecCtx, p->mDecodedFrame) >= 0;
        av_packet_unref(pkt);
    }
    if (!got) {
        // A null packet starts draining, which brings out a picture the decoder was still holding
        // back at the end of the input.
        avcodec_send_packet(p->mVideoCodecCtx, nullptr);
        got = avcodec_receive_frame(p->mVideoCodecCtx, p->mDecodedFrame) >= 0;
    }
    av_packet_free(&pkt);
    if (!got)
        return false;
    sws_scale(p->mSwsCtx, p->mDecodedFrame->data, p->mDecodedFrame->linesize, 0, p->mVideoHeight,
              p->mPicture->data, p->mPicture->linesize);
    return true;
}

// Every source format becomes one tightly packed YUV420P picture of the
// video's size: Y, then U, then V. The sources are a solid 0x3366CC, which
// is Y 100, U 180, V 98 in BT.601 limited range.
TEST_F(QvPlayerTest, SourcesOfOtherPixelFormatsGiveAYuv420pPicture)
{
    struct Row {
        const char* name;
        AVPixelFormat source;
        int w;
        int h;
    } rows[] = {
        {"player_yuv422p.mkv", AV_PIX_FMT_YUV422P, 854, 480},
        {"player_nv12_320x240.avi", AV_PIX_FMT_NV12, 320, 240},
        {"player_rgb24.avi", AV_PIX_FMT_RGB24, 854, 480},
        {"player_854x480.mp4", AV_PIX_FMT_YUV420P, 854, 480},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Chroma sizes round up so that an odd width or height keeps its last column or row. For
        // 854x480 they are 427 and 240, and the whole picture takes 409920 + 2 * 102480 = 614880
        // bytes.
        const int w = row.w, h = row.h, cw = (w + 1) / 2, ch = (h + 1) / 2;
        ASSERT_EQ(0, prepareFixture(row.name));
        // Makes sure the fixture really holds the format named in its row; otherwise the
        // conversion meant here would not be exercised.
        ASSERT_EQ(row.source, player->mFormatCtx->streams[player->mVideoStreamIndex]->codecpar->format);
        ASSERT_EQ(w * h + 2 * cw * ch, player->mPictureSize);
        uint8_t* const* planes = player->mPicture->data;
        EXPECT_EQ(player->mPictureBuffer, planes[0]);
        EXPECT_EQ(planes[0] + w * h, planes[1]);
        EXPECT_EQ(planes[1] + cw * ch, planes[2]);
        // Line sizes equal to the plane widths rule out padding. The width 854 is no multiple of
        // 4, so rows padded for alignment would show up here.
        EXPECT_EQ(w, player->mPicture->linesize[0]);
        EXPECT_EQ(cw, player->mPicture->linesize[1]);
        EXPECT_EQ(cw, player->mPicture->linesize[2]);
        // Clears what an earlier row may have left in reused memory. Zero is far from each
        // expected value, so a plane the scaler did not write fails.
        memset(player->mPictureBuffer, 0, player->mPictureSize);
        ASSERT_TRUE(convertFirstPicture(player));
        const struct {
            const uint8_t* start;
            int size;
            int expected;
        } parts[] = {
            {planes[0], w * h, 100},
            {planes[1], cw * ch, 180},
            {planes[2], cw * ch, 98},
        };
        for (const auto& part : parts) {
            // Keeps the largest deviation in the plane, so that one wrong byte is enough to fail
            // but gives a single message. Up to 4 steps are allowed for coding and rounding.
            int worst = 0;
            for (int i = 0; i < part.size; i++)
                worst = std::max(worst, abs(part.start[i] - part.expected));
            EXPECT_LE(worst, 4) << "plane expected " << part.expected;
        }
        player->reset();
    }
}

TEST_F(QvPlayerTest, FFmpegLogsNothing)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, prepareFixture("player_truncated.mp4"));
    player->reset();
    EXPECT_EQ(-1, prepareFixture("player_random.bin"));
    // Also ends the capture. Nothing between the two calls leaves the test early, so stderr is
    // restored even when an expectation fails.
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", printed);
}

// --- clock, positions and seek requests ---

TEST_F(QvPlayerTest, SeekRequestsAndPositionUpdates)
{
    // A negative target is ignored altogether: no request is pending, and both positions keep
    // their initial -1.
    player->seekTo(-1);
    EXPECT_FALSE(player->mSeeking);
    EXPECT_EQ(-1, player->mSeekPosition);
    EXPECT_EQ(-1, player->mCurrentPosition);

    // A request made before preparation stays pending.
    player->seekTo(5000);
    int position = -1;
    player->getCurrentPosition(&position);
    // The getter still answers 0 because the player is not prepared, although the request is
    // already stored; it shows once preparation is done.
    EXPECT_EQ(0, position);
    ASSERT_EQ(0, prepareFixture(kClip));
    EXPECT_TRUE(player->mSeeking);
    player->getCurrentPosition(&position);
    // The target lies past the end of the 3 s clip and is reported as given, not cut to the
    // duration.
    EXPECT_EQ(5000, position);

    // The lower bound is the requested 5000, not the last position: 4990 reads as 5000, yet after
    // 5010 an update of 5000.0 is accepted. NaN and 1e300, which fit no int, leave 5000 in place.
    // Fractions are cut off, so 5010.7 gives 5010.
    const struct {
        double msec;
        int expected;
    } updates[] = {
        {4990.0, 5000}, {0.0, 5000}, {-20.0, 5000}, {NAN, 5000}, {1e300, 5000},
        {5010.7, 5010}, {5000.0, 5000}, {7000.9, 7000},
    };
    for (const auto& u : updates) {
        player->setCurrentPosition(u.msec);
        player->getCurrentPosition(&position);
        EXPECT_EQ(u.expected, position) << u.msec;
    }
    player->seekTo(-5);
    EXPECT_EQ(5000, player->mSeekPosition);
    // Ends the pending request but keeps its target, which the next line but one relies on.
    player->resetSeeking();
    EXPECT_FALSE(player->mSeeking);
    EXPECT_EQ(5000, player->mSeekPosition);
    // A new request lowers the bound as well: 1200 is accepted now, although the last position was
    // 7000.
    player->seekTo(1000);
    EXPECT_TRUE(player->mSeeking);
    player->setCurrentPosition(1200.0);
    player->getCurrentPosition(&position);
    EXPECT_EQ(1200, position);
}

TEST_F(QvPlayerTest, DurationIsTruncatedToMilliseconds)
{
    ASSERT_EQ(0, prepareFixture(kClip));
    // In microseconds, so this is 90000.9 ms. Rounding would give 90001; the expected 90000 shows
    // that the fraction is dropped.
    player->mDuration = 90000900;
    int duration = 0;
    player->getDuration(&duration);
    EXPECT_EQ(90000, duration);
}

// The TS fixture's video time base is 1/90000.
TEST_F(QvPlayerTest, BufferedPositionIsNeverBehindThePlaybackPosition)
{
    ASSERT_EQ(0, prepareFixture("player_pipe.ts"));
    // The expected values below hold only for this time base, so a different fixture must stop the
    // test here.
    ASSERT_EQ(1, player->mTimeBases[player->mVideoStreamIndex].num);
    ASSERT_EQ(90000, player->mTimeBases[player->mVideoStreamIndex].den);
    // The result is the later of buffered and played time. 450000 ticks are 5 s, so 5000 wins over
    // 3000 but loses to 6000; 90 ticks are 1 ms. The last row is far beyond an int in milliseconds
    // and must be held at INT_MAX instead of wrapping around.
    const struct {
        int64_t timestamp;
        double position;
        int expected;
    } rows[] = {
        {0, 3000.0, 3000},
        {450000, 3000.0, 5000},
        {450000, 6000.0, 6000},
        {90, 0.0, 1},
        {INT64_MAX / 2, 3000.0, INT_MAX},
    };
    for (const auto& row : rows) {
        // Wipes the previous row's position so that each row depends on its own values only.
        player->mCurrentPosition = -1;
        player->mBufferedTimestamp = row.timestamp;
        player->setCurrentPosition(row.position);
        int buffered = -1;
        player->getBufferredPosition(&buffered);
        EXPECT_EQ(row.expected, buffered) << row.timestamp << " at " << row.position;
    }
}

// --- ownership and teardown ---

class CountingEGL : public IEGL {
public:
    // The counter belongs to the test, because a deleted bridge can no longer be asked. It has to
    // outlive the bridge.
    explicit CountingEGL(int* deleted) : mDeleted(deleted) {}
    ~CountingEGL() override { (*mDeleted)++; }
    bool InitEGL() override { return false; }
    void ReleaseEGL() override {}
    void UpdateSurface() override {}
    void UpdateSize(int* width, int* height) override { *width = *height = 0; }
    int* mDeleted;
};

class LoggingAudio : public IRendererAudio {
public:
    // The log lives outside the object so that the entry written by the destructor can still be
    // read. The inherited mPlayer is set here because start reads the player's state through it.
    LoggingAudio(QvPlayer* player, std::vector<std::string>* log) : mLog(log) { mPlayer = player; }
    ~LoggingAudio() override { mLog->push_back("deleted"); }
    int start() override
    {
        // Recording the state at the moment of the call is what proves the order: the player must
        // already count as started.
        mLog->push_back("start in state " + std::to_string(mPlayer->mState));
        return 0;
    }
    void stop() override { mLog->push_back("stop"); }
    std::vector<std::string>* mLog;
};

// The audio output starts last, once the player plays, and reset deletes
// the output, the bridge and the queues it finds.
TEST_F(QvPlayerTest, ResetDeletesTheObjectsThePlayerOwns)
{
    int eglDeleted = 0;
    player->setEGL(new CountingEGL(&eglDeleted));
    // Taken before preparation, as the baseline for both later comparisons: nothing started by
    // prepare, and nothing left after reset.
    int before = threadCount();
    ASSERT_EQ(0, prepareFixture(kClip));
    // Preparation builds the whole pipeline and starts none of it.
    EXPECT_EQ(STATE_PREPARED, player->mState);
    for (QvQueue* q : {player->mAudioPacketPool, player->mAudioPacketQueue, player->mVideoPacketPool,
                       player->mVideoPacketQueue, player->mAudioPCMPool, player->mAudioPCMQueue,
                       player->mVideoFramePool, player->mVideoFrameQueue})
        EXPECT_NE(nullptr, q);
    EXPECT_NE(nullptr, player->mParser);
    EXPECT_NE(nullptr, player->mAudioDecoder);
    EXPECT_NE(nullptr, player->mVideoDecoder);
    EXPECT_NE(nullptr, player->mAudioRenderer);
    EXPECT_NE(nullptr, player->mVideoRenderer);
    // With no worker running, the data queues hold nothing and each pool still has its full stock
    // of nodes.
    EXPECT_EQ(4, player->mAudioPacketPool->mCount);
    EXPECT_EQ(1000, player->mVideoPacketPool->mCount);
    EXPECT_EQ(2, player->mAudioPCMPool->mCount);
    EXPECT_EQ(2, player->mVideoFramePool->mCount);

    // The audio output in its place logs what the player does with it.
    std::vector<std::string> log;
    // Swapping the output is possible only between prepare and start, while no thread uses it. The
    // player owns the replacement and deletes it in reset.
    delete player->mAudioRenderer;
    player->mAudioRenderer = new LoggingAudio(player, &log);
    // Without the platform track (which plays on a thread of its own), no
    // thread runs yet.
    EXPECT_EQ(before, threadCount());
    player->start();
    EXPECT_EQ(STATE_STARTED, player->mState);
    EXPECT_EQ(std::vector<std::string>{"start in state " + std::to_string(STATE_STARTED)}, log);
    // Paused, the workers finish what they hold and then take nothing.
    player->pause();
    usleep(500000);

    // A pooled node put into a data queue goes back to its pool on flush.
    QvQueue::flush(player->mVideoFrameQueue, player->mVideoFramePool);
    int pooled = player->mVideoFramePool->mCount;
    node* n = player->mVideoFramePool->get(false);
    ASSERT_NE(nullptr, n);
    player->mVideoFrameQueue->put(n);
    EXPECT_EQ(pooled - 1, player->mVideoFramePool->mCount);
    player->flush();
    EXPECT_EQ(0, player->mVideoFrameQueue->mCount);
    EXPECT_EQ(pooled, player->mVideoFramePool->mCount);

    player->reset();
    // 32 is the value of STATE_STARTED, as the comparison after start has already matched the same
    // entry. There is one stop, before the deletion, and it comes from reset: pausing left no
    // entry.
    EXPECT_EQ((std::vector<std::string>{"start in state 32", "stop", "deleted"}), log);
    EXPECT_EQ(1, eglDeleted);
    EXPECT_EQ(nullptr, player->mEGL);
    EXPECT_EQ(nullptr, player->mAudioRenderer);
    EXPECT_EQ(nullptr, player->mParser);
    EXPECT_EQ(nullptr, player->mVideoRenderer);
    EXPECT_EQ(nullptr, player->mVideoPacketPool);
    EXPECT_EQ(nullptr, player->mVideoFrameQueue);
    EXPECT_EQ(STATE_IDLE, player->mState);
    EXPECT_EQ(before, threadCount());
}

// A seek requested while the demux thread waits, paused, for the packet
// queues to drain at the end of the input is never carried out: release
// still returns and ends every thread.
TEST_F(QvPlayerTest, ReleaseWithASeekTheDemuxThreadCannotReachReturns)
{
    int before = threadCount();
    ASSERT_EQ(0, prepareFixture("short_audio.mp4"));
    player->start();
    // The whole input is read by now; the video has seconds left to play.
    std::this_thread::sleep_for(milliseconds(1000));
    // Shows that the clip has not completed on its own, so the pause below really holds up a
    // running player.
    ASSERT_EQ(STATE_STARTED, player->mState);
    player->pause();
    // Must follow the pause: only then does the demux thread stay in its wait with the request
    // pending.
    player->seekTo(2000);
    auto t0 = steady_clock::now();
    player->release();
    double took = duration<double>(steady_clock::now() - t0).count();
    printf("release took %.2f s\n", took);
    // A generous bound for slow machines. A release that waited for the seek would not get this
    // far at all.
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(STATE_IDLE, player->mState);
    EXPECT_EQ(before, threadCount());
}

// The player keeps one bridge: a replaced one goes at once, but once a
// video renderer exists (and may hold the bridge) a new one is refused.
TEST_F(QvPlayerTest, ABridgeGivenTwiceIsNeitherLeakedNorPulledFromTheRenderer)
{
    int firstDeleted = 0, secondDeleted = 0, thirdDeleted = 0;
    CountingEGL* first = new CountingEGL(&firstDeleted);
    player->setEGL(first);
    // Giving the same bridge again must not count as replacing it, or the player would delete the
    // object it keeps.
    player->setEGL(first);
    EXPECT_EQ(0, firstDeleted);
    CountingEGL* second = new CountingEGL(&secondDeleted);
    player->setEGL(second);
    EXPECT_EQ(1, firstDeleted);
    EXPECT_EQ(second, player->mEGL);

    ASSERT_EQ(0, prepareFixture(kClip));
    ASSERT_NE(nullptr, player->mVideoRenderer);
    // The test keeps no pointer because setEGL takes ownership even when it refuses: the rejected
    // bridge is deleted within the call, and the one in use stays.
    player->setEGL(new CountingEGL(&thirdDeleted));
    EXPECT_EQ(1, thirdDeleted);
    EXPECT_EQ(second, player->mEGL);
    EXPECT_EQ(0, secondDeleted);

    player->reset();
    // Exactly one deletion, now that the renderer which might have used the bridge is gone too.
    EXPECT_EQ(1, secondDeleted);
    EXPECT_EQ(nullptr, player->mVideoRenderer);
    EXPECT_EQ(nullptr, player->mEGL);
}

// --- input that hangs ---

class HangingInputTest : public QvPlayerTest {
protected:
    void SetUp() override
    {
        // The base part comes first, so the player and its listener exist even if the server fails
        // to start and the test is abandoned.
        QvPlayerTest::SetUp();
        ASSERT_TRUE(server.start());
    }

    void TearDown() override
    {
        // The player is released while the server is still up. The blocked open then has to be
        // ended by the player itself, not by the server closing the connection.
        QvPlayerTest::TearDown();
        server.stop();
    }

    // Starts an asynchronous preparation that blocks in the open.
    void prepareHanging(QvPlayer* p, int connections)
    {
        // The connections argument is the server's total so far, not the number for this player,
        // so successive calls in one test pass 1, 2 and 3.
        std::string url = server.url("/clip.mp4");
        ASSERT_EQ(0, p->setDataSource(url.c_str()));
        ASSERT_EQ(0, p->prepareAsync());
        ASSERT_TRUE(server.waitForConnections(connections, seconds(5)));
        // Being connected is not yet being blocked on the reply. The pause gives an open that
        // fails early time to show it, and the state check after it would catch that.
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(STATE_PREPARING, p->mState);
    }

    qvtest::SilentServer server;
};

TEST_F(HangingInputTest, ReleaseDuringABlockedPreparationReturnsQuicklyAndLeavesNoThread)
{
    // Counted with the server already running, so a thread of its own would be in both counts and
    // cancel out.
    int before = threadCount();
    prepareHanging(player, 1);
    auto t0 = steady_clock::now();
    player->release();
    auto took = duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_LT(took.count(), 1000);
    EXPECT_EQ(STATE_IDLE, player->mState);
    // An open cut short by release is still reported like any other failed open, and before
    // release returns.
    EXPECT_EQ(std::vector<int>{EVENT_OPEN_FAILED}, listener->codes());
    EXPECT_EQ(before, threadCount());
    EXPECT_EQ(0, player->mPrepareThreadCount);
}

// Releasing at once, before the preparation thread has even taken the lock,
// still cuts its open short.
TEST_F(HangingInputTest, ReleaseRightAfterPrepareAsyncNeverWaitsForTheNetwork)
{
    std::string url = server.url("/clip.mp4");
    // Repeated because the outcome depends on how far the new thread gets before release, which
    // differs from run to run. Each round also shows that a released player accepts a source
    // again.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(0, player->setDataSource(url.c_str()));
        ASSERT_EQ(0, player->prepareAsync());
        auto t0 = steady_clock::now();
        player->release();
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1000);
        EXPECT_EQ(STATE_IDLE, player->mState);
    }
}

// One player's reset aborts its own input only.
TEST_F(HangingInputTest, ResetAbortsOnlyItsOwnPlayersInput)
{
    QvPlayer other;
    RecordingListener* otherEvents = new RecordingListener();
    other.setListener(otherEvents);
    prepareHanging(player, 1);
    prepareHanging(&other, 2);

    auto t0 = steady_clock::now();
    player->reset();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1000);
    EXPECT_EQ(STATE_IDLE, player->mState);

    // Leaves time for a wrongly aborted second input to fail and report it before the checks
    // below.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(STATE_PREPARING, other.mState);
    EXPECT_TRUE(otherEvents->codes().empty());
    // Released explicitly so that its event has arrived when it is checked, and to show that this
    // input was still waiting until now.
    other.release();
    EXPECT_EQ(std::vector<int>{EVENT_OPEN_FAILED}, otherEvents->codes());

    // After its reset, the player's own input blocks normally again.
    prepareHanging(player, 3);
    // If the abort outlived the reset, the new open would fail within this time and the state
    // would no longer be STATE_PREPARING.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(STATE_PREPARING, player->mState);
}

// More prepareAsync calls while the first is still blocked: the first is cut
// short by release, the others fail as second prepares and every thread
// ends; one call beyond the limit is refused like a thread not created.
TEST_F(HangingInputTest, PreparationThreadsAreAllJoinedAndLimited)
{
    int before = threadCount();
    prepareHanging(player, 1);
    // Starts at 1 because the blocked preparation already uses one place, so the loop fills the
    // limit exactly.
    for (int i = 1; i < QvPlayer::kMaxPrepareThreads; i++)
        ASSERT_EQ(0, player->prepareAsync());
    EXPECT_EQ(STATE_PREPARING, player->mState);
    // The refused call reports EVENT_ERROR at once and sets STATE_ERROR, even though the earlier
    // threads have not finished.
    EXPECT_EQ(-1, player->prepareAsync());
    EXPECT_EQ(std::vector<int>{EVENT_ERROR}, listener->codes());
    EXPECT_EQ(STATE_ERROR, player->mState);
    player->release();
    EXPECT_EQ(before, threadCount());
    EXPECT_EQ(1, listener->count(EVENT_OPEN_FAILED));
    // Of the threads up to the limit, the first ends with the aborted open. Each of the others
    // then finds a player that cannot be prepared and sends its own failure, which leaves the
    // limit minus one.
    EXPECT_EQ(QvPlayer::kMaxPrepareThreads - 1, listener->count(EVENT_PREPARE_FAILED));
    EXPECT_EQ(STATE_IDLE, player->mState);
}

}  // namespace
