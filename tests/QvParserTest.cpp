// QvParser: the demux thread on a prepared player, over local files and the
// loopback HTTP server. The tests keep the packet queues and the parser that
// preparation built, and act as the two decoders themselves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Fixtures.h"
#include "HttpServer.h"
#include "IRendererAudio.h"
#include "QvDecoder.h"
#include "QvParser.h"
#include "QvPlayer.h"
#include "QvPlayerListener.h"
#include "QvQueue.h"
#include "QvRendererVideo.h"
#include "RecordingListener.h"
#include "TestPaths.h"

namespace {

// The demuxer seeks the library makes: this executable stands in for
// av_seek_frame, records each target and passes the call on.
std::mutex sSeeksLock;
std::vector<int64_t> sSeekTargets;  // guarded by sSeeksLock

std::vector<int64_t> seekTargets()
{
    std::lock_guard<std::mutex> guard(sSeeksLock);
    return sSeekTargets;
}

void clearSeekTargets()
{
    std::lock_guard<std::mutex> guard(sSeeksLock);
    sSeekTargets.clear();
}

}  // namespace

extern "C" int av_seek_frame(AVFormatContext* s, int streamIndex, int64_t timestamp, int flags)
{
    using Seek = int (*)(AVFormatContext*, int, int64_t, int);
    static Seek real = reinterpret_cast<Seek>(dlsym(RTLD_NEXT, "av_seek_frame"));
    {
        std::lock_guard<std::mutex> guard(sSeeksLock);
        sSeekTargets.push_back(timestamp);
    }
    return real(s, streamIndex, timestamp, flags);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct PacketInfo {
    int stream;
    int64_t pts;
    int64_t dts;
    int size;
    bool operator==(const PacketInfo& o) const
    {
        return stream == o.stream && pts == o.pts && dts == o.dts && size == o.size;
    }
};

std::ostream& operator<<(std::ostream& os, const PacketInfo& p)
{
    return os << "{stream " << p.stream << " pts " << p.pts << " dts " << p.dts << " size " << p.size << "}";
}

// Every packet of the input in demuxer order, read with FFmpeg directly.
std::vector<PacketInfo> readAllPackets(const std::string& url)
{
    std::vector<PacketInfo> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, url.c_str(), nullptr, nullptr) != 0)
        return out;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(ctx, packet) >= 0) {
            out.push_back({packet->stream_index, packet->pts, packet->dts, packet->size});
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&ctx);
    return out;
}

// Stands in for a decoder: takes packet nodes from a data queue, records
// them and hands them back to their pool, unless held (then it takes
// nothing) or holding (then it keeps them until released).
class Consumer {
public:
    Consumer(QvQueue* queue, QvQueue* pool) : mQueue(queue), mPool(pool), mThread(&Consumer::run, this) {}
    ~Consumer() { finish(); }

    // Takes nothing while closed.
    void setOpen(bool open) { mOpen = open; }
    // Keeps the nodes it takes instead of handing them back.
    void setKeeping(bool keeping) { mKeeping = keeping; }
    void releaseKept()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        for (node* n : mKept)
            mPool->put(n);
        mKept.clear();
    }

    void finish()
    {
        mDone = true;
        if (mThread.joinable())
            mThread.join();
        releaseKept();
    }

    std::vector<PacketInfo> packets() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mPackets;
    }
    size_t keptCount() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mKept.size();
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mPackets.size();
    }
    Clock::time_point lastTaken() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mLastTaken;
    }

private:
    void run()
    {
        while (!mDone) {
            // Polls rather than blocks, so that closing it takes effect at once.
            node* n = mOpen ? mQueue->get(false /* block */) : nullptr;
            if (!n) {
                usleep(1000);
                continue;
            }
            const AVPacket* packet = static_cast<const AVPacket*>(n->pData);
            std::lock_guard<std::mutex> guard(mMutex);
            mPackets.push_back({packet->stream_index, packet->pts, packet->dts, packet->size});
            mLastTaken = Clock::now();
            if (mKeeping)
                mKept.push_back(n);
            else
                mPool->put(n);
        }
    }

    QvQueue* mQueue;
    QvQueue* mPool;
    std::atomic<bool> mOpen{true};
    std::atomic<bool> mKeeping{false};
    std::atomic<bool> mDone{false};
    mutable std::mutex mMutex;
    std::vector<PacketInfo> mPackets;  // guarded by mMutex
    std::vector<node*> mKept;          // guarded by mMutex
    Clock::time_point mLastTaken;      // guarded by mMutex
    std::thread mThread;
};

class QvParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mListener = new qvtest::RecordingListener;
        mPlayer.setListener(mListener);  // the player owns it
        ASSERT_TRUE(mServer.start());
    }

    void TearDown() override
    {
        // The consumers go before reset destroys the queues they use.
        mAudio.reset();
        mVideo.reset();
        mPlayer.reset();
        mServer.stop();
    }

    // Prepares the player on url, keeps its packet queues and parser, and
    // puts the two consumers in place of the decoders; nothing runs yet.
    void prepare(const std::string& url)
    {
        ASSERT_EQ(mPlayer.setDataSource(url.c_str()), 0);
        ASSERT_EQ(mPlayer.prepare(), 0);
        ASSERT_EQ(mPlayer.mState, STATE_PREPARED);
        ASSERT_NE(mPlayer.mParser, nullptr);
        ASSERT_NE(mPlayer.mAudioPacketPool, nullptr);
        ASSERT_NE(mPlayer.mVideoPacketPool, nullptr);
        // Nothing else may consume the packet queues: the other workers go.
        delete mPlayer.mAudioDecoder;
        mPlayer.mAudioDecoder = nullptr;
        delete mPlayer.mVideoDecoder;
        mPlayer.mVideoDecoder = nullptr;
        delete mPlayer.mAudioRenderer;
        mPlayer.mAudioRenderer = nullptr;
        delete mPlayer.mVideoRenderer;
        mPlayer.mVideoRenderer = nullptr;
        mAudio.reset(new Consumer(mPlayer.mAudioPacketQueue, mPlayer.mAudioPacketPool));
        mVideo.reset(new Consumer(mPlayer.mVideoPacketQueue, mPlayer.mVideoPacketPool));
        mListener->clear();
    }

    // Waits until pred holds, looking every 10 ms.
    template <typename Pred>
    bool eventually(Pred pred, milliseconds timeout)
    {
        Clock::time_point end = Clock::now() + timeout;
        while (!pred()) {
            if (Clock::now() > end)
                return false;
            usleep(10000);
        }
        return true;
    }

    // The packet reading has settled: nothing new for a while.
    void expectNoReadsFor(milliseconds period)
    {
        int audio = mPlayer.mAudioPacketQueue->mCount + static_cast<int>(mAudio->count());
        int video = mPlayer.mVideoPacketQueue->mCount + static_cast<int>(mVideo->count());
        std::this_thread::sleep_for(period);
        EXPECT_EQ(mPlayer.mAudioPacketQueue->mCount + static_cast<int>(mAudio->count()), audio);
        EXPECT_EQ(mPlayer.mVideoPacketQueue->mCount + static_cast<int>(mVideo->count()), video);
    }

    double videoMs(int64_t ts) const
    {
        AVRational tb = mPlayer.mTimeBases[mPlayer.mVideoStreamIndex];
        return ts * 1000.0 * tb.num / tb.den;
    }

    std::vector<qvtest::Event> eventsOf(int msg) const
    {
        std::vector<qvtest::Event> out;
        for (const qvtest::Event& e : mListener->events())
            if (e.msg == msg)
                out.push_back(e);
        return out;
    }

    QvPlayer mPlayer;
    qvtest::RecordingListener* mListener = nullptr;
    qvtest::HttpServer mServer;
    std::unique_ptr<Consumer> mAudio;
    std::unique_ptr<Consumer> mVideo;
};

// --- routing ---

struct RoutingCase {
    const char* name;
    const char* fixture;      // generated fixture, or
    const char* sharedMedia;  // a real-world sample
    bool overHttp;
    bool dropsAStream;
};

class QvParserRoutingTest : public QvParserTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(QvParserRoutingTest, SelectedStreamsReachTheirQueuesInFileOrder)
{
    const RoutingCase& c = GetParam();
    std::string path;
    if (c.sharedMedia) {
        path = qvtest::sharedMedia(c.sharedMedia);
        if (path.empty())
            GTEST_SKIP() << "no shared media";
    } else {
        path = qvtest::fixture(c.fixture);
        ASSERT_FALSE(path.empty());
    }
    std::string url = c.overHttp ? mServer.url(path) : path;
    std::vector<PacketInfo> all = readAllPackets(path);
    ASSERT_FALSE(all.empty());

    prepare(url);
    mPlayer.start();
    ASSERT_TRUE(mListener->waitFor(EVENT_PLAYBACK_COMPLETE, milliseconds(20000)));
    ASSERT_TRUE(eventually([&] { return mPlayer.mState == STATE_COMPLETED; }, milliseconds(3000)));

    std::vector<PacketInfo> audio;
    std::vector<PacketInfo> video;
    int others = 0;
    for (const PacketInfo& p : all) {
        if (p.stream == mPlayer.mAudioStreamIndex)
            audio.push_back(p);
        else if (p.stream == mPlayer.mVideoStreamIndex)
            video.push_back(p);
        else
            others++;
    }
    EXPECT_EQ(mAudio->packets(), audio);
    EXPECT_EQ(mVideo->packets(), video);
    if (c.dropsAStream) {
        EXPECT_GT(others, 0) << "the input should carry a stream that is dropped";
    }
    // Everything went back: the dropped packets were freed (LSan checks), the
    // pools are full again.
    EXPECT_EQ(mPlayer.mAudioPacketPool->mCount, 4);
    EXPECT_EQ(mPlayer.mVideoPacketPool->mCount, 1000);
    EXPECT_EQ(mListener->count(EVENT_PLAYBACK_COMPLETE), 1);
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_START), 0);
    // The buffered position reached the last video packet.
    int bufferedMs = 0;
    mPlayer.getBufferredPosition(&bufferedMs);
    int64_t lastVideo = 0;
    for (const PacketInfo& p : video)
        lastVideo = std::max(lastVideo, p.pts);
    EXPECT_EQ(bufferedMs, static_cast<int>(videoMs(lastVideo)));
}

const RoutingCase kRoutingCases[] = {
    {"SecondAudioTrackMkv", "demux_3streams.mkv", nullptr, false, true},
    {"Mp4OverHttp", "demux_10s.mp4", nullptr, true, false},
    {"TsOverHttp", "demux_10s.ts", nullptr, true, false},
    {"SharedSubtitleMkv", nullptr, "mkv_h264_ac3_srt.mkv", false, true},
    {"SharedMp4", nullptr, "mp4_h264_aac.mp4", false, false},
    {"SharedAvi", nullptr, "avi_mpeg4_mp3.avi", false, false},
    {"SharedWebmOverHttp", nullptr, "webm_vp9_vorbis6ch.webm", true, false},
};

INSTANTIATE_TEST_SUITE_P(Inputs, QvParserRoutingTest, ::testing::ValuesIn(kRoutingCases),
                         [](const ::testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.name); });

// --- back-pressure ---

TEST_F(QvParserTest, PoolsBoundThePacketsInFlight)
{
    std::string path = qvtest::fixture("demux_1200frames.mp4");
    ASSERT_FALSE(path.empty());
    prepare(path);

    // Audio not consumed: the thread stops at four audio packets.
    mAudio->setOpen(false);
    mPlayer.start();
    ASSERT_TRUE(eventually([&] { return mPlayer.mAudioPacketQueue->mCount == 4; }, milliseconds(5000)));
    expectNoReadsFor(milliseconds(600));
    EXPECT_EQ(mPlayer.mAudioPacketPool->mCount, 0);
    EXPECT_EQ(mPlayer.mAudioPacketQueue->mCount, 4);

    // Video kept: it stops at a thousand video packets.
    mVideo->setKeeping(true);
    mAudio->setOpen(true);
    ASSERT_TRUE(eventually([&] { return mVideo->keptCount() == 1000; }, milliseconds(10000)));
    expectNoReadsFor(milliseconds(600));
    EXPECT_EQ(mVideo->keptCount(), 1000u);
    EXPECT_EQ(mPlayer.mVideoPacketPool->mCount, 0);
    EXPECT_EQ(mListener->count(EVENT_PLAYBACK_COMPLETE), 0);

    mVideo->setKeeping(false);
    mVideo->releaseKept();
    ASSERT_TRUE(mListener->waitFor(EVENT_PLAYBACK_COMPLETE, milliseconds(10000)));
    EXPECT_EQ(mVideo->count(), 1200u);
    // Waits for nodes are not reads: no buffering episode.
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_START), 0);
}

// --- buffering percentage ---

TEST_F(QvParserTest, BufferingPercentOnlyOnChangeAtMostFiveTimesASecond)
{
    std::string path = qvtest::fixture("demux_10s.mp4");
    ASSERT_FALSE(path.empty());
    qvtest::HttpBehaviour slow;
    slow.rateBytesPerSec = 120000;  // about 2.5 s for the file
    prepare(mServer.url(path, slow));
    mPlayer.start();
    ASSERT_TRUE(mListener->waitFor(EVENT_PLAYBACK_COMPLETE, milliseconds(20000)));

    std::vector<qvtest::Event> reports = eventsOf(EVENT_BUFFERING_PERCENT);
    ASSERT_GE(reports.size(), 4u);
    EXPECT_NE(reports.front().ext1, 0);
    for (size_t i = 1; i < reports.size(); i++) {
        EXPECT_NE(reports[i].ext1, reports[i - 1].ext1) << "report " << i;
        EXPECT_GE(secondsBetween(reports[i - 1].when, reports[i].when), 0.18) << "report " << i;
    }
    for (const qvtest::Event& e : reports) {
        EXPECT_GT(e.ext1, 0);
        EXPECT_LE(e.ext1, 100);
        EXPECT_EQ(e.ext2, 0);
    }
    EXPECT_GE(reports.back().ext1, 80);
}

// --- seeking ---

TEST_F(QvParserTest, SeekWhilePausedIsCarriedOutWithoutReadingAndCountsAsBlocking)
{
    std::string path = qvtest::fixture("demux_1200frames.mp4");
    ASSERT_FALSE(path.empty());
    prepare(path);

    // Fill the video queue so that the seek has something to flush.
    mVideo->setOpen(false);
    mPlayer.start();
    ASSERT_TRUE(eventually([&] { return mPlayer.mVideoPacketQueue->mCount == 1000; }, milliseconds(10000)));
    mPlayer.pause();
    // One node back lets the blocked thread reach its pause.
    node* n = mPlayer.mVideoPacketQueue->get(false);
    ASSERT_NE(n, nullptr);
    mPlayer.mVideoPacketPool->put(n);
    std::this_thread::sleep_for(milliseconds(500));

    int bufferedMs = 0;
    mPlayer.getBufferredPosition(&bufferedMs);
    EXPECT_GT(bufferedMs, 9000);

    Clock::time_point seekAt = Clock::now();
    mPlayer.seekTo(3000);
    ASSERT_TRUE(mListener->waitFor(EVENT_SEEK_COMPLETE, milliseconds(2000)));
    EXPECT_FALSE(mPlayer.mSeeking);
    // The read-ahead starts again from the target.
    mPlayer.getBufferredPosition(&bufferedMs);
    EXPECT_EQ(bufferedMs, 3000);
    EXPECT_EQ(mPlayer.mVideoPacketQueue->mCount, 0);
    EXPECT_EQ(mPlayer.mVideoPacketPool->mCount, 1000);
    EXPECT_EQ(mPlayer.mAudioPacketQueue->mCount, 0);
    EXPECT_EQ(mListener->count(EVENT_SEEK_FAILED), 0);

    // Paused after the seek: nothing is read, and the input counts as
    // blocking until the first read after the resume.
    mVideo->setOpen(true);
    expectNoReadsFor(milliseconds(2500));
    EXPECT_EQ(mVideo->count(), 0u);
    ASSERT_EQ(mListener->count(EVENT_BUFFERING_START), 1);
    EXPECT_LT(secondsBetween(seekAt, eventsOf(EVENT_BUFFERING_START)[0].when), 1.8);
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_END), 0);

    Clock::time_point resumeAt = Clock::now();
    mPlayer.start();
    ASSERT_TRUE(mListener->waitFor(EVENT_BUFFERING_END, milliseconds(3000)));
    double endDelay = secondsBetween(resumeAt, eventsOf(EVENT_BUFFERING_END)[0].when);
    EXPECT_GT(endDelay, 0.8);
    EXPECT_LT(endDelay, 2.0);

    // Reading went on from the key frame at or before the target.
    ASSERT_TRUE(eventually([&] { return mVideo->count() > 0; }, milliseconds(2000)));
    double firstMs = videoMs(mVideo->packets().front().pts);
    EXPECT_LE(firstMs, 3000.0);
    EXPECT_GE(firstMs, 2000.0);
}

TEST_F(QvParserTest, RequestsArrivingDuringOneSeekAreMergedIntoIt)
{
    std::string path = qvtest::fixture("demux_10s.ts");
    ASSERT_FALSE(path.empty());
    qvtest::HttpBehaviour slowSeeks;
    slowSeeks.rangedDelayMs = 500;
    std::string url = mServer.url(path, slowSeeks);
    prepare(url);
    mPlayer.start();
    mPlayer.pause();
    std::this_thread::sleep_for(milliseconds(600));

    // The first request starts a seek, whose reads the server holds back;
    // the second comes while it runs.
    size_t before = mServer.requests().size();
    clearSeekTargets();
    mPlayer.seekTo(3000);
    ASSERT_TRUE(mServer.waitForRequests(before + 1, milliseconds(3000)));
    mPlayer.seekTo(7000);
    ASSERT_TRUE(mListener->waitFor(EVENT_SEEK_COMPLETE, milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(mListener->count(EVENT_SEEK_COMPLETE), 1);
    EXPECT_EQ(mListener->count(EVENT_SEEK_FAILED), 0);
    EXPECT_FALSE(mPlayer.mSeeking);
    // Two demuxer seeks, the second to the request that came during the
    // first, in the video stream's time base.
    AVRational tb = mPlayer.mTimeBases[mPlayer.mVideoStreamIndex];
    EXPECT_EQ(seekTargets(), (std::vector<int64_t>{3000LL * tb.den / (tb.num * 1000LL),
                                                   7000LL * tb.den / (tb.num * 1000LL)}));

    // The later target won.
    mPlayer.start();
    ASSERT_TRUE(eventually([&] { return mVideo->count() > 0; }, milliseconds(5000)));
    double firstMs = videoMs(mVideo->packets().front().pts);
    EXPECT_LE(firstMs, 7000.0);
    EXPECT_GE(firstMs, 6000.0);
}

TEST_F(QvParserTest, RefusedSeekIsReportedThenCompleted)
{
    std::string path = qvtest::fixture("demux_10s.ts");
    ASSERT_FALSE(path.empty());
    std::string url = mServer.url(path);
    prepare(url);
    mPlayer.start();
    mPlayer.pause();
    std::this_thread::sleep_for(milliseconds(600));

    mServer.refuseRanged(mServer.routeOf(url), true);
    mPlayer.seekTo(6000);
    ASSERT_TRUE(mListener->waitFor(EVENT_SEEK_COMPLETE, milliseconds(5000)));
    std::vector<int> codes;
    for (int code : mListener->codes())
        if (code == EVENT_SEEK_FAILED || code == EVENT_SEEK_COMPLETE)
            codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<int>{EVENT_SEEK_FAILED, EVENT_SEEK_COMPLETE}));
    EXPECT_FALSE(mPlayer.mSeeking);
}

// --- end of input ---

TEST_F(QvParserTest, EndOfInputWaitsForBothPacketQueuesToDrain)
{
    std::string path = qvtest::fixture("demux_3streams.mkv");
    ASSERT_FALSE(path.empty());
    prepare(path);
    mVideo->setOpen(false);
    mPlayer.start();
    // Everything is read (fewer video packets than the pool holds), but the
    // video queue is not drained.
    ASSERT_TRUE(eventually([&] { return mAudio->count() > 0 && mPlayer.mAudioPacketQueue->mCount == 0; },
                           milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(mListener->count(EVENT_PLAYBACK_COMPLETE), 0);
    EXPECT_EQ(mPlayer.mState, STATE_STARTED);

    mVideo->setOpen(true);
    ASSERT_TRUE(mListener->waitFor(EVENT_PLAYBACK_COMPLETE, milliseconds(3000)));
    EXPECT_GE(eventsOf(EVENT_PLAYBACK_COMPLETE)[0].when, mVideo->lastTaken());
    EXPECT_TRUE(eventually([&] { return mPlayer.mState == STATE_COMPLETED; }, milliseconds(3000)));
}

TEST_F(QvParserTest, ADroppedConnectionEndsPlayback)
{
    std::string path = qvtest::fixture("demux_10s.mp4");
    ASSERT_FALSE(path.empty());
    qvtest::HttpBehaviour cut;
    cut.rateBytesPerSec = 400000;
    cut.dropAtByte = 200000;
    prepare(mServer.url(path, cut));
    mPlayer.start();
    ASSERT_TRUE(mListener->waitFor(EVENT_PLAYBACK_COMPLETE, milliseconds(15000)));
    EXPECT_TRUE(eventually([&] { return mPlayer.mState == STATE_COMPLETED; }, milliseconds(3000)));
    EXPECT_GT(mVideo->count(), 0u);
}

// --- stall detector on the network ---

TEST_F(QvParserTest, AReadHangingFiveSecondsIsOneBufferingEpisode)
{
    std::string path = qvtest::fixture("demux_10s.mp4");
    ASSERT_FALSE(path.empty());
    qvtest::HttpBehaviour stall;
    stall.rateBytesPerSec = 300000;
    stall.stallAtByte = 200000;
    stall.stallMs = 5000;
    std::string url = mServer.url(path, stall);
    prepare(url);
    mPlayer.start();
    // The end of the episode can come after EVENT_PLAYBACK_COMPLETE, while
    // the detector is destroyed.
    ASSERT_TRUE(mListener->waitFor(EVENT_BUFFERING_END, milliseconds(20000)));
    ASSERT_TRUE(mListener->waitFor(EVENT_PLAYBACK_COMPLETE, milliseconds(5000)));
    ASSERT_TRUE(eventually([&] { return mPlayer.mState == STATE_COMPLETED; }, milliseconds(3000)));

    Clock::time_point stallAt;
    ASSERT_TRUE(mServer.stallStarted(mServer.routeOf(url), &stallAt));
    Clock::time_point stallEnd = stallAt + milliseconds(5000);
    std::vector<qvtest::Event> starts = eventsOf(EVENT_BUFFERING_START);
    std::vector<qvtest::Event> ends = eventsOf(EVENT_BUFFERING_END);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    // The hanging read began at the stall at the latest (earlier when the
    // demuxer's buffer ran dry before it).
    EXPECT_LT(secondsBetween(stallAt, starts[0].when), 1.6);
    EXPECT_GT(secondsBetween(stallAt, starts[0].when), 0.0);
    EXPECT_GT(secondsBetween(stallEnd, ends[0].when), 0.8);
    // A second after the read returns; the read that met the stall may go
    // on a while at the throttled rate before it does.
    EXPECT_LT(secondsBetween(stallEnd, ends[0].when), 2.5);
    printf("stall of 5 s: start %.3f s after it began, end %.3f s after it ended\n",
           secondsBetween(stallAt, starts[0].when), secondsBetween(stallEnd, ends[0].when));
}

// --- stop and reset ---

enum class Hang { WaitingForNode, HangingRead };

class QvParserStopTest : public QvParserTest, public ::testing::WithParamInterface<Hang> {
protected:
    // Brings the demux thread into the hang; returns false on failure.
    void hang()
    {
        std::string path = qvtest::fixture(GetParam() == Hang::HangingRead ? "demux_10s.mp4"
                                                                           : "demux_1200frames.mp4");
        ASSERT_FALSE(path.empty());
        if (GetParam() == Hang::HangingRead) {
            qvtest::HttpBehaviour stall;
            stall.stallAtByte = 150000;
            stall.stallMs = 60000;
            std::string url = mServer.url(path, stall);
            prepare(url);
            mPlayer.start();
            Clock::time_point at;
            ASSERT_TRUE(eventually([&] { return mServer.stallStarted(mServer.routeOf(url), &at); },
                                   milliseconds(5000)));
            // Let the demuxer drain its buffer into the stall.
            std::this_thread::sleep_for(milliseconds(500));
        } else {
            prepare(path);
            mVideo->setOpen(false);
            mPlayer.start();
            ASSERT_TRUE(eventually([&] { return mPlayer.mVideoPacketQueue->mCount == 1000; }, milliseconds(10000)));
        }
    }
};

TEST_P(QvParserStopTest, StopReturnsPromptlyWithPlaybackComplete)
{
    ASSERT_NO_FATAL_FAILURE(hang());
    Clock::time_point before = Clock::now();
    mPlayer.stop();
    double seconds = secondsBetween(before, Clock::now());
    printf("stop took %.3f s\n", seconds);
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(mListener->count(EVENT_PLAYBACK_COMPLETE), 1);
    EXPECT_EQ(mPlayer.mState, STATE_STOPPED);
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_START), mListener->count(EVENT_BUFFERING_END));
}

TEST_P(QvParserStopTest, ResetReturnsPromptlyWithoutPlaybackComplete)
{
    ASSERT_NO_FATAL_FAILURE(hang());
    mAudio.reset();
    mVideo.reset();
    Clock::time_point before = Clock::now();
    mPlayer.reset();
    double seconds = secondsBetween(before, Clock::now());
    printf("reset took %.3f s\n", seconds);
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(mListener->count(EVENT_PLAYBACK_COMPLETE), 0);
    EXPECT_EQ(mPlayer.mState, STATE_IDLE);
    EXPECT_EQ(mPlayer.mParser, nullptr);
    EXPECT_EQ(mListener->count(EVENT_BUFFERING_START), mListener->count(EVENT_BUFFERING_END));
}

INSTANTIATE_TEST_SUITE_P(Hangs, QvParserStopTest, ::testing::Values(Hang::WaitingForNode, Hang::HangingRead),
                         [](const ::testing::TestParamInfo<Hang>& info) {
                             return std::string(info.param == Hang::HangingRead ? "HangingRead" : "WaitingForNode");
                         });

TEST_F(QvParserTest, StopOfAParserNeverStartedReturnsAtOnce)
{
    std::string path = qvtest::fixture("demux_3streams.mkv");
    ASSERT_FALSE(path.empty());
    prepare(path);
    mPlayer.mParser->stop();
    EXPECT_EQ(mPlayer.mAudioPacketPool->mAbort, false);
    EXPECT_EQ(mPlayer.mVideoPacketPool->mAbort, false);
    EXPECT_TRUE(mListener->events().empty());
}

}  // namespace
