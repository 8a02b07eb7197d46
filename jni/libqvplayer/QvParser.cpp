#include "QvParser.h"

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include "QvPlayer.h"
#include "QvPlayerListener.h"
#include "QvQueue.h"
#include "netblock_detector.h"

namespace {

const int64_t kReportPeriodUs = 200000;
const useconds_t kIdleStepUs = 400000;

// EVENT_BUFFERING_PERCENT on change, at most once per kReportPeriodUs.
class BufferingReport {
public:
    explicit BufferingReport(QvPlayer* player)
        : mPlayer(player), mLastReportUs(av_gettime()), mDivisorMs(1), mLastPercent(0)
    {
        int durationMs = 0;
        mPlayer->getDuration(&durationMs);
        mDivisorMs = static_cast<int64_t>(durationMs) + 1;
    }

    void update()
    {
        int64_t nowUs = av_gettime();
        if (nowUs <= mLastReportUs + kReportPeriodUs - 1)
            return;
        int bufferedMs = 0;
        mPlayer->getBufferredPosition(&bufferedMs);
        int percent = static_cast<int>(static_cast<int64_t>(bufferedMs) * 100 / mDivisorMs);
        if (percent != mLastPercent) {
            mPlayer->notify(EVENT_BUFFERING_PERCENT, percent, 0);
            mLastPercent = percent;
        }
        mLastReportUs = nowUs;
    }

private:
    QvPlayer* mPlayer;
    int64_t mLastReportUs;
    int64_t mDivisorMs;
    int mLastPercent;
};

// After put the node's copy of the record owns the packet's buffer, side
// data and opaque reference: drop the record's pointers to them without
// releasing them, then reset the rest of the record.
void forgetPacket(AVPacket* packet)
{
    packet->buf = nullptr;
    packet->side_data = nullptr;
    packet->side_data_elems = 0;
    packet->opaque_ref = nullptr;
    av_packet_unref(packet);
}

}  // namespace

QvParser::QvParser(char* name, QvPlayer* player) : QvThread(name), mPlayer(player) {}

void QvParser::handleRun() { parse(); }

void QvParser::parse()
{
    BufferingReport report(mPlayer);
    AVPacket* packet = av_packet_alloc();
    netblock_detector_t detector(mPlayer);
    // Without a packet record nothing can be read: the run ends as at the
    // end of the input.
    while (packet && !mPlayer->mStopped) {
        report.update();
        if (mPlayer->mSeeking) {
            {
                netblock_detector_messenger_t messenger(detector, true /* seekMode */);
                seek();
            }
            if (mPlayer->mState == STATE_PAUSED) {
                usleep(kIdleStepUs);
                continue;
            }
        } else if (mPlayer->mState == STATE_PAUSED) {
            usleep(kIdleStepUs);
            continue;
        }
        if (!read(detector, packet))
            break;
        route(packet);
    }
    if (!mPlayer->mResetting)
        mPlayer->notify(EVENT_PLAYBACK_COMPLETE, 0, 0);
    mPlayer->mState = STATE_COMPLETED;
    av_packet_free(&packet);
}

bool QvParser::read(netblock_detector_t& detector, AVPacket* packet)
{
    netblock_detector_messenger_t messenger(detector, false /* seekMode */);
    if (av_read_frame(mPlayer->mFormatCtx, packet) >= 0)
        return true;
    // The failed read stays watched until the queues have drained.
    drainWait();
    return false;
}

void QvParser::route(AVPacket* packet)
{
    QvQueue* pool;
    QvQueue* queue;
    if (packet->stream_index == mPlayer->mAudioStreamIndex) {
        pool = mPlayer->mAudioPacketPool;
        queue = mPlayer->mAudioPacketQueue;
    } else if (packet->stream_index == mPlayer->mVideoStreamIndex) {
        int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ts != AV_NOPTS_VALUE && ts > mPlayer->mBufferedTimestamp)
            mPlayer->mBufferedTimestamp = ts;
        pool = mPlayer->mVideoPacketPool;
        queue = mPlayer->mVideoPacketQueue;
    } else {
        av_packet_unref(packet);
        return;
    }
    // null: the pool was aborted (stop).
    node* n = pool->get(true /* block */);
    if (!n) {
        av_packet_unref(packet);
        return;
    }
    n->pData = packet;
    queue->put(n);
    forgetPacket(packet);
}

void QvParser::drainWait()
{
    while (!mPlayer->mStopped
           && (mPlayer->mVideoPacketQueue->mCount > 0 || mPlayer->mAudioPacketQueue->mCount > 0))
        usleep(kIdleStepUs);
}

void QvParser::seek()
{
    mPlayer->flush();
    const AVRational timeBase = mPlayer->mTimeBases[mPlayer->mVideoStreamIndex];
    int64_t targetMs = mPlayer->mSeekPosition;
    for (;;) {
        int64_t ts = targetMs * timeBase.den / (static_cast<int64_t>(timeBase.num) * 1000);
        if (av_seek_frame(mPlayer->mFormatCtx, mPlayer->mVideoStreamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0)
            mPlayer->notify(EVENT_SEEK_FAILED, 0, 0);
        else
            mPlayer->mBufferedTimestamp = ts;
        mPlayer->resetSeeking();
        // A request that came in meanwhile is merged into this seek.
        int64_t latestMs = mPlayer->mSeekPosition;
        if (latestMs == targetMs)
            break;
        targetMs = latestMs;
    }
    mPlayer->notify(EVENT_SEEK_COMPLETE, 0, 0);
}

void QvParser::stop()
{
    if (!mRunning)
        return;
    // Release a wait for an empty node, and a read or seek hanging in the
    // demuxer (the player is not started again after a stop; the reset
    // before the next preparation lowers the flag), then join.
    if (mPlayer->mAudioPacketPool)
        mPlayer->mAudioPacketPool->abort();
    if (mPlayer->mVideoPacketPool)
        mPlayer->mVideoPacketPool->abort();
    mPlayer->mAbortIO = true;
    wait();
}
