// QvPlayer whose lock cannot be created. This executable replaces
// pthread_mutex_init so that it can fail on request; nothing else here
// creates threads, so the switch affects only the code under test.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include "QvMediaPlayerJNI.h"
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

// --- native_setup, through a JNI environment of its own ---

// Only what native_setup and the registration reach is there; what the
// natives did is recorded. Any other call lands on a null slot.
namespace fakejni {

int sClassToken;
std::string sLastClass;
std::string sThrownClass;
std::string sThrownMessage;
bool sPending = false;
int sIntFieldsSet = 0;
int sListenerCalls = 0;
void* sNativeSetup = nullptr;

jclass JNICALL FindClass(JNIEnv*, const char* name)
{
    sLastClass = name;
    return reinterpret_cast<jclass>(&sClassToken);
}

jint JNICALL RegisterNatives(JNIEnv*, jclass, const JNINativeMethod* methods, jint count)
{
    for (jint i = 0; i < count; i++) {
        if (std::strcmp(methods[i].name, "native_setup") == 0)
            sNativeSetup = methods[i].fnPtr;
    }
    return 0;
}

jboolean JNICALL ExceptionCheck(JNIEnv*)
{
    return sPending ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL ThrowNew(JNIEnv*, jclass, const char* msg)
{
    sThrownClass = sLastClass;
    sThrownMessage = msg ? msg : "";
    sPending = true;
    return 0;
}

void JNICALL SetIntField(JNIEnv*, jobject, jfieldID, jint)
{
    sIntFieldsSet++;
}

// The listener bridge's calls: made only for a usable player.
jclass JNICALL GetObjectClass(JNIEnv*, jobject)
{
    sListenerCalls++;
    return reinterpret_cast<jclass>(&sClassToken);
}

jobject JNICALL NewGlobalRef(JNIEnv*, jobject object)
{
    sListenerCalls++;
    return object;
}

}  // namespace fakejni

TEST(QvPlayerLockTest, SetupTreatsPlayerWithoutItsLockAsNotAllocated)
{
    JNINativeInterface_ functions;
    std::memset(&functions, 0, sizeof(functions));
    functions.FindClass = fakejni::FindClass;
    functions.RegisterNatives = fakejni::RegisterNatives;
    functions.ExceptionCheck = fakejni::ExceptionCheck;
    functions.ThrowNew = fakejni::ThrowNew;
    functions.SetIntField = fakejni::SetIntField;
    functions.GetObjectClass = fakejni::GetObjectClass;
    functions.NewGlobalRef = fakejni::NewGlobalRef;
    JNIEnv env;
    env.functions = &functions;

    ASSERT_EQ(0, register_android_media_FFMpegQvPlayerAndroid(&env));
    ASSERT_NE(nullptr, fakejni::sNativeSetup);
    auto setup = reinterpret_cast<void (*)(JNIEnv*, jobject, jobject)>(fakejni::sNativeSetup);

    int thiz = 0;
    int weakThis = 0;
    int failedBefore = sFailedInits;
    sFailMutexInit = true;
    setup(&env, reinterpret_cast<jobject>(&thiz), reinterpret_cast<jobject>(&weakThis));
    sFailMutexInit = false;

    EXPECT_EQ(1, sFailedInits - failedBefore);  // the player's lock, nothing else
    EXPECT_TRUE(fakejni::sPending);
    EXPECT_EQ("java/lang/RuntimeException", fakejni::sThrownClass);
    EXPECT_EQ("Out of memory", fakejni::sThrownMessage);
    // No handle for the Java object and no listener for the player, which
    // is deleted (LeakSanitizer).
    EXPECT_EQ(0, fakejni::sIntFieldsSet);
    EXPECT_EQ(0, fakejni::sListenerCalls);
    // The natives' lock is free again.
    ASSERT_EQ(0, pthread_mutex_trylock(&sNativeLock));
    pthread_mutex_unlock(&sNativeLock);
}

}  // namespace
