// QvPlayer whose lock cannot be created. This executable replaces
// pthread_mutex_init so that it can fail on request; nothing else here
// creates threads, so the switch affects only the constructor under test.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "QvPlayer.h"

namespace {

std::atomic<bool> sFailMutexInit(false);
std::atomic<int> sFailedInits(0);

}  // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    using Init = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    if (sFailMutexInit) {
        sFailedInits++;
        return ENOMEM;
    }
    return real(mutex, attr);
}

namespace {

TEST(QvPlayerLockTest, PlayerWithoutItsLockSaysSoAndIsDeletedSafely)
{
    {
        sFailMutexInit = true;
        QvPlayer player;
        sFailMutexInit = false;
        ASSERT_EQ(1, sFailedInits);
        EXPECT_EQ(-1, player.initCheck());
        EXPECT_EQ(STATE_ERROR, player.mState);
        EXPECT_EQ(nullptr, player.mListener);
        EXPECT_EQ(nullptr, player.mFormatCtx);
        EXPECT_TRUE(player.mStopped);
    }
    QvPlayer usable;
    EXPECT_EQ(0, usable.initCheck());
    EXPECT_EQ(STATE_IDLE, usable.mState);
}

}  // namespace
