// Node queues and pools.
//
// A pool (QVQUEUE_FREE) owns a fixed array of nodes, allocated at
// construction and handed out empty. A data queue (QVQUEUE_AVPACKET,
// QVQUEUE_AUDIO_PCM, QVQUEUE_VIDEO_YUV) links the nodes one worker has filled
// for the next. On the way into a data queue the allocator duplicates or
// copies the payload; on the way back into a packet pool it frees it.
//
// Life: created working, or dead when construction failed (no mutex,
// semaphore, allocator or array; put and get then do nothing). abort() makes
// a queue aborted for the rest of its life.
//
// Threads: any thread may put; each queue has one consumer thread, the one
// that blocks in get(true), and that worker's stop aborts it. mMutex guards
// the list and, in put, the allocator call; a thread holds at most one queue
// mutex at a time (these are the innermost locks). mAbort and mCount are read
// without the mutex.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "QvAllocator.h"

struct node {
    void* pData;     // the payload the consumer reads
    void* pBuffer;   // PCM storage the node owns
    int nSize;       // payload bytes (0 for packets)
    int nCapacity;   // bytes at pBuffer
    node* pNext;     // next node in the queue that links this one
};

enum QVQUEUE_TYPE : int {
    QVQUEUE_FREE = 1,
    QVQUEUE_AVPACKET = 2,
    QVQUEUE_AUDIO_PCM = 3,
    QVQUEUE_VIDEO_YUV = 4,
};

class QvQueue {
public:
    // count: nodes to preallocate, 1 to 1000 for a pool, 0 for a data queue.
    // dataType: for a pool, the kind of data queue its nodes feed.
    QvQueue(QVQUEUE_TYPE type, int count, QVQUEUE_TYPE dataType);
    ~QvQueue();

    // Appends the node p points to and announces it. A null node, a dead
    // queue or a payload the allocator refuses leaves the node unlinked; a
    // refused node forgets its payload pointer.
    void put(void* p);
    // null: aborted, dead, or (block false) nothing to take.
    node* get(bool block);
    // Marks the queue aborted and releases one waiting get(true).
    void abort();
    // Moves every node of a data queue back into a pool, in queue order.
    // Ends at the first node it cannot take (aborted queue, lost race).
    static void flush(QvQueue* queue, QvQueue* pool);

    void post();
    void wait();
    void lock();
    void unlock();

    node* mHead;
    node* mTail;
    std::atomic<int> mCount;
    pthread_mutex_t mMutex;
    sem_t mSem;
    std::atomic<bool> mAbort;
    QVQUEUE_TYPE mType;  // 0 when dead
    QVQUEUE_TYPE mDataType;
    IAllocator* mAllocator;
    int mPoolSize;
    node* mNodes;  // pools only

private:
    void destroy();
    bool isPool() const { return mType == QVQUEUE_FREE; }

    bool mMutexReady;  // what destroy() must release
    bool mSemReady;
};
