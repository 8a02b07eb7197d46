// QvDecoderAudio: the clock updates, the PCM it hands the renderer, and its
// thread's waits, on the real decoder thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DecoderRig.h"
#include "Fixtures.h"
#include "IRendererAudio.h"
#include "QvDecoder.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "TestPaths.h"
#include "Wait.h"

using qvtest::DecoderRig;
using qvtest::TimedPacket;
using qvtest::waitUntil;

namespace {

// A player with one stream of the time base given, as preparation leaves it.
struct ClockPlayer {
    explicit ClockPlayer(AVRational timeBase)
    {
        player.mTimeBases = new AVRational[1]{timeBase};
        player.mAudioStreamIndex = 0;
    }
    ~ClockPlayer() { player.reset(); }
    QvPlayer player;
};

// Makes the decoder's next call of updateCurrentPosition one that updates.
void alignUpdateTurn(QvDecoderAudio& decoder)
{
    if (!decoder.mUpdateNext) {
        TimedPacket skipped(AV_NOPTS_VALUE, AV_NOPTS_VALUE);
        decoder.updateCurrentPosition(&skipped.n);
    }
    ASSERT_TRUE(decoder.mUpdateNext);
}

struct PositionCase {
    AVRational timeBase;
    int64_t pts;
    int64_t dts;
    int64_t expectedMs;  // -1: the position stays unchanged
};

TEST(QvDecoderAudioClock, PositionFromTimestampAndTimeBase)
{
    const PositionCase cases[] = {
        {{1, 44100}, 441000, AV_NOPTS_VALUE, 10000},
        {{1, 1000}, 2500, AV_NOPTS_VALUE, 2500},
        {{1, 90000}, 90000, AV_NOPTS_VALUE, 1000},
        // The second timestamp is preferred to pts.
        {{1, 90000}, 90000, 45000, 500},
        {{1, 48000}, 96000, 72000, 1500},
        // No pts: no update, whatever the second timestamp says.
        {{1, 90000}, AV_NOPTS_VALUE, 90000, -1},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeBase.num << "/" << c.timeBase.den << " pts " << c.pts
                                        << " dts " << c.dts);
        ClockPlayer clock(c.timeBase);
        QvDecoderAudio decoder(&clock.player);
        alignUpdateTurn(decoder);
        TimedPacket packet(c.pts, c.dts);
        decoder.updateCurrentPosition(&packet.n);
        EXPECT_FALSE(decoder.mUpdateNext) << "every call inverts the flag";
        EXPECT_EQ(c.expectedMs, clock.player.mCurrentPosition.load());
    }
}

TEST(QvDecoderAudioClock, EverySecondPacketOfEachPlayerCounts)
{
    ClockPlayer a({1, 1000});
    ClockPlayer b({1, 1000});
    QvDecoderAudio decoderA(&a.player);
    QvDecoderAudio decoderB(&b.player);
    EXPECT_TRUE(decoderA.mUpdateNext) << "a new decoder's first packet updates";

    TimedPacket p1(1000, AV_NOPTS_VALUE), p2(2000, AV_NOPTS_VALUE), p3(3000, AV_NOPTS_VALUE);
    decoderA.updateCurrentPosition(&p1.n);
    EXPECT_EQ(1000, a.player.mCurrentPosition.load());
    decoderA.updateCurrentPosition(&p2.n);
    EXPECT_EQ(1000, a.player.mCurrentPosition.load()) << "second packet skipped";

    // The other player's turns are its own: its first packet updates.
    TimedPacket q1(4000, AV_NOPTS_VALUE), q2(5000, AV_NOPTS_VALUE);
    decoderB.updateCurrentPosition(&q1.n);
    EXPECT_EQ(4000, b.player.mCurrentPosition.load());
    decoderA.updateCurrentPosition(&p3.n);
    EXPECT_EQ(3000, a.player.mCurrentPosition.load());
    decoderB.updateCurrentPosition(&q2.n);
    EXPECT_EQ(4000, b.player.mCurrentPosition.load());
}

TEST(QvDecoderAudioClock, NoUpdateWhileSeekingButTheTurnsGoOn)
{
    ClockPlayer clock({1, 1000});
    QvDecoderAudio decoder(&clock.player);
    alignUpdateTurn(decoder);
    clock.player.mSeeking = true;
    TimedPacket packet(7000, AV_NOPTS_VALUE);
    decoder.updateCurrentPosition(&packet.n);
    EXPECT_EQ(-1, clock.player.mCurrentPosition.load());
    EXPECT_FALSE(decoder.mUpdateNext);
    clock.player.mSeeking = false;
    decoder.updateCurrentPosition(&packet.n);
    EXPECT_EQ(-1, clock.player.mCurrentPosition.load()) << "a skipped turn";
    decoder.updateCurrentPosition(&packet.n);
    EXPECT_EQ(7000, clock.player.mCurrentPosition.load());
}

// Two players' decoder threads at once: each clock advances on its own
// turns, to the last packet whose turn it was, whatever the other does.
TEST(QvDecoderAudioClock, ConcurrentPlayersEachKeepTheirOwnClock)
{
    ClockPlayer a({1, 1000});
    ClockPlayer b({1, 1000});
    QvDecoderAudio decoderA(&a.player);
    QvDecoderAudio decoderB(&b.player);
    const int calls = 20000;
    // Packet i carries i + 1 ms; the turns are calls 0, 2, 4...
    auto run = [](QvDecoderAudio* decoder, int n) {
        for (int i = 0; i < n; i++) {
            TimedPacket packet(i + 1, AV_NOPTS_VALUE);
            decoder->updateCurrentPosition(&packet.n);
        }
    };
    std::thread ta(run, &decoderA, calls);
    std::thread tb(run, &decoderB, calls + 1);
    ta.join();
    tb.join();
    EXPECT_EQ(calls - 1, a.player.mCurrentPosition.load());
    EXPECT_EQ(calls + 1, b.player.mCurrentPosition.load());
}

// On the decoder thread, over a whole stream: the position ends at the last
// packet whose turn it was.
TEST(QvDecoderAudioClock, DecoderThreadAdvancesTheClockOnItsTurns)
{
    DecoderRig rig(qvtest::fixture("dec_sine_mp3.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    bool turn = true;  // a new decoder's first packet updates
    rig.collectPCM();
    rig.startDecoders(DecoderRig::AUDIO);
    rig.feed(DecoderRig::AUDIO);
    ASSERT_TRUE(rig.waitIdle());

    AVRational tb = p.mTimeBases[p.mAudioStreamIndex];
    int64_t expected = -1;
    int updates = 0;
    for (int64_t pts : rig.fedPts(false)) {
        double ms = ((double) tb.num / (double) tb.den) * 1000.0 * (double) pts;
        if (turn && ms > 0.0) {
            expected = (int64_t) ms;
            updates++;
        }
        turn = !turn;
    }
    ASSERT_GT(updates, 10);
    EXPECT_EQ(expected, p.mCurrentPosition.load());
    EXPECT_EQ(turn, p.mAudioDecoder->mUpdateNext.load());
}

// --- PCM output ---

// The first channel of interleaved PCM as it will be played, in [-1, 1].
std::vector<double> channelSamples(const std::vector<uint8_t>& pcm, bool u8, int channels, int channel)
{
    std::vector<double> out;
    int bytes = u8 ? 1 : 2;
    size_t frameBytes = bytes * channels;
    for (size_t i = 0; i + frameBytes <= pcm.size(); i += frameBytes) {
        const uint8_t* s = &pcm[i + channel * bytes];
        if (u8) {
            out.push_back((s[0] - 128) / 128.0);
        } else {
            int16_t v;
            std::memcpy(&v, s, 2);
            out.push_back(v / 32768.0);
        }
    }
    return out;
}

struct Tone {
    double frequencyHz;
    double rms;
};

// Frequency from rising zero crossings and level, over the middle of the
// signal (codec start-up and tail left out).
Tone measure(const std::vector<double>& samples, int sampleRate)
{
    size_t from = samples.size() / 5;
    size_t to = samples.size() - samples.size() / 5;
    int rising = 0;
    size_t first = 0, last = 0;
    double sum = 0.0;
    for (size_t i = from; i < to; i++) {
        sum += samples[i] * samples[i];
        if (i > from && samples[i - 1] < 0.0 && samples[i] >= 0.0) {
            if (rising == 0)
                first = i;
            last = i;
            rising++;
        }
    }
    Tone tone{0.0, 0.0};
    if (rising > 1)
        tone.frequencyHz = (rising - 1) * (double) sampleRate / (double) (last - first);
    if (to > from)
        tone.rms = std::sqrt(sum / (double) (to - from));
    return tone;
}

// RMS of the first channel of a 16-bit stereo WAV file written by ffmpeg.
double referenceRms(const std::string& path, int sampleRate)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 12; i + 8 <= file.size();) {
        uint32_t size;
        std::memcpy(&size, &file[i + 4], 4);
        if (std::memcmp(&file[i], "data", 4) == 0) {
            std::vector<uint8_t> pcm(file.begin() + i + 8, file.begin() + std::min(file.size(), i + 8 + size));
            return measure(channelSamples(pcm, false, 2, 0), sampleRate).rms;
        }
        i += 8 + size;
    }
    return 0.0;
}

struct OutputCase {
    const char* fixture;
    bool playedAsU8;     // what the renderer plays for the stream
    int playedChannels;
    int sampleRate;  // the stream's
    int playedRate;  // the track's, and so the PCM's
    const char* reference;  // ffmpeg's own decode, when the level is not the source's
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.fixture;
}

class QvDecoderAudioOutput : public testing::TestWithParam<OutputCase> {};

// The sources are 1 kHz sines at 1/8 of full scale.
const double kSineRms = 0.125 / std::sqrt(2.0);

TEST_P(QvDecoderAudioOutput, SineArrivesAtItsFrequencyAndLevelInThePlayedForm)
{
    const OutputCase& c = GetParam();
    DecoderRig rig(qvtest::fixture(c.fixture));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    // The renderer's reading of the stream: unsigned 8-bit only for that
    // sample format, 16-bit otherwise; stereo for two channels or more.
    ASSERT_EQ(c.playedAsU8, p.mSampleFormat == AV_SAMPLE_FMT_U8);
    ASSERT_EQ(c.playedChannels, p.mChannels >= 2 ? 2 : 1);
    ASSERT_EQ(c.sampleRate, p.mSampleRate);
    ASSERT_EQ(c.playedRate, rendererRate(p.mSampleRate));

    rig.collectPCM();
    rig.startDecoders(DecoderRig::AUDIO);
    rig.feed(DecoderRig::AUDIO);
    ASSERT_TRUE(rig.waitIdle());

    int frameBytes = (c.playedAsU8 ? 1 : 2) * c.playedChannels;
    std::vector<int> chunks = rig.chunkSizes();
    ASSERT_FALSE(chunks.empty());
    EXPECT_LE(chunks.size(), rig.fedPts(false).size()) << "at most one chunk per packet";
    for (int size : chunks) {
        EXPECT_LE(size, p.mAudioBufferSize);
        EXPECT_EQ(0, size % frameBytes);
    }
    std::vector<uint8_t> pcm = rig.pcm();
    double seconds = (double) (pcm.size() / frameBytes) / c.playedRate;
    EXPECT_NEAR(1.0, seconds, 0.1) << "played length of the one-second sine";

    double expectedRms = c.reference ? referenceRms(qvtest::fixture(c.reference), c.playedRate) : kSineRms;
    ASSERT_GT(expectedRms, 0.01);
    for (int ch = 0; ch < c.playedChannels; ch++) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        Tone tone = measure(channelSamples(pcm, c.playedAsU8, c.playedChannels, ch), c.playedRate);
        EXPECT_NEAR(1000.0, tone.frequencyHz, 10.0);
        EXPECT_NEAR(expectedRms, tone.rms, expectedRms * 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, QvDecoderAudioOutput,
    testing::Values(OutputCase{"dec_sine_aac.mkv", false, 1, 44100, 44100, nullptr},
                    OutputCase{"dec_sine_opus.mkv", false, 2, 48000, 48000, nullptr},
                    OutputCase{"dec_sine_mp3.mkv", false, 1, 44100, 44100, nullptr},
                    OutputCase{"dec_sine_96k.mkv", false, 1, 96000, 48000, nullptr},
                    OutputCase{"dec_sine_u8.mkv", true, 1, 22050, 22050, nullptr},
                    OutputCase{"dec_sine_ac3_51.mkv", false, 2, 48000, 48000, "dec_sine_ac3_51_stereo.wav"}),
    [](const testing::TestParamInfo<OutputCase>& info) {
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.'));
        for (char& ch : name)
            if (!isalnum((unsigned char) ch))
                ch = '_';
        return name;
    });

// Real-world files: six-channel Vorbis is mixed down to stereo, mono AAC
// stays mono; either way the whole stream arrives at its own rate.
TEST(QvDecoderAudioOutput, SharedMediaPlaysForItsDuration)
{
    struct Sample {
        const char* name;
        int playedChannels;
        double seconds;
    };
    const Sample samples[] = {{"webm_vp9_vorbis6ch.webm", 2, 1.0}, {"mp4_h264_aac.mp4", 1, 1.0}};
    if (qvtest::sharedMediaDir().empty())
        GTEST_SKIP() << "no shared media";
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        DecoderRig rig(qvtest::sharedMedia(s.name));
        ASSERT_TRUE(rig.prepared());
        QvPlayer& p = rig.player();
        ASSERT_EQ(s.playedChannels, p.mChannels >= 2 ? 2 : 1);
        rig.collectPCM();
        rig.startDecoders(DecoderRig::AUDIO);
        rig.feed(DecoderRig::AUDIO);
        ASSERT_TRUE(rig.waitIdle());
        std::vector<uint8_t> pcm = rig.pcm();
        double seconds = (double) (pcm.size() / (2 * s.playedChannels)) / p.mSampleRate;
        EXPECT_NEAR(s.seconds, seconds, 0.15);
    }
}

// The stream turns from stereo to mono: the renderer still plays what
// preparation saw, so the mono part arrives as stereo too (and is not read
// as two planes it does not have).
TEST(QvDecoderAudioOutput, FormChangeMidStreamKeepsThePlayedForm)
{
    DecoderRig rig(qvtest::fixture("dec_audiochange.ts"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    ASSERT_EQ(2, p.mChannels);
    rig.collectPCM();
    rig.startDecoders(DecoderRig::AUDIO);
    rig.feed(DecoderRig::AUDIO);
    ASSERT_TRUE(rig.waitIdle());
    std::vector<uint8_t> pcm = rig.pcm();
    // Ten frames of 1024 samples, five of each part.
    EXPECT_NEAR(10240.0, pcm.size() / 4.0, 1.0);
    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        std::vector<double> samples = channelSamples(pcm, false, 2, ch);
        std::vector<double> monoPart(samples.begin() + samples.size() / 2, samples.end());
        Tone tone = measure(monoPart, p.mSampleRate);
        EXPECT_NEAR(1000.0, tone.frequencyHz, 20.0);
        EXPECT_GT(tone.rms, kSineRms * 0.5);
    }
}

// --- packets without PCM ---

TEST(QvDecoderAudioPackets, UndecodablePacketGivesNoChunkAndGoesBack)
{
    DecoderRig rig(qvtest::fixture("dec_sine_aac.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    rig.startDecoders(DecoderRig::AUDIO);
    AVPacket* packet = av_packet_alloc();
    ASSERT_EQ(0, av_new_packet(packet, 64));
    std::memset(packet->data, 0xff, 64);
    packet->stream_index = p.mAudioStreamIndex;
    ASSERT_TRUE(rig.put(packet, false));
    av_packet_free(&packet);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(0, p.mAudioPCMQueue->mCount.load());
    EXPECT_EQ(4, p.mAudioPacketPool->mCount.load());
}

// --- the thread's waits ---

using Clock = std::chrono::steady_clock;

// stop() as the player does it: raise mStopped, then stop the decoder.
std::chrono::milliseconds timedStop(QvPlayer& p)
{
    auto start = Clock::now();
    p.mStopped = true;
    p.mAudioDecoder->stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(QvDecoderAudioThread, StopWhileWaitingForAPacket)
{
    DecoderRig rig(qvtest::fixture("dec_sine_aac.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    rig.startDecoders(DecoderRig::AUDIO);
    usleep(50000);
    // stop() returns only once the thread has been joined.
    EXPECT_LT(timedStop(p).count(), 1000);
}

TEST(QvDecoderAudioThread, StopWhileWaitingForAFreePCMNode)
{
    DecoderRig rig(qvtest::fixture("dec_sine_aac.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    // Nobody takes the PCM: two chunks fill the pool, the third waits.
    rig.startDecoders(DecoderRig::AUDIO);
    rig.feed(DecoderRig::AUDIO);
    ASSERT_TRUE(waitUntil([&] { return p.mAudioPCMQueue->mCount == 2 && p.mAudioPacketQueue->mCount > 0; },
                          std::chrono::seconds(10)));
    usleep(50000);
    EXPECT_EQ(2, p.mAudioPCMQueue->mCount.load());
    // stop() returns only once the thread has been joined.
    EXPECT_LT(timedStop(p).count(), 1000);
}

TEST(QvDecoderAudioThread, StopBeforeItEverRanLeavesTheQueuesAlone)
{
    DecoderRig rig(qvtest::fixture("dec_sine_aac.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    EXPECT_LT(timedStop(p).count(), 50);
    EXPECT_FALSE(p.mAudioPacketQueue->mAbort);
    EXPECT_FALSE(p.mAudioPCMPool->mAbort);
}

TEST(QvDecoderAudioThread, PauseFinishesThePacketInHandThenTakesNoMore)
{
    DecoderRig rig(qvtest::fixture("dec_sine_aac.mkv"));
    ASSERT_TRUE(rig.prepared());
    QvPlayer& p = rig.player();
    rig.collectPCM();
    rig.startDecoders(DecoderRig::AUDIO);
    usleep(50000);  // the thread now waits for a packet
    p.mState = STATE_PAUSED;

    // Audio packets of the file, read ahead of time.
    std::vector<AVPacket*> packets;
    AVPacket* packet = av_packet_alloc();
    while (packets.size() < 3 && av_read_frame(p.mFormatCtx, packet) == 0) {
        if (packet->stream_index == p.mAudioStreamIndex) {
            packets.push_back(av_packet_clone(packet));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    ASSERT_EQ(3u, packets.size());
    for (AVPacket* pkt : packets)
        ASSERT_TRUE(rig.put(pkt, false));

    // The packet in hand is decoded; the other two stay queued.
    ASSERT_TRUE(waitUntil([&] { return p.mAudioPacketQueue->mCount == 2 && p.mAudioPacketPool->mCount == 2; },
                          std::chrono::seconds(5)));
    usleep(300000);
    EXPECT_EQ(2, p.mAudioPacketQueue->mCount.load());

    p.mState = STATE_STARTED;
    EXPECT_TRUE(waitUntil([&] { return p.mAudioPacketPool->mCount == 4; }, std::chrono::seconds(5)));
    for (AVPacket* pkt : packets)
        av_packet_free(&pkt);
}

}  // namespace
