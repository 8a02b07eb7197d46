#include "QvQueue.h"

#include <cstdlib>
#include <cstring>

namespace {

const int kMaxNodes = 1000;

bool isDataType(int type)
{
    return type == QVQUEUE_AVPACKET || type == QVQUEUE_AUDIO_PCM || type == QVQUEUE_VIDEO_YUV;
}

// The allocator type for a data kind: queue types 2 to 4 map to 1 to 3.
QVALLOCATOR_TYPE allocatorFor(int dataKind)
{
    return static_cast<QVALLOCATOR_TYPE>(dataKind - 1);
}

}  // namespace

QvQueue::QvQueue(QVQUEUE_TYPE type, int count, QVQUEUE_TYPE dataType)
    : mHead(nullptr), mTail(nullptr), mCount(0), mMutex(), mSem(), mAbort(false),
      mType(static_cast<QVQUEUE_TYPE>(0)), mDataType(static_cast<QVQUEUE_TYPE>(0)),
      mAllocator(nullptr), mPoolSize(0), mNodes(nullptr), mMutexReady(false), mSemReady(false)
{
    bool pool = type == QVQUEUE_FREE;
    if (!(pool || isDataType(type)) || count < 0 || count > kMaxNodes ||
        (pool && count == 0) || (!pool && count != 0)) {
        destroy();
        return;
    }
    mMutexReady = pthread_mutex_init(&mMutex, nullptr) == 0;
    mSemReady = mMutexReady && sem_init(&mSem, 0, count) == 0;
    if (!mSemReady) {
        destroy();
        return;
    }
    mType = type;
    mDataType = dataType;

    int kind = pool ? dataType : type;
    if (isDataType(kind))
        mAllocator = QvAllocatorFactory::GetAllocator(allocatorFor(kind));
    if (!mAllocator) {
        destroy();
        return;
    }
    mPoolSize = count;
    mCount = count;
    if (count == 0)
        return;

    mNodes = static_cast<node*>(std::malloc(sizeof(node) * count));
    if (!mNodes) {
        destroy();
        return;
    }
    std::memset(mNodes, 0, sizeof(node) * count);
    mHead = &mNodes[0];
    mTail = &mNodes[count - 1];
    for (int i = 0; i < count - 1; i++)
        mNodes[i].pNext = &mNodes[i + 1];
}

QvQueue::~QvQueue()
{
    destroy();
}

void QvQueue::destroy()
{
    // Every node of the array, wherever it is now: linked here, in a data
    // queue (destroyed before its pool) or held by a worker (stopped).
    if (isPool() && mAllocator && mNodes && mPoolSize > 0) {
        for (int i = 0; i < mPoolSize; i++)
            mAllocator->release(&mNodes[i]);
    }
    if (mMutexReady)
        pthread_mutex_destroy(&mMutex);
    if (mSemReady)
        sem_destroy(&mSem);
    mMutexReady = false;
    mSemReady = false;
    QvAllocatorFactory::DestoryAllocator(mAllocator);
    std::free(mNodes);

    mHead = nullptr;
    mTail = nullptr;
    mCount = 0;
    mNodes = nullptr;
    mAllocator = nullptr;
    mType = static_cast<QVQUEUE_TYPE>(0);
    mPoolSize = 0;
    mAbort = true;
}

void QvQueue::put(void* p)
{
    node* n = static_cast<node*>(p);
    // A dead queue has no mutex to take.
    if (!n || !mAllocator)
        return;
    lock();
    n->pNext = nullptr;
    if (isPool()) {
        if (mDataType == QVQUEUE_AVPACKET)
            mAllocator->release(n);
    } else if (!mAllocator->alloc(n)) {
        // Refused: the node leaves circulation and must not keep pointing
        // at the producer's payload, which its pool would free later.
        n->pData = nullptr;
        unlock();
        return;
    }
    if (mTail) {
        mTail->pNext = n;
        mTail = n;
    } else {
        mHead = n;
        mTail = n;
    }
    mCount++;
    unlock();
    post();
}

node* QvQueue::get(bool block)
{
    // An aborted queue never waits, also once the abort's one count has
    // been used up (a dead queue is aborted too).
    if (mAbort)
        return nullptr;
    if (block) {
        wait();
        if (mAbort)
            return nullptr;
    }
    lock();
    if (!block && sem_trywait(&mSem) != 0) {
        unlock();
        return nullptr;
    }
    node* n = mHead;
    if (!n) {
        unlock();
        return nullptr;
    }
    if (n == mTail) {
        mHead = nullptr;
        mTail = nullptr;
    } else {
        mHead = n->pNext;
    }
    mCount--;
    unlock();
    return n;
}

void QvQueue::abort()
{
    if (!mSemReady)
        return;
    mAbort = true;
    post();
}

void QvQueue::flush(QvQueue* queue, QvQueue* pool)
{
    if (!queue || !pool || !isDataType(queue->mType) || pool->mType != QVQUEUE_FREE)
        return;
    while (queue->mCount > 0) {
        node* n = queue->get(false);
        if (!n)
            break;
        pool->put(n);
    }
}

void QvQueue::post() { sem_post(&mSem); }
void QvQueue::wait()
{
    // Retried when a signal interrupts the wait.
    while (sem_wait(&mSem) != 0) {
    }
}
void QvQueue::lock() { pthread_mutex_lock(&mMutex); }
void QvQueue::unlock() { pthread_mutex_unlock(&mMutex); }
