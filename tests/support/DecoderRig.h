// A player prepared on a file, with its decoders' queues and threads around
// them standing in for the rest of the pipeline: a feeder that reads packets
// with av_read_frame and hands them over as the demux thread does, and
// collectors that take PCM chunks and pictures as the renderers do.
//
// Queues and decoders that preparation already built are used as they are;
// the missing ones are made here, sized as the pipeline has them, and left
// in the player's fields for its reset to free.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvDecoder.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "RecordingListener.h"

namespace qvtest {

// A packet record with the two timestamps, in a node as a decoder gets it.
struct TimedPacket {
    TimedPacket(int64_t pts, int64_t dts)
    {
        std::memset(static_cast<void*>(&packet), 0, sizeof(packet));
        packet.pts = pts;
        packet.dts = dts;
        std::memset(&n, 0, sizeof(n));
        n.pData = &packet;
    }
    AVPacket packet;
    node n;
};

class DecoderRig {
public:
    enum Streams { AUDIO = 1, VIDEO = 2 };

    explicit DecoderRig(const std::string& path)
    {
        mListener = new RecordingListener();
        mPlayer.setListener(mListener);
        // Preparation builds the queues and the decoders the tests drive.
        mPrepared = !path.empty() && mPlayer.setDataSource(path.c_str()) == 0
                    && mPlayer.prepare() == 0;
    }

    ~DecoderRig()
    {
        // The stand-ins first (what they wait on is aborted), then the
        // player stops its decoders and frees everything.
        mQuit = true;
        if (mPrepared) {
            mPlayer.mAudioPCMQueue->abort();
            mPlayer.mVideoFrameQueue->abort();
            mPlayer.mAudioPacketPool->abort();
            mPlayer.mVideoPacketPool->abort();
        }
        for (std::thread& t : mThreads)
            t.join();
        // Stopped and deleted here, as the player's stop and reset do.
        mPlayer.mStopped = true;
        stopAndDelete(mPlayer.mVideoDecoder);
        stopAndDelete(mPlayer.mAudioDecoder);
        mPlayer.reset();
    }

    bool prepared() const { return mPrepared; }
    QvPlayer& player() { return mPlayer; }
    RecordingListener& listener() { return *mListener; }

    // Lets the workers run (what the player's start leads to) and starts
    // the decoders of the streams given.
    void startDecoders(int streams)
    {
        mPlayer.mStopped = false;
        mPlayer.mState = STATE_STARTED;
        if (streams & AUDIO) {
            ASSERT_EQ(0, mPlayer.mAudioDecoder->start());
        }
        if (streams & VIDEO) {
            ASSERT_EQ(0, mPlayer.mVideoDecoder->start());
        }
    }

    // Reads the whole input on a thread of its own, handing the packets of
    // the streams given to their queues and dropping the others.
    void feed(int streams)
    {
        mFeeding = true;
        mThreads.emplace_back([this, streams] { feedLoop(streams); });
    }

    // Hands one packet to the audio (or video) packet queue as the demux
    // thread does; false when the pool was aborted.
    bool put(AVPacket* packet, bool video)
    {
        QvQueue* pool = video ? mPlayer.mVideoPacketPool : mPlayer.mAudioPacketPool;
        QvQueue* queue = video ? mPlayer.mVideoPacketQueue : mPlayer.mAudioPacketQueue;
        node* n = pool->get(true);
        if (!n) {
            av_packet_unref(packet);
            return false;
        }
        n->pData = packet;
        queue->put(n);
        // The node's copy owns the data now; the record is only forgotten.
        std::memset(static_cast<void*>(packet), 0, sizeof(*packet));
        packet->pts = AV_NOPTS_VALUE;
        packet->dts = AV_NOPTS_VALUE;
        return true;
    }

    // Takes the PCM chunks as the audio renderer does.
    void collectPCM()
    {
        mThreads.emplace_back([this] {
            QvPlayer& p = mPlayer;
            for (;;) {
                node* n = p.mAudioPCMQueue->get(true);
                if (!n)
                    return;
                {
                    std::lock_guard<std::mutex> guard(mMutex);
                    const uint8_t* bytes = static_cast<const uint8_t*>(n->pData);
                    mPCM.insert(mPCM.end(), bytes, bytes + n->nSize);
                    mChunkSizes.push_back(n->nSize);
                }
                p.mAudioPCMPool->put(n);
            }
        });
    }

    // Takes the pictures as the video renderer does, copying each;
    // holdMs keeps each node that long before giving it back.
    void collectPictures(int holdMs = 0)
    {
        mThreads.emplace_back([this, holdMs] {
            QvPlayer& p = mPlayer;
            for (;;) {
                node* n = p.mVideoFrameQueue->get(true);
                if (!n)
                    return;
                const uint8_t* bytes = static_cast<const uint8_t*>(n->pData);
                std::vector<uint8_t> copy(bytes, bytes + n->nSize);
                if (holdMs > 0)
                    usleep(holdMs * 1000);
                bool changed = std::memcmp(copy.data(), bytes, copy.size()) != 0;
                {
                    std::lock_guard<std::mutex> guard(mMutex);
                    mPictures.push_back(std::move(copy));
                    mPictureBuffers.push_back(n->pData);
                    if (changed)
                        mOverwritten++;
                }
                p.mVideoFramePool->put(n);
            }
        });
    }

    // Waits until the feeder (if any) has read everything and the decoders
    // and collectors have handed every node back.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        QvPlayer& p = mPlayer;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if ((!mFeeding || mFed) && p.mAudioPacketPool->mCount == 4 && p.mVideoPacketPool->mCount == 1000
                && p.mAudioPCMPool->mCount == 2 && p.mVideoFramePool->mCount == 2)
                return true;
            usleep(5000);
        }
        return false;
    }

    std::vector<uint8_t> pcm()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mPCM;
    }
    std::vector<int> chunkSizes()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mChunkSizes;
    }
    std::vector<std::vector<uint8_t>> pictures()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mPictures;
    }
    std::vector<void*> pictureBuffers()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mPictureBuffers;
    }
    int overwritten()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mOverwritten;
    }
    // Timestamps of the packets fed, per stream kind, in reading order.
    std::vector<int64_t> fedPts(bool video)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return video ? mVideoPts : mAudioPts;
    }

private:
    template <typename Decoder>
    static void stopAndDelete(Decoder*& decoder)
    {
        if (!decoder)
            return;
        decoder->stop();
        delete decoder;
        decoder = nullptr;
    }

    void feedLoop(int streams)
    {
        QvPlayer& p = mPlayer;
        AVPacket* packet = av_packet_alloc();
        while (!mQuit && av_read_frame(p.mFormatCtx, packet) == 0) {
            bool audio = packet->stream_index == p.mAudioStreamIndex && (streams & AUDIO);
            bool video = packet->stream_index == p.mVideoStreamIndex && (streams & VIDEO);
            if (!audio && !video) {
                av_packet_unref(packet);
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(mMutex);
                (video ? mVideoPts : mAudioPts).push_back(packet->pts);
            }
            if (!put(packet, video))
                break;
        }
        av_packet_free(&packet);
        mFed = true;
    }

    QvPlayer mPlayer;
    RecordingListener* mListener;  // owned by the player
    bool mPrepared = false;
    std::atomic<bool> mQuit{false};
    std::atomic<bool> mFeeding{false};
    std::atomic<bool> mFed{false};
    std::vector<std::thread> mThreads;

    std::mutex mMutex;  // guards the collected data below
    std::vector<uint8_t> mPCM;
    std::vector<int> mChunkSizes;
    std::vector<std::vector<uint8_t>> mPictures;
    std::vector<void*> mPictureBuffers;
    int mOverwritten = 0;
    std::vector<int64_t> mAudioPts;
    std::vector<int64_t> mVideoPts;
};

}  // namespace qvtest
