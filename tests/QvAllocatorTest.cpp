// Payload allocators and their factory: sharing, reference counts, PCM
// buffer growth, refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "QvAllocator.h"
#include "QvQueue.h"

namespace {

// Exercises the payload allocators through their factory and checks the node fields they set. The
// factory shares one instance per type, and mRefCount counts the holders beyond the first, so it
// reads 0 while one holder is left and the next DestoryAllocator ends the instance. Each instance
// obtained here is given back, because the sharing is process-wide and a leftover holder would
// shift the counts in later tests. PCM alloc copies into a buffer the node keeps, while the
// picture allocator leaves the node as it was.
TEST(QvAllocatorTest, UnknownTypesGiveNull)
{
    for (int type : {0, 4, -1, 100})
        EXPECT_EQ(nullptr, QvAllocatorFactory::GetAllocator(static_cast<QVALLOCATOR_TYPE>(type)));
    QvAllocatorFactory::DestoryAllocator(nullptr);
}

TEST(QvAllocatorTest, SharedInstanceIsCountedAndRetiredByLastHolder)
{
    for (int type = 1; type <= 3; type++) {
        SCOPED_TRACE(type);
        QVALLOCATOR_TYPE t = static_cast<QVALLOCATOR_TYPE>(type);
        IAllocator* a = QvAllocatorFactory::GetAllocator(t);
        IAllocator* b = QvAllocatorFactory::GetAllocator(t);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(a, b);
        EXPECT_EQ(t, a->mType);
        // Two holders read as 1: the first get creates the instance with 0 and the second adds
        // one.
        EXPECT_EQ(1, a->mRefCount);

        QvAllocatorFactory::DestoryAllocator(b);
        EXPECT_EQ(0, a->mRefCount);
        QvAllocatorFactory::DestoryAllocator(a);  // deleted here

        // A new instance starts again at 0. Its address is not compared with the old one, since
        // the heap may hand out the same block again.
        IAllocator* fresh = QvAllocatorFactory::GetAllocator(t);
        ASSERT_NE(nullptr, fresh);
        EXPECT_EQ(0, fresh->mRefCount);
        QvAllocatorFactory::DestoryAllocator(fresh);
    }
}

TEST(QvAllocatorTest, PoolAndItsDataQueueShareOneAllocator)
{
    QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_AUDIO_PCM);
    QvQueue queue(QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM);
    // The pool's own type is QVQUEUE_FREE, so its allocator must come from the third argument, the
    // payload type, which is the same for both queues.
    EXPECT_EQ(pool.mAllocator, queue.mAllocator);
    EXPECT_EQ(QVALLOCATOR_AUDIO_PCM, pool.mAllocator->mType);
    EXPECT_EQ(1, pool.mAllocator->mRefCount);
}

TEST(QvAllocatorTest, ParallelGetAndDestroyKeepCountsRight)
{
    // Two holders alive throughout, so the last count can be checked.
    IAllocator* keep = QvAllocatorFactory::GetAllocator(QVALLOCATOR_VIDEO_YUV);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            // The YUV instance outlives the loop because keep holds it. The PCM instance has no
            // such holder, so it can be deleted and created again whenever no thread has it.
            for (int i = 0; i < 2000; i++) {
                IAllocator* a = QvAllocatorFactory::GetAllocator(QVALLOCATOR_AUDIO_PCM);
                IAllocator* v = QvAllocatorFactory::GetAllocator(QVALLOCATOR_VIDEO_YUV);
                QvAllocatorFactory::DestoryAllocator(a);
                QvAllocatorFactory::DestoryAllocator(v);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The 8000 gets and 8000 destroys of the four threads cancel out, leaving keep as the one
    // holder, which counts as 0.
    EXPECT_EQ(0, keep->mRefCount);
    EXPECT_EQ(keep, QvVideoYUVAllocator::Allocator);
    QvAllocatorFactory::DestoryAllocator(keep);
    EXPECT_EQ(nullptr, QvVideoYUVAllocator::Allocator);
    EXPECT_EQ(nullptr, QvAudioPCMAllocator::Allocator);
}

class PcmAllocator : public ::testing::Test {
protected:
    void SetUp() override { mAllocator = QvAllocatorFactory::GetAllocator(QVALLOCATOR_AUDIO_PCM); }
    void TearDown() override
    {
        // The node must be released first: DestoryAllocator may delete the allocator, and
        // mAllocator would then dangle. Tests that already released the node come through here
        // too, so a second release has to be harmless.
        mAllocator->release(&mNode);
        QvAllocatorFactory::DestoryAllocator(mAllocator);
    }
    IAllocator* mAllocator = nullptr;
    node mNode = {};
};

TEST_F(PcmAllocator, BufferGrowsOnlyForLargerChunks)
{
    struct Step {
        int size;
        int capacity;
    };
    // Capacity follows the largest chunk so far: 1024 fits into 4096, 8192 forces growth, and 100
    // leaves 8192 in place.
    const Step steps[] = {{4096, 4096}, {1024, 4096}, {8192, 8192}, {100, 8192}};
    std::vector<unsigned char> chunk;
    void* previous = nullptr;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.size);
        chunk.assign(s.size, static_cast<unsigned char>(s.size & 0xff));
        // Set again in each round, because alloc points pData at the node's own buffer.
        mNode.pData = chunk.data();
        mNode.nSize = s.size;
        mNode.pNext = &mNode;
        ASSERT_EQ(mNode.pBuffer, mAllocator->alloc(&mNode));
        EXPECT_EQ(mNode.pBuffer, mNode.pData);
        EXPECT_EQ(s.size, mNode.nSize);
        EXPECT_EQ(s.capacity, mNode.nCapacity);
        EXPECT_EQ(nullptr, mNode.pNext);
        EXPECT_EQ(0, memcmp(chunk.data(), mNode.pBuffer, s.size));
        // True only in the second step, where 1024 bytes go into the 4096 buffer; the first step
        // has no previous buffer to compare.
        if (previous && s.capacity == 4096) {
            EXPECT_EQ(previous, mNode.pBuffer);  // reused, not reallocated
        }
        previous = mNode.pBuffer;
    }
}

TEST_F(PcmAllocator, RefusesEmptyOrAbsentPayloadAndChangesNothing)
{
    unsigned char pcm[8] = {};
    struct Case {
        void* data;
        int size;
    };
    for (const Case& c : {Case{pcm, 0}, Case{pcm, -4}, Case{nullptr, 8}}) {
        mNode.pData = c.data;
        mNode.nSize = c.size;
        EXPECT_EQ(nullptr, mAllocator->alloc(&mNode));
        // The node started zeroed, so a null buffer and a capacity of 0 show that the refusal came
        // before any allocation.
        EXPECT_EQ(nullptr, mNode.pBuffer);
        EXPECT_EQ(0, mNode.nCapacity);
        EXPECT_EQ(c.data, mNode.pData);
    }
}

TEST_F(PcmAllocator, ReleaseFreesBufferAndClearsFields)
{
    unsigned char pcm[32] = {1};
    mNode.pData = pcm;
    mNode.nSize = sizeof(pcm);
    ASSERT_NE(nullptr, mAllocator->alloc(&mNode));
    mAllocator->release(&mNode);
    EXPECT_EQ(nullptr, mNode.pBuffer);
    EXPECT_EQ(nullptr, mNode.pData);
    EXPECT_EQ(0, mNode.nSize);
    EXPECT_EQ(0, mNode.nCapacity);
    mAllocator->release(nullptr);
}

TEST(QvAllocatorTest, PacketReleaseOfEmptyNodeOnlyClearsSizeAndLink)
{
    IAllocator* a = QvAllocatorFactory::GetAllocator(QVALLOCATOR_AVPACKET);
    char marker;
    node n = {};
    // A stack address and made-up sizes: with no packet in pData, release must leave pBuffer and
    // nCapacity alone, and freeing this pointer would be an error.
    n.pBuffer = &marker;
    n.nCapacity = 5;
    n.nSize = 9;
    n.pNext = &n;
    a->release(&n);
    EXPECT_EQ(nullptr, n.pData);
    EXPECT_EQ(0, n.nSize);
    EXPECT_EQ(nullptr, n.pNext);
    EXPECT_EQ(&marker, n.pBuffer);
    EXPECT_EQ(5, n.nCapacity);
    a->release(nullptr);
    QvAllocatorFactory::DestoryAllocator(a);
}

TEST(QvAllocatorTest, PictureAllocatorPassesByReference)
{
    IAllocator* a = QvAllocatorFactory::GetAllocator(QVALLOCATOR_VIDEO_YUV);
    char picture[16];
    node n = {};
    n.pData = picture;
    n.nSize = 16;
    n.pNext = &n;
    // The return value is the node itself, not a buffer as with PCM. Release then keeps even
    // pNext, so the picture memory stays with whoever supplied it.
    EXPECT_EQ(&n, a->alloc(&n));
    a->release(&n);
    EXPECT_EQ(picture, n.pData);
    EXPECT_EQ(16, n.nSize);
    EXPECT_EQ(&n, n.pNext);
    QvAllocatorFactory::DestoryAllocator(a);
}

}  // namespace
