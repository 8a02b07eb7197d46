// Natives of com.tavrin.qvplayer.EGLUtil on the host: every thread that calls
// InitEGL gets a QvHostEGL of its own (the library's video renderer threads
// each hold one context), which ReleaseEGL drops.
#include <jni.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "QvHostEGL.h"

namespace {

thread_local std::unique_ptr<QvHostEGL> tBridge;  // the calling thread's bridge

std::atomic<long long> sFramesPresented{0};

// The last picture of a bridge with readback, shared by all of them.
std::mutex sFrameMutex;
int sFrameWidth = 0;             // guarded by sFrameMutex
int sFrameHeight = 0;            // guarded by sFrameMutex
std::vector<uint8_t> sFrameRgba;  // guarded by sFrameMutex

void keepFrame(const QvHostFrame& frame)
{
    std::lock_guard<std::mutex> lock(sFrameMutex);
    sFrameWidth = frame.width;
    sFrameHeight = frame.height;
    sFrameRgba = frame.rgba;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeInitEGL(
    JNIEnv*, jclass, jboolean windowed, jint width, jint height, jboolean readback)
{
    tBridge.reset();
    tBridge.reset(new QvHostEGL(width, height, windowed ? QvHostEGL::WINDOW : QvHostEGL::HEADLESS,
                                "QvMediaPlayer"));
    if (readback)
        tBridge->setFrameListener(keepFrame);
    return tBridge->InitEGL() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeReleaseEGL(JNIEnv*, jclass)
{
    if (tBridge)
        tBridge->ReleaseEGL();
    tBridge.reset();
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeUpdateSurface(JNIEnv*, jclass)
{
    if (!tBridge)
        return;
    tBridge->UpdateSurface();
    sFramesPresented++;
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeUpdateSize(JNIEnv* env, jclass, jintArray size)
{
    jint values[2] = {0, 0};
    if (tBridge)
        tBridge->UpdateSize(&values[0], &values[1]);
    if (size && env->GetArrayLength(size) >= 2)
        env->SetIntArrayRegion(size, 0, 2, values);
}

JNIEXPORT jboolean JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeWindowAvailable(JNIEnv*, jclass)
{
    return QvHostEGL::windowAvailable() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeFramesPresented(JNIEnv*, jclass)
{
    return sFramesPresented.load();
}

JNIEXPORT jbyteArray JNICALL Java_com_tavrin_qvplayer_EGLUtil_nativeLastFrame(JNIEnv* env, jclass, jintArray size)
{
    std::lock_guard<std::mutex> lock(sFrameMutex);
    if (sFrameRgba.empty())
        return nullptr;
    jint values[2] = {sFrameWidth, sFrameHeight};
    if (size && env->GetArrayLength(size) >= 2)
        env->SetIntArrayRegion(size, 0, 2, values);
    jbyteArray rgba = env->NewByteArray(static_cast<jsize>(sFrameRgba.size()));
    if (rgba)
        env->SetByteArrayRegion(rgba, 0, static_cast<jsize>(sFrameRgba.size()),
                                reinterpret_cast<const jbyte*>(sFrameRgba.data()));
    return rgba;
}

}  // extern "C"
