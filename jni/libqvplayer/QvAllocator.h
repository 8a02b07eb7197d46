// Payload allocators: the payload-specific work of the node queues at the two
// moments ownership changes hands. alloc() runs when a producer puts a node
// into a data queue (duplicate or copy the payload into storage the node
// owns); release() runs when a node goes back into a packet pool and when a
// pool is destroyed (free what alloc acquired).
//
// One shared instance per type serves every queue of every player; the
// factory hands it out and counts its holders.
//
// Threads: alloc and release run under the calling queue's mutex and take no
// lock of their own. mMutex guards mRefCount only. The factory's
// check-and-create and its retirement run under one process-wide lock, so
// that two players preparing and resetting at once never race on the
// shared instances.
#pragma once

#include <pthread.h>

enum QVALLOCATOR_TYPE : int {
    QVALLOCATOR_AVPACKET = 1,
    QVALLOCATOR_AUDIO_PCM = 2,
    QVALLOCATOR_VIDEO_YUV = 3,
};

class IAllocator {
public:
    IAllocator();
    virtual ~IAllocator();

    // p is a node. Non-null: the payload was taken in charge; null: refused.
    virtual void* alloc(void* p) = 0;
    // Frees what the node owns and clears its payload fields.
    virtual void release(void* p) = 0;

    void lock();
    void unlock();

    QVALLOCATOR_TYPE mType;  // 0 until the factory sets the real type
    pthread_mutex_t mMutex;  // guards mRefCount
    int mRefCount;           // holders minus one
};

// Packets: the node gets its own heap copy of the packet record, which owns
// the packet's data; the producer's record is only forgotten.
class QvAVPacketAllocator : public IAllocator {
public:
    ~QvAVPacketAllocator() override;
    void* alloc(void* p) override;
    void release(void* p) override;

    static IAllocator* Allocator;
};

// PCM: copied into a buffer the node keeps; it grows, never shrinks.
class QvAudioPCMAllocator : public IAllocator {
public:
    ~QvAudioPCMAllocator() override;
    void* alloc(void* p) override;
    void release(void* p) override;

    static IAllocator* Allocator;
};

// Pictures: passed by reference, no work.
class QvVideoYUVAllocator : public IAllocator {
public:
    ~QvVideoYUVAllocator() override;
    void* alloc(void* p) override;
    void release(void* p) override;

    static IAllocator* Allocator;
};

class QvAllocatorFactory {
public:
    // The shared instance of type with one more holder; null for a type
    // outside 1 to 3.
    static IAllocator* GetAllocator(QVALLOCATOR_TYPE type);
    // Gives back one holder's reference; the last one deletes the instance.
    // Null and instances of an unknown type are ignored.
    static void DestoryAllocator(IAllocator* allocator);

private:
    QvAllocatorFactory() = delete;
};
