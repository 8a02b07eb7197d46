/*
 * Ties the library to the Java VM: loading stores the VM pointer and binds two tables of natives,
 * after which other code borrows environments, throws and registers through the helpers here. Both
 * thread helpers call through sVm, so JNI_OnLoad must have run before either is used.
 */
#include "QvJNI.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "QvMediaPlayerJNI.h"

extern "C" {

JavaVM* sVm = nullptr;
extern const char program_name[8] = "AVCodec";
extern const int program_birth_year = 2012;

}  // extern "C"

namespace {

// A current FFmpeg registers its codecs and formats by itself; the older
// ones the library was first built with need the calls.
void nativeAvcodecRegisterAll(JNIEnv*, jclass)
{
#if LIBAVCODEC_VERSION_INT < AV_VERSION_INT(58, 10, 100)
    avcodec_register_all();
#endif
}

void nativeAvRegisterAll(JNIEnv*, jclass)
{
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(58, 9, 100)
    av_register_all();
#endif
}

// The JDK's JNINativeMethod has char* members, Android's const char*.
#define NATIVE(name, signature, function) \
    {const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function)}

const JNINativeMethod sCodecMethods[] = {
    NATIVE("native_avcodec_register_all", "()V", nativeAvcodecRegisterAll),
    NATIVE("native_av_register_all", "()V", nativeAvRegisterAll),
};

#undef NATIVE

// Android's JNI takes JNIEnv** where the JDK's takes void**.
jint attachCurrentThread(JNIEnv** env)
{
#ifdef __ANDROID__
    return sVm->AttachCurrentThread(env, nullptr);
#else
    return sVm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
#endif
}

}  // namespace

extern "C" {

JNIEnv* getJNIEnv(int* attached)
{
    JNIEnv* env = nullptr;
    // GetEnv gives 0 for a thread already attached and a negative code such as JNI_EDETACHED (-2)
    // otherwise. On success *attached stays untouched, so the caller does not detach a thread that
    // Java owns.
    if (sVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) >= 0)
        return env;
    if (attachCurrentThread(&env) < 0)
        return nullptr;
    *attached = 1;
    return env;
}

void detachCurThread()
{
    sVm->DetachCurrentThread();
}

int jniThrowException(JNIEnv* env, const char* className, const char* msg)
{
    jclass exceptionClass = env->FindClass(className);
    if (!exceptionClass)
        return -1;
    // The exception takes effect once control returns to Java; native code after this call keeps
    // running with it pending.
    env->ThrowNew(exceptionClass, msg);
    return 0;
}

int jniRegisterNativeMethods(JNIEnv* env, const char* className,
                             const JNINativeMethod* methods, int count)
{
    jclass clazz = env->FindClass(className);
    if (!clazz)
        return -1;
    if (env->RegisterNatives(clazz, methods, count) < 0)
        return -1;
    return 0;
}

int register_android_media_FFMpeg(JNIEnv* env)
{
    // The 2 is the row count of sCodecMethods and must grow with it, or an added row stays
    // unregistered.
    return jniRegisterNativeMethods(env, "com/tavrin/qvplayer/RegisterCodec", sCodecMethods, 2);
}

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*)
{
    sVm = vm;
    JNIEnv* env = nullptr;
    // The VM calls this on an attached thread, so nothing needs attaching. Returning -1, here or
    // below, is no valid JNI version and makes the library load fail.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK)
        return -1;
    if (register_android_media_FFMpeg(env) != 0)
        return -1;
    if (register_android_media_FFMpegQvPlayerAndroid(env) != 0)
        return -1;
    return JNI_VERSION_1_4;
}

}  // extern "C"
