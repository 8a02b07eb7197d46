// QvDecoderVideo: the pacing against the clock, the pictures it hands the
// renderer, and its thread's waits, on the real decoder thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DecoderRig.h"
#include "Fixtures.h"
#include "QvDecoder.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "TestPaths.h"
#include "Wait.h"

using qvtest::DecoderRig;
using qvtest::TimedPacket;
using qvtest::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// A clock position no picture of the fixtures is early against: pictures
// then go out unpaced, as fast as they decode.
const int64_t kFarAheadMs = 1000000000;

// A player with one video stream of the time base given and the timing
// values of the pacing examples.
struct PacingPlayer {
    // At 25 frames per second the period is 40000 us. Rendering and scaling take 5000 + 3000 us of
    // it, which leaves the plain wait of 32000 us used in the expectations below.
    explicit PacingPlayer(AVRational timeBase)
    {
        player.mTimeBases = new AVRational[1]{timeBase};
        player.mVideoStreamIndex = 0;
        player.mFrameRate = 25.0f;
        player.mRenderTime = 5000;
        player.mScaleTime = 3000;
    }
    ~PacingPlayer() { player.reset(); }
    QvPlayer player;
};

struct PacingCase {
    // Clock position minus picture time: positive when the picture is behind the clock, negative
    // when it is ahead.
    int lateMs;
    QVPLAYER_SKIP_FRAME level;
    int waitUs;  // 0: no sleep
};

TEST(QvDecoderVideoPacing, SleepAndLevelByLateness)
{
    // The waits are fractions of the plain 32000 us: three quarters at 200 ms late, half from 300
    // to 400, none from 450. Early pictures wait longer, five quarters at 200 ms and one and a
    // half times from 300. Skip levels begin only in the rows from 700 ms, after the sleep has
    // already gone.
    const PacingCase cases[] = {
        {0, QVPLAYER_SKIP_FRAME_NONE, 32000},     {150, QVPLAYER_SKIP_FRAME_NONE, 32000},
        {-150, QVPLAYER_SKIP_FRAME_NONE, 32000},  {200, QVPLAYER_SKIP_FRAME_NONE, 24000},
        {300, QVPLAYER_SKIP_FRAME_NONE, 16000},   {350, QVPLAYER_SKIP_FRAME_NONE, 16000},
        {400, QVPLAYER_SKIP_FRAME_NONE, 16000},   {450, QVPLAYER_SKIP_FRAME_NONE, 0},
        {600, QVPLAYER_SKIP_FRAME_NONE, 0},       {700, QVPLAYER_SKIP_FRAME_LEVEL1, 0},
        {800, QVPLAYER_SKIP_FRAME_LEVEL1, 0},     {900, QVPLAYER_SKIP_FRAME_LEVEL2, 0},
        {1100, QVPLAYER_SKIP_FRAME_LEVEL3, 0},    {1200, QVPLAYER_SKIP_FRAME_LEVEL3, 0},
        {1500, QVPLAYER_SKIP_FRAME_LEVEL4, 0},    {1600, QVPLAYER_SKIP_FRAME_LEVEL5, 0},
        {-200, QVPLAYER_SKIP_FRAME_NONE, 40000},  {-300, QVPLAYER_SKIP_FRAME_NONE, 48000},
        {-1000, QVPLAYER_SKIP_FRAME_NONE, 48000},
    };
    PacingPlayer pacing({1, 1000});
    QvDecoderVideo decoder(&pacing.player);
    pacing.player.mCurrentPosition = 10000;
    for (const PacingCase& c : cases) {
        // Through pts alone, and through the second timestamp, preferred.
        TimedPacket byPts(10000 - c.lateMs, AV_NOPTS_VALUE);
        // Read by mistake, this pts would make the picture over 113 seconds early and give the
        // longest wait, so the on-time and late rows would fail.
        TimedPacket byDts(123456, 10000 - c.lateMs);
        for (TimedPacket* packet : {&byPts, &byDts}) {
            SCOPED_TRACE(testing::Message() << "late by " << c.lateMs << " ms, "
                                            << (packet == &byPts ? "pts" : "dts"));
            // Both outputs start with values that the on-time rows would reject, so a call that
            // returned true without writing them would show.
            QVPLAYER_SKIP_FRAME level = QVPLAYER_SKIP_FRAME_LEVEL5;
            int waitUs = -1;
            ASSERT_TRUE(decoder.pacing(&packet->n, &level, &waitUs));
            EXPECT_EQ(c.level, level);
            // A negative wait means no sleep just as 0 does, so both are compared as 0.
            EXPECT_EQ(c.waitUs, std::max(waitUs, 0));
        }
    }
}

TEST(QvDecoderVideoPacing, TimeBaseOfTheVideoStream)
{
    PacingPlayer pacing({1, 90000});
    QvDecoderVideo decoder(&pacing.player);
    pacing.player.mCurrentPosition = 1000;
    // 90000 ticks of 1/90000 s are 1000 ms, exactly the clock position, so the lateness is 0.
    TimedPacket packet(90000, AV_NOPTS_VALUE);
    QVPLAYER_SKIP_FRAME level;
    int waitUs;
    ASSERT_TRUE(decoder.pacing(&packet.n, &level, &waitUs));
    EXPECT_EQ(QVPLAYER_SKIP_FRAME_NONE, level);
    EXPECT_EQ(32000, waitUs) << "on time: the plain wait";
}

TEST(QvDecoderVideoPacing, WorkLongerThanTheFramePeriodNeverSleeps)
{
    PacingPlayer pacing({1, 1000});
    // The work now takes 45000 us of a 40000 us period, so the plain wait is -5000 us, and scaling
    // it by lateness cannot make it positive.
    pacing.player.mRenderTime = 30000;
    pacing.player.mScaleTime = 15000;
    pacing.player.mCurrentPosition = 10000;
    QvDecoderVideo decoder(&pacing.player);
    for (int late : {-1000, -300, -200, 0, 200, 300, 400}) {
        SCOPED_TRACE(late);
        TimedPacket packet(10000 - late, AV_NOPTS_VALUE);
        QVPLAYER_SKIP_FRAME level;
        int waitUs;
        ASSERT_TRUE(decoder.pacing(&packet.n, &level, &waitUs));
        EXPECT_LE(waitUs, 0);
        auto start = Clock::now();
        // The time limit matters for negative waits: passed to a sleep that takes an unsigned
        // count, one would turn into a very long sleep.
        decoder.synchronize(&packet.n);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(30));
    }
}

TEST(QvDecoderVideoPacing, NoPtsNoPacing)
{
    PacingPlayer pacing({1, 1000});
    pacing.player.mCurrentPosition = 10000;
    QvDecoderVideo decoder(&pacing.player);
    TimedPacket packet(AV_NOPTS_VALUE, 5000);
    QVPLAYER_SKIP_FRAME level;
    int waitUs;
    // The valid second timestamp does not help without a pts. On false the outputs may be unset,
    // so they are not read here.
    EXPECT_FALSE(decoder.pacing(&packet.n, &level, &waitUs));
    auto start = Clock::now();
    decoder.synchronize(&packet.n);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(QvDecoderVideoPacing, SynchronizeSleepsTheWait)
{
    PacingPlayer pacing({1, 1000});
    pacing.player.mCurrentPosition = 10000;
    QvDecoderVideo decoder(&pacing.player);
    TimedPacket early(10300, AV_NOPTS_VALUE);
    auto start = Clock::now();
    decoder.synchronize(&early.n);
    // 300 ms early gives one and a half times 32000 us. Only the lower bound is exact, since a
    // sleep may overrun.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(48000));
    TimedPacket late(9550, AV_NOPTS_VALUE);
    start = Clock::now();
    decoder.synchronize(&late.n);
    // 450 ms late means no sleep; the limit lies below the 32 ms that an on-time picture would
    // wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(30));
}

// --- pictures ---

std::vector<uint8_t> readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector rather than an error, so callers check
    // for that before comparing.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The length comes from a alone, so b must point at no fewer bytes than a holds. An empty a gives
// 0.
int maxDifference(const std::vector<uint8_t>& a, const uint8_t* b)
{
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

double meanLuma(const std::vector<uint8_t>& picture, int width, int height)
{
    double sum = 0.0;
    // The luma plane comes first and has no row padding, so the first width * height bytes are all
    // of it.
    for (int i = 0; i < width * height; i++)
        sum += picture[i];
    return sum / (width * height);
}

// Runs the video decoder over a whole file with the clock far ahead.
void decodeAll(DecoderRig& rig, int holdMs = 0)
{
    // The clock is set before the thread starts so that even the first packet is judged against
    // it. The collector must be running too, or two pictures would fill the pool and the decoder
    // would wait.
    rig.player().mCurrentPosition = kFarAheadMs;
    rig.collectPictures(holdMs);
    rig.startDecoders(DecoderRig::VIDEO);
    rig.feed(DecoderRig::VIDEO);
    // A failed assertion here leaves only this helper; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(rig.waitIdle());
}

// A source file dec_<name>.avi and ffmpeg's conversion of it,
// dec_<name>_ref.yuv.
struct ConversionCase {
    const char* name;
    int width;
    int height;
};

class QvDecoderVideoConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(QvDecoderVideoConversion, SourceFormatBecomesTheYUV420PReference)
{
    const ConversionCase& c = GetParam();
    std::string name = c.name;
    DecoderRig rig(qvtest::fixture("dec_" + name + ".avi"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    // Packed: no row padding, chroma rows of half the width rounded up.
    ASSERT_EQ(c.width * c.height + 2 * ((c.width + 1) / 2) * ((c.height + 1) / 2), p.mPictureSize);
    decodeAll(rig);
    std::vector<uint8_t> reference = readFile(qvtest::fixture("dec_" + name + "_ref.yuv"));
    ASSERT_FALSE(reference.empty());
    std::vector<std::vector<uint8_t>> pictures = rig.pictures();
    // The reference holds the pictures back to back: at 64x48 each takes 3072 + 2 * 768 = 4608
    // bytes, so its size divided by that is the picture count.
    ASSERT_EQ(reference.size() / p.mPictureSize, pictures.size());
    for (size_t i = 0; i < pictures.size(); i++) {
        SCOPED_TRACE(testing::Message() << "picture " << i);
        ASSERT_EQ((size_t) p.mPictureSize, pictures[i].size());
        // Up to 2 steps per byte are accepted, so the conversions may round differently.
        EXPECT_LE(maxDifference(pictures[i], &reference[i * p.mPictureSize]), 2);
    }
}

// The sized cases have packed rows whose width is no multiple of 16 bytes.
INSTANTIATE_TEST_SUITE_P(Formats, QvDecoderVideoConversion,
                         testing::Values(ConversionCase{"yuv422p", 64, 48}, ConversionCase{"nv12", 64, 48},
                                         ConversionCase{"rgb24", 64, 48}, ConversionCase{"nv12_854x480", 854, 480},
                                         ConversionCase{"nv12_426x240", 426, 240},
                                         ConversionCase{"nv21_854x480", 854, 480},
                                         ConversionCase{"yuv410p_854x480", 854, 480},
                                         ConversionCase{"yuv420p_321x241", 321, 241}),
                         [](const testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// Frame n of the fixture has luma 8n; B-frames make the packets arrive out
// of presentation order.
TEST(QvDecoderVideoPictures, ArriveInPresentationOrder)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    decodeAll(rig);
    std::vector<int64_t> pts = rig.fedPts(true);
    ASSERT_FALSE(std::is_sorted(pts.begin(), pts.end())) << "the fixture must reorder";

    std::vector<std::vector<uint8_t>> pictures = rig.pictures();
    // The codec keeps its last few pictures: nothing asks it to drain.
    ASSERT_GE(pictures.size(), 26u);
    ASSERT_LE(pictures.size(), 30u);
    // Position in the output gives the expected luma, for example 24 for picture 3. A swapped
    // neighbour would be off by 8, well outside the tolerance of 1.5.
    for (size_t i = 0; i < pictures.size(); i++)
        EXPECT_NEAR(8.0 * i, meanLuma(pictures[i], 64, 48), 1.5) << "picture " << i;
}

// Each of the two picture nodes has a buffer of its own: a picture the
// renderer still holds is never written by the next conversion.
TEST(QvDecoderVideoPictures, HeldPictureIsNotOverwritten)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    // Holding each picture for 20 ms gives the decoder time to convert the next one meanwhile,
    // which is when a shared buffer would be overwritten.
    decodeAll(rig, 20 /* holdMs */);
    EXPECT_GE(rig.pictures().size(), 26u);
    EXPECT_EQ(0, rig.overwritten());
    std::vector<void*> buffers = rig.pictureBuffers();
    std::set<void*> distinct(buffers.begin(), buffers.end());
    EXPECT_EQ(2u, distinct.size());
    // One of the two buffers is the player's own mPictureBuffer; the other belongs to the second
    // node.
    EXPECT_TRUE(distinct.count(rig.player().mPictureBuffer));
}

// The scaler is made for the first picture size; pictures of another size
// are not converted (they would be read past their end).
TEST(QvDecoderVideoPictures, PicturesOfAnotherSizeAreLeftOut)
{
    DecoderRig rig(qvtest::fixture("dec_sizechange.ts"));
    ASSERT_TRUE(rig.prepared());
    ASSERT_EQ(96, rig.player().mVideoWidth);
    decodeAll(rig);
    EXPECT_EQ(10u, rig.pictures().size());
}

TEST(QvDecoderVideoPictures, SharedMediaGivesEveryPicture)
{
    struct Sample {
        const char* name;
        size_t frames;
    };
    const Sample samples[] = {
        {"mp4_h264_aac.mp4", 30}, {"webm_vp9_vorbis6ch.webm", 60}, {"avi_mpeg4_mp3.avi", 96}};
    if (qvtest::sharedMediaDir().empty())
        GTEST_SKIP() << "no shared media";
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        DecoderRig rig(qvtest::sharedMedia(s.name));
        ASSERT_TRUE(rig.prepared());
        decodeAll(rig);
        size_t count = rig.pictures().size();
        EXPECT_LE(count, s.frames);
        // Up to four pictures may stay in the codec at the end, so 30 frames accept 26 to 30.
        // Adding to count avoids an unsigned subtraction.
        EXPECT_GE(count + 4, s.frames);
    }
}

// Pictures on time against a clock that runs in real time go out at the
// frame rate.
TEST(QvDecoderVideoPictures, PacedAtTheFrameRateAgainstARunningClock)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    ASSERT_EQ(25.0f, p.mFrameRate);
    std::atomic<bool> ticking{true};
    auto start = Clock::now();
    // Stands in for the audio side, moving the position on every 5 ms or so. It uses p, start and
    // ticking by reference, so it has to be joined before they go out of scope.
    std::thread audioClock([&] {
        while (ticking) {
            p.mCurrentPosition = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            usleep(5000);
        }
    });
    rig.collectPictures();
    rig.startDecoders(DecoderRig::VIDEO);
    rig.feed(DecoderRig::VIDEO);
    // The result is kept and asserted only after the join: an early return would destroy a
    // joinable std::thread, which terminates the process.
    bool idle = rig.waitIdle();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ticking = false;
    audioClock.join();
    ASSERT_TRUE(idle);
    size_t pictures = rig.pictures().size();
    ASSERT_GE(pictures, 26u);
    // 40 ms per picture; generous bounds for a loaded machine.
    EXPECT_GT(seconds, 0.75 * pictures * 0.040);
    // For 30 pictures, 1.2 s at the nominal rate, the bounds are 0.9 s and 2.4 s.
    EXPECT_LT(seconds, 2.0 * pictures * 0.040);
}

TEST(QvDecoderVideoPictures, PacketWithoutPictureTakesNoNodeAndKeepsTheScaleTime)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    // A marker value: a conversion would replace it with a measured time, so finding it unchanged
    // shows that none took place.
    p.mScaleTime = 4321;
    rig.startDecoders(DecoderRig::VIDEO);
    AVPacket* packet = av_packet_alloc();
    ASSERT_EQ(0, av_new_packet(packet, 64));
    std::memset(packet->data, 0, 64);
    // A new packet carries no pts, and pacing turns such packets away, so one is set here.
    packet->pts = 0;
    ASSERT_TRUE(rig.put(packet, true));
    av_packet_free(&packet);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(4321, p.mScaleTime.load());
    // Both nodes are free and the queue is empty. No collector runs in this test, so a picture
    // would have stayed visible in the queue.
    EXPECT_EQ(2, p.mVideoFramePool->mCount.load());
    EXPECT_EQ(0, p.mVideoFrameQueue->mCount.load());
}

// --- the thread's waits ---

// stop() as the player does it: raise mStopped, then stop the decoder,
// which returns once its thread has been joined.
std::chrono::milliseconds timedStop(QvPlayer& p)
{
    auto start = Clock::now();
    p.mStopped = true;
    p.mVideoDecoder->stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(QvDecoderVideoThread, StopWhileWaitingForAPacket)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    rig.startDecoders(DecoderRig::VIDEO);
    // Gives the thread time to reach its wait on the empty packet queue; nothing is fed in this
    // test.
    usleep(50000);
    EXPECT_LT(timedStop(rig.player()).count(), 1000);
}

TEST(QvDecoderVideoThread, StopWhileWaitingForAFreePictureNode)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    p.mCurrentPosition = kFarAheadMs;
    // Nobody takes the pictures: two fill the pool, the third waits.
    rig.startDecoders(DecoderRig::VIDEO);
    rig.feed(DecoderRig::VIDEO);
    // Two pictures out with packets still queued means the decoder is held up by the full pool and
    // has not run out of input.
    ASSERT_TRUE(waitUntil([&] { return p.mVideoFrameQueue->mCount == 2 && p.mVideoPacketQueue->mCount > 0; },
                          std::chrono::seconds(10)));
    usleep(50000);
    EXPECT_EQ(2, p.mVideoFrameQueue->mCount.load());
    EXPECT_LT(timedStop(p).count(), 1000);
}

TEST(QvDecoderVideoThread, StopBeforeItEverRanLeavesTheQueuesAlone)
{
    DecoderRig rig(qvtest::fixture("dec_bframes.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    // No thread was started, so there is nothing to wake or join: stop returns at once and must
    // not raise mAbort on either queue.
    EXPECT_LT(timedStop(p).count(), 50);
    EXPECT_FALSE(p.mVideoPacketQueue->mAbort);
    EXPECT_FALSE(p.mVideoFramePool->mAbort);
}

TEST(QvDecoderVideoThread, PauseFinishesThePacketInHandThenTakesNoMore)
{
    // Each packet of this file gives its picture at once, so pictures can be counted against
    // packets; a stream with B-frames would hold some back.
    DecoderRig rig(qvtest::fixture("dec_yuv422p.avi"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    p.mCurrentPosition = kFarAheadMs;
    rig.collectPictures();
    rig.startDecoders(DecoderRig::VIDEO);
    usleep(50000);  // the thread now waits for a packet
    // Set while the thread is already inside its wait, so the first packet put is still taken and
    // decoded before the pause takes hold.
    p.mState = STATE_PAUSED;

    std::vector<AVPacket*> packets;
    AVPacket* packet = av_packet_alloc();
    while (packets.size() < 3 && av_read_frame(p.mFormatCtx, packet) == 0) {
        if (packet->stream_index == p.mVideoStreamIndex)
            packets.push_back(av_packet_clone(packet));
        // Each successful read leaves a reference in packet, which must be dropped before the next
        // read; the clones keep their own.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    ASSERT_EQ(3u, packets.size());
    for (AVPacket* pkt : packets)
        ASSERT_TRUE(rig.put(pkt, true));

    ASSERT_TRUE(waitUntil([&] { return rig.pictures().size() == 1; }, std::chrono::seconds(5)));
    // Leaves ample time for a thread that ignored the pause to take another packet, so the counts
    // below mean it really stopped.
    usleep(300000);
    EXPECT_EQ(2, p.mVideoPacketQueue->mCount.load());
    EXPECT_EQ(1u, rig.pictures().size());

    p.mState = STATE_STARTED;
    EXPECT_TRUE(waitUntil([&] { return rig.pictures().size() == 3; }, std::chrono::seconds(5)));
    // The clones are still the test's to free, which happens once all three pictures have arrived
    // or the wait has run out.
    for (AVPacket* pkt : packets)
        av_packet_free(&pkt);
}

}  // namespace
