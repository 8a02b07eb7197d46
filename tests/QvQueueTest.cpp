// QvQueue: construction limits, order, blocking, abort, flush, and packet
// ownership through a packet queue and its pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "QvQueue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace {

bool isDead(const QvQueue& q)
{
    return q.mType == 0 && q.mAllocator == nullptr && q.mNodes == nullptr && q.mAbort;
}

struct ConstructionCase {
    int type;
    int count;
    int dataType;
    bool accepted;
};

void PrintTo(const ConstructionCase& c, std::ostream* os)
{
    *os << "type " << c.type << " count " << c.count << " dataType " << c.dataType;
}

class QvQueueConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(QvQueueConstruction, AcceptsOrLeavesDead)
{
    const ConstructionCase& c = GetParam();
    QvQueue q(static_cast<QVQUEUE_TYPE>(c.type), c.count, static_cast<QVQUEUE_TYPE>(c.dataType));
    if (c.accepted) {
        EXPECT_EQ(c.type, q.mType);
        EXPECT_EQ(c.dataType, q.mDataType);
        EXPECT_NE(nullptr, q.mAllocator);
        EXPECT_EQ(c.count, q.mPoolSize);
        EXPECT_EQ(c.count, q.mCount);
        EXPECT_FALSE(q.mAbort);
        EXPECT_EQ(c.count > 0, q.mNodes != nullptr);
    } else {
        EXPECT_TRUE(isDead(q));
        EXPECT_EQ(nullptr, q.get(false));
        EXPECT_EQ(nullptr, q.get(true));  // a dead queue never waits
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, QvQueueConstruction, ::testing::Values(
    ConstructionCase{QVQUEUE_FREE, 1000, QVQUEUE_AVPACKET, true},
    ConstructionCase{QVQUEUE_FREE, 1001, QVQUEUE_AVPACKET, false},
    ConstructionCase{QVQUEUE_FREE, 1, QVQUEUE_AUDIO_PCM, true},
    ConstructionCase{QVQUEUE_FREE, 2, QVQUEUE_VIDEO_YUV, true},
    ConstructionCase{QVQUEUE_FREE, 0, QVQUEUE_AVPACKET, false},
    ConstructionCase{QVQUEUE_FREE, -1, QVQUEUE_AVPACKET, false},
    ConstructionCase{QVQUEUE_FREE, 4, QVQUEUE_FREE, false},
    ConstructionCase{QVQUEUE_FREE, 4, 0, false},
    ConstructionCase{QVQUEUE_FREE, 4, 5, false},
    ConstructionCase{QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET, true},
    ConstructionCase{QVQUEUE_AUDIO_PCM, 0, QVQUEUE_FREE, true},
    ConstructionCase{QVQUEUE_VIDEO_YUV, 0, 0, true},
    ConstructionCase{QVQUEUE_AVPACKET, 1, QVQUEUE_AVPACKET, false},
    ConstructionCase{0, 0, QVQUEUE_AVPACKET, false},
    ConstructionCase{5, 0, QVQUEUE_AVPACKET, false},
    ConstructionCase{0, 4, QVQUEUE_AVPACKET, false},
    ConstructionCase{5, 4, QVQUEUE_AVPACKET, false}),
    [](const ::testing::TestParamInfo<ConstructionCase>& info) {
        return "type" + std::to_string(info.param.type) + "_count" +
               std::to_string(info.param.count < 0 ? 0 : info.param.count) +
               (info.param.count < 0 ? "neg" : "") + "_data" + std::to_string(info.param.dataType);
    });

TEST(QvQueueTest, PoolHandsOutEveryNodeInArrayOrderThenNull)
{
    const int n = 7;
    QvQueue pool(QVQUEUE_FREE, n, QVQUEUE_VIDEO_YUV);
    for (int i = 0; i < n; i++) {
        node* got = pool.get(false);
        ASSERT_EQ(&pool.mNodes[i], got);
        EXPECT_EQ(nullptr, got->pData);
        EXPECT_EQ(n - i - 1, pool.mCount);
    }
    EXPECT_EQ(nullptr, pool.get(false));
    EXPECT_EQ(nullptr, pool.mHead);
    EXPECT_EQ(nullptr, pool.mTail);
}

TEST(QvQueueTest, PoolOfOneNodeHasHeadEqualTail)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_AUDIO_PCM);
    EXPECT_EQ(&pool.mNodes[0], pool.mHead);
    EXPECT_EQ(pool.mHead, pool.mTail);
    EXPECT_EQ(nullptr, pool.mHead->pNext);
}

TEST(QvQueueTest, DataQueueIsFirstInFirstOut)
{
    QvQueue pool(QVQUEUE_FREE, 5, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    std::vector<node*> order;
    for (int i = 0; i < 5; i++)
        order.push_back(pool.get(false));
    // Put in reverse array order; they must come out in put order.
    for (int i = 4; i >= 0; i--)
        queue.put(order[i]);
    EXPECT_EQ(5, queue.mCount);
    EXPECT_EQ(nullptr, queue.mTail->pNext);
    for (int i = 4; i >= 0; i--)
        EXPECT_EQ(order[i], queue.get(false));
    EXPECT_EQ(nullptr, queue.get(false));
    EXPECT_EQ(0, queue.mCount);
}

TEST(QvQueueTest, PutNullDoesNothing)
{
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    queue.put(nullptr);
    EXPECT_EQ(0, queue.mCount);
    EXPECT_EQ(nullptr, queue.get(false));
}

TEST(QvQueueTest, PutOnDeadQueueLeavesNodeUntouched)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_VIDEO_YUV);
    QvQueue dead(static_cast<QVQUEUE_TYPE>(9), 0, QVQUEUE_VIDEO_YUV);
    node* n = pool.get(false);
    n->pNext = n;  // marker: a dead queue must not even touch the node
    dead.put(n);
    EXPECT_EQ(n, n->pNext);
    dead.abort();
    QvQueue::flush(&dead, &pool);
    EXPECT_EQ(0, pool.mCount);
    n->pNext = nullptr;
}

TEST(QvQueueTest, BlockingGetWaitsForPut)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    node* n = pool.get(false);
    std::atomic<node*> got{nullptr};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        got = queue.get(true);
        done = true;
    });
    usleep(50000);
    EXPECT_FALSE(done);
    queue.put(n);
    consumer.join();
    EXPECT_EQ(n, got.load());
}

TEST(QvQueueTest, AbortReleasesWaitingGetAndLaterGetsReturnNull)
{
    QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    std::atomic<bool> done{false};
    node* got = reinterpret_cast<node*>(1);
    std::thread consumer([&] {
        got = queue.get(true);
        done = true;
    });
    usleep(50000);
    EXPECT_FALSE(done);
    queue.abort();
    consumer.join();
    EXPECT_EQ(nullptr, got);

    // Nodes may still be put, but nothing comes out of an aborted queue,
    // and a blocking get does not wait for a count that never comes.
    queue.put(pool.get(false));
    EXPECT_EQ(1, queue.mCount);
    EXPECT_EQ(nullptr, queue.get(false));
    EXPECT_EQ(nullptr, queue.get(true));
    EXPECT_EQ(nullptr, queue.get(true));
}

TEST(QvQueueTest, BlockingGetOnEmptyPoolWaitsUntilNodeComesBack)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_VIDEO_YUV);
    node* only = pool.get(false);
    std::atomic<node*> got{nullptr};
    std::thread producer([&] { got = pool.get(true); });
    usleep(50000);
    EXPECT_EQ(nullptr, got.load());
    pool.put(only);
    producer.join();
    EXPECT_EQ(only, got.load());
}

TEST(QvQueueTest, PcmPoolKeepsPayloadFieldsOfReturnedNode)
{
    QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_AUDIO_PCM);
    QvQueue queue(QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM);
    unsigned char pcm[512];
    for (int i = 0; i < 512; i++)
        pcm[i] = static_cast<unsigned char>(i);
    node* n = pool.get(false);
    n->pData = pcm;
    n->nSize = sizeof(pcm);
    queue.put(n);
    node* taken = queue.get(false);
    ASSERT_EQ(n, taken);
    ASSERT_NE(nullptr, taken->pBuffer);
    EXPECT_EQ(taken->pBuffer, taken->pData);
    EXPECT_EQ(0, memcmp(pcm, taken->pData, sizeof(pcm)));
    void* buffer = taken->pBuffer;

    pool.put(taken);
    pool.get(false);  // the other node
    node* again = pool.get(false);
    ASSERT_EQ(n, again);
    EXPECT_EQ(buffer, again->pBuffer);
    EXPECT_EQ(buffer, again->pData);
    EXPECT_EQ(512, again->nCapacity);
    EXPECT_EQ(512, again->nSize);
}

TEST(QvQueueTest, PcmQueueRefusesEmptyChunkAndNodeForgetsPayload)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_AUDIO_PCM);
    QvQueue queue(QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM);
    char pcm[16] = {};
    node* n = pool.get(false);
    n->pData = pcm;
    n->nSize = 0;
    queue.put(n);
    EXPECT_EQ(0, queue.mCount);
    EXPECT_EQ(nullptr, queue.get(false));
    EXPECT_EQ(nullptr, n->pData);
}

// --- flush ---

TEST(QvQueueTest, FlushMovesEveryNodeBackInQueueOrder)
{
    QvQueue pool(QVQUEUE_FREE, 4, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    std::vector<node*> nodes;
    for (int i = 0; i < 4; i++)
        nodes.push_back(pool.get(false));
    queue.put(nodes[2]);
    queue.put(nodes[0]);
    queue.put(nodes[3]);
    QvQueue::flush(&queue, &pool);
    EXPECT_EQ(0, queue.mCount);
    EXPECT_EQ(3, pool.mCount);
    EXPECT_EQ(nodes[2], pool.get(false));
    EXPECT_EQ(nodes[0], pool.get(false));
    EXPECT_EQ(nodes[3], pool.get(false));
    EXPECT_EQ(nullptr, pool.get(false));
}

TEST(QvQueueTest, FlushOfEmptyQueueOrWrongPairChangesNothing)
{
    QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    QvQueue::flush(&queue, &pool);
    EXPECT_EQ(2, pool.mCount);

    queue.put(pool.get(false));
    QvQueue::flush(&pool, &queue);      // pool given as the data queue
    QvQueue::flush(&queue, &queue);     // data queue given as the pool
    QvQueue::flush(nullptr, &pool);
    QvQueue::flush(&queue, nullptr);
    EXPECT_EQ(1, queue.mCount);
    EXPECT_EQ(1, pool.mCount);
}

TEST(QvQueueTest, FlushOfAbortedQueueEnds)
{
    QvQueue pool(QVQUEUE_FREE, 3, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    queue.put(pool.get(false));
    queue.put(pool.get(false));
    queue.abort();
    QvQueue::flush(&queue, &pool);  // must return although mCount stays 2
    EXPECT_EQ(2, queue.mCount);
    EXPECT_EQ(1, pool.mCount);
}

TEST(QvQueueTest, FlushWhileConsumerRunsReturnsEveryNodeOnce)
{
    const int kNodes = 50;
    QvQueue pool(QVQUEUE_FREE, kNodes, QVQUEUE_VIDEO_YUV);
    QvQueue queue(QVQUEUE_VIDEO_YUV, 0, QVQUEUE_VIDEO_YUV);
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop) {
            node* n = queue.get(true);
            if (n)
                pool.put(n);
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < 20000; i++) {
            node* n = pool.get(true);
            queue.put(n);
        }
    });
    for (int i = 0; i < 200; i++)
        QvQueue::flush(&queue, &pool);
    producer.join();
    stop = true;
    queue.abort();
    consumer.join();
    QvQueue::flush(&queue, &pool);
    // Aborted: what remains linked stays in the data queue; no node is
    // lost or duplicated.
    EXPECT_EQ(kNodes, pool.mCount + queue.mCount);
}

// --- packet ownership ---

AVPacket* makePacket(int size, unsigned char fill)
{
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, size);
    memset(pkt->data, fill, size);
    pkt->pts = fill;
    return pkt;
}

// The demux thread's hand-over: the node owns the packet afterwards; the
// producer's record is only forgotten (its fields blanked, not unreferenced).
void handOver(QvQueue& queue, node* n, AVPacket* pkt)
{
    n->pData = pkt;
    queue.put(n);
    memset(pkt, 0, sizeof(*pkt));
}

TEST(QvQueueTest, PacketThroughQueueAndBackIntoPoolIsFreedOnce)
{
    QvQueue pool(QVQUEUE_FREE, 4, QVQUEUE_AVPACKET);
    QvQueue queue(QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET);
    AVPacket* pkt = makePacket(1000, 7);
    node* n = pool.get(false);
    handOver(queue, n, pkt);
    av_packet_free(&pkt);

    node* got = queue.get(false);
    ASSERT_EQ(n, got);
    AVPacket* owned = static_cast<AVPacket*>(got->pData);
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ(0, got->nSize);
    EXPECT_EQ(1000, owned->size);
    EXPECT_EQ(7, owned->data[999]);
    EXPECT_EQ(7, owned->pts);

    pool.put(got);  // frees the packet (ASan: no leak, no double free)
    node* again = nullptr;
    for (int i = 0; i < 4; i++)
        again = pool.get(false);
    EXPECT_EQ(n, again);
    EXPECT_EQ(nullptr, again->pData);
}

TEST(QvQueueTest, NonRefcountedPacketIsDuplicated)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_AVPACKET);
    QvQueue queue(QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET);
    unsigned char payload[64];
    memset(payload, 3, sizeof(payload));
    AVPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.data = payload;
    pkt.size = sizeof(payload);
    node* n = pool.get(false);
    n->pData = &pkt;
    queue.put(n);
    node* got = queue.get(false);
    ASSERT_EQ(n, got);
    AVPacket* owned = static_cast<AVPacket*>(got->pData);
    EXPECT_NE(payload, owned->data);
    EXPECT_NE(nullptr, owned->buf);
    memset(payload, 0, sizeof(payload));
    EXPECT_EQ(3, owned->data[10]);
    pool.put(got);
}

TEST(QvQueueTest, DestroyingPacketPoolFreesPacketsHeldElsewhere)
{
    // Declared first, destroyed last: the pool outlives its data queue.
    QvQueue* pool = new QvQueue(QVQUEUE_FREE, 4, QVQUEUE_AVPACKET);
    QvQueue* queue = new QvQueue(QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET);
    for (int i = 0; i < 3; i++) {
        AVPacket* pkt = makePacket(100 + i, static_cast<unsigned char>(i));
        handOver(*queue, pool->get(false), pkt);
        av_packet_free(&pkt);
    }
    node* held = queue->get(false);  // one held by "a worker"
    ASSERT_NE(nullptr, held);
    ASSERT_NE(nullptr, held->pData);
    delete queue;  // two still linked
    delete pool;   // frees all three packets; LeakSanitizer checks
}

TEST(QvQueueTest, RefusedPacketNodeDoesNotKeepProducersPacket)
{
    QvQueue pool(QVQUEUE_FREE, 1, QVQUEUE_AVPACKET);
    QvQueue queue(QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET);
    // A packet whose data can't be made to own itself: negative size makes
    // the duplication fail.
    unsigned char payload[8] = {};
    AVPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.data = payload;
    pkt.size = -1;
    node* n = pool.get(false);
    n->pData = &pkt;
    queue.put(n);
    EXPECT_EQ(0, queue.mCount);
    EXPECT_EQ(nullptr, n->pData);
    // The pool's destructor releases every node; it must not free pkt.
}

// --- refusals when memory runs out ---

// FFmpeg's allocation limit is lowered around one put, so that the real
// allocator fails where it would under memory pressure.
class QvQueueOutOfMemory : public ::testing::Test {
protected:
    void TearDown() override { av_max_alloc(INT_MAX); }  // also after a failed assertion

    static void putLimited(QvQueue& queue, node* n, size_t limit)
    {
        av_max_alloc(limit);
        queue.put(n);
        av_max_alloc(INT_MAX);  // FFmpeg's default
    }

    // Not linked, counted or announced; the node does not keep pointing at
    // the producer's payload.
    static void expectRefused(QvQueue& queue, node* n)
    {
        EXPECT_EQ(0, queue.mCount);
        EXPECT_EQ(nullptr, queue.mHead);
        EXPECT_EQ(nullptr, queue.mTail);
        int announced = -1;
        sem_getvalue(&queue.mSem, &announced);
        EXPECT_EQ(0, announced);
        EXPECT_EQ(nullptr, n->pData);
        EXPECT_EQ(nullptr, n->pNext);
    }
};

TEST_F(QvQueueOutOfMemory, PacketWhoseRecordCannotBeAllocatedIsRefusedAndItsDataFreed)
{
    QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_AVPACKET);
    QvQueue queue(QVQUEUE_AVPACKET, 0, QVQUEUE_AVPACKET);
    // Reference counted, as the demuxer gives it: nothing to duplicate, so
    // the record block is the only allocation.
    AVPacket* pkt = makePacket(1000, 7);
    node* lost = pool.get(false);
    lost->pData = pkt;
    putLimited(queue, lost, sizeof(AVPacket) - 1);
    expectRefused(queue, lost);
    // The allocator gave the data back; the demux thread then forgets its
    // record, so data still referenced here would leak (LeakSanitizer).
    EXPECT_EQ(nullptr, pkt->buf);
    EXPECT_EQ(nullptr, pkt->data);
    memset(pkt, 0, sizeof(*pkt));

    // The queue carries the next packet in the pool's other node.
    AVPacket* next = makePacket(500, 9);
    node* n = pool.get(false);
    handOver(queue, n, next);
    ASSERT_EQ(n, queue.get(false));
    AVPacket* owned = static_cast<AVPacket*>(n->pData);
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ(500, owned->size);
    EXPECT_EQ(9, owned->data[499]);
    EXPECT_EQ(nullptr, queue.get(false));
    pool.put(n);
    av_packet_free(&pkt);
    av_packet_free(&next);
    // The pool's destructor releases both nodes; the refused one owns
    // nothing, so nothing is freed twice (AddressSanitizer).
}

TEST_F(QvQueueOutOfMemory, PcmChunkThatCannotGrowTheBufferIsRefusedAndNodeKeepsItsBuffer)
{
    QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_AUDIO_PCM);
    QvQueue queue(QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM);
    std::vector<unsigned char> small(1024, 0x11), large(8192, 0x22);

    // First a chunk that gives the node its 1024-byte buffer, one full turn.
    node* lost = pool.get(false);
    lost->pData = small.data();
    lost->nSize = static_cast<int>(small.size());
    queue.put(lost);
    ASSERT_EQ(lost, queue.get(false));
    pool.put(lost);
    node* other = pool.get(false);
    ASSERT_EQ(lost, pool.get(false));
    void* buffer = lost->pBuffer;
    ASSERT_NE(nullptr, buffer);

    // A larger chunk when the buffer cannot grow.
    lost->pData = large.data();
    lost->nSize = static_cast<int>(large.size());
    putLimited(queue, lost, small.size());
    expectRefused(queue, lost);
    ASSERT_EQ(buffer, lost->pBuffer);
    EXPECT_EQ(1024, lost->nCapacity);
    EXPECT_EQ(0, memcmp(small.data(), lost->pBuffer, small.size()));

    // The queue carries the same chunk in the pool's other node.
    other->pData = large.data();
    other->nSize = static_cast<int>(large.size());
    queue.put(other);
    ASSERT_EQ(other, queue.get(false));
    EXPECT_EQ(other->pBuffer, other->pData);
    EXPECT_EQ(8192, other->nCapacity);
    EXPECT_EQ(0, memcmp(large.data(), other->pBuffer, large.size()));
    EXPECT_EQ(nullptr, queue.get(false));
    pool.put(other);
    // The pool's destructor frees each buffer once: the kept one of the
    // refused node included (LeakSanitizer, AddressSanitizer).
}

}  // namespace
