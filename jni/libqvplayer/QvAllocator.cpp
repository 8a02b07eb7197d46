/*
 * Hands out one shared allocator per payload type and implements what each does to a queue node.
 * GetAllocator creates the instance on first use and counts holders; DestoryAllocator counts them
 * down and deletes it with the last. In between, alloc turns a producer's payload into one the
 * node may keep, and release undoes that and clears the node.
 */
#include "QvAllocator.h"

#include <cstring>

#include "QvQueue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

IAllocator* QvAVPacketAllocator::Allocator = nullptr;
IAllocator* QvAudioPCMAllocator::Allocator = nullptr;
IAllocator* QvVideoYUVAllocator::Allocator = nullptr;

namespace {

// Guards the statics above: check-and-create against retirement.
pthread_mutex_t sFactoryLock = PTHREAD_MUTEX_INITIALIZER;

// Returns the address of the static, so the factory can both fill it and clear it.
IAllocator** instanceSlot(int type)
{
    switch (type) {
    case QVALLOCATOR_AVPACKET: return &QvAVPacketAllocator::Allocator;
    case QVALLOCATOR_AUDIO_PCM: return &QvAudioPCMAllocator::Allocator;
    case QVALLOCATOR_VIDEO_YUV: return &QvVideoYUVAllocator::Allocator;
    default: return nullptr;
    }
}

IAllocator* newInstance(int type)
{
    switch (type) {
    case QVALLOCATOR_AVPACKET: return new QvAVPacketAllocator();
    case QVALLOCATOR_AUDIO_PCM: return new QvAudioPCMAllocator();
    case QVALLOCATOR_VIDEO_YUV: return new QvVideoYUVAllocator();
    default: return nullptr;
    }
}

}  // namespace

// Starts at -1 so that the first GetAllocator brings it to 0, which stands for one holder.
IAllocator::IAllocator() : mType(static_cast<QVALLOCATOR_TYPE>(0)), mRefCount(-1)
{
    pthread_mutex_init(&mMutex, nullptr);
}

IAllocator::~IAllocator()
{
    pthread_mutex_destroy(&mMutex);
}

void IAllocator::lock() { pthread_mutex_lock(&mMutex); }
void IAllocator::unlock() { pthread_mutex_unlock(&mMutex); }

IAllocator* QvAllocatorFactory::GetAllocator(QVALLOCATOR_TYPE type)
{
    IAllocator** slot = instanceSlot(type);
    if (!slot)
        return nullptr;
    // Both factory methods take this lock first and the instance's own second; keep that order, or
    // two threads could deadlock.
    pthread_mutex_lock(&sFactoryLock);
    if (!*slot) {
        *slot = newInstance(type);
        (*slot)->mType = type;
    }
    IAllocator* allocator = *slot;
    allocator->lock();
    allocator->mRefCount++;
    allocator->unlock();
    pthread_mutex_unlock(&sFactoryLock);
    return allocator;
}

void QvAllocatorFactory::DestoryAllocator(IAllocator* allocator)
{
    if (!allocator)
        return;
    IAllocator** slot = instanceSlot(allocator->mType);
    if (!slot)
        return;
    pthread_mutex_lock(&sFactoryLock);
    allocator->lock();
    // With two holders the count is 1: the first call lowers it to 0 and returns, the second finds
    // 0 and goes on to delete.
    if (allocator->mRefCount != 0) {
        allocator->mRefCount--;
        allocator->unlock();
        pthread_mutex_unlock(&sFactoryLock);
        return;
    }
    // Cleared under the factory lock, so a later GetAllocator builds a new instance instead of
    // finding the one about to be deleted.
    if (*slot == allocator)
        *slot = nullptr;
    // Unlocked before the delete, since the destructor destroys this mutex.
    allocator->unlock();
    pthread_mutex_unlock(&sFactoryLock);
    delete allocator;
}

// --- packets ---

QvAVPacketAllocator::~QvAVPacketAllocator() {}

void* QvAVPacketAllocator::alloc(void* p)
{
    node* n = static_cast<node*>(p);
    AVPacket* packet = static_cast<AVPacket*>(n->pData);
    if (!packet)
        return nullptr;
    // The packet owns its data from here on (a copy when the demuxer's
    // buffer was not reference counted).
    if (av_packet_make_refcounted(packet) != 0)
        return nullptr;
    void* block = av_malloc(sizeof(AVPacket));
    if (!block) {
        av_packet_unref(packet);
        return nullptr;
    }
    // A shallow copy: the data reference moves to the block, so the producer must not unreference
    // its own record after success.
    std::memcpy(block, packet, sizeof(AVPacket));
    n->pData = block;
    n->pNext = nullptr;
    n->nSize = 0;
    return block;
}

void QvAVPacketAllocator::release(void* p)
{
    node* n = static_cast<node*>(p);
    if (!n)
        return;
    if (n->pData) {
        AVPacket* packet = static_cast<AVPacket*>(n->pData);
        // Drops the data first; av_free returns only the record's memory.
        av_packet_unref(packet);
        av_free(packet);
    }
    n->pData = nullptr;
    n->nSize = 0;
    n->pNext = nullptr;
}

// --- PCM ---

QvAudioPCMAllocator::~QvAudioPCMAllocator() {}

void* QvAudioPCMAllocator::alloc(void* p)
{
    node* n = static_cast<node*>(p);
    if (!n->pData || n->nSize <= 0)
        return nullptr;
    if (!n->pBuffer) {
        n->pBuffer = av_malloc(n->nSize);
        if (!n->pBuffer)
            return nullptr;
        n->nCapacity = n->nSize;
    } else if (n->nSize > n->nCapacity) {
        // On failure av_realloc leaves the old block valid, so pBuffer and nCapacity still match.
        // Chunks of 4096, 2048 and 8192 bytes allocate, reuse and then grow the buffer.
        void* grown = av_realloc(n->pBuffer, n->nSize);
        if (!grown)
            return nullptr;
        n->pBuffer = grown;
        n->nCapacity = n->nSize;
    }
    std::memcpy(n->pBuffer, n->pData, n->nSize);
    n->pNext = nullptr;
    // From here the node reads its own copy, and the producer may overwrite its buffer.
    n->pData = n->pBuffer;
    return n->pBuffer;
}

void QvAudioPCMAllocator::release(void* p)
{
    node* n = static_cast<node*>(p);
    if (!n)
        return;
    if (n->pBuffer) {
        av_free(n->pBuffer);
        n->pBuffer = nullptr;
        n->nCapacity = 0;
    }
    n->nSize = 0;
    // pData may point into the buffer just freed, so it is cleared and not freed itself.
    n->pData = nullptr;
    n->pNext = nullptr;
}

// --- pictures ---

QvVideoYUVAllocator::~QvVideoYUVAllocator() {}

// Returning the node itself counts as acceptance; its picture pointer stays as the producer set
// it.
void* QvVideoYUVAllocator::alloc(void* p) { return p; }

void QvVideoYUVAllocator::release(void*) {}
