// The JNI bridges' cost per call from a native thread, which each call
// attaches and detaches again, against a thread that stays attached: one
// event through JNIFFmpegQvPlayerListener, and the two EGL calls of every
// picture (UpdateSize, UpdateSurface) through QvEGL with a Java class that
// does nothing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "JNIFFmpegQvPlayerListener.h"
#include "QvEGL.h"
#include "QvJNI.h"
#include "QvPlayerListener.h"

namespace {

JavaVM* sBenchVm = nullptr;
QvPlayerListener* sListener = nullptr;
QvEGL* sEGL = nullptr;

// Creates the VM on a thread of its own, which stays attached, so that the
// benchmark's thread is one the VM does not know, like the renderer's.
bool startVm()
{
    void* jvm = dlopen(QV_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
    if (!jvm)
        return false;
    auto create = reinterpret_cast<jint (*)(JavaVM**, void**, void*)>(dlsym(jvm, "JNI_CreateJavaVM"));
    if (!create)
        return false;
    bool ok = false;
    std::thread vmThread([&] {
        std::string classPath = std::string("-Djava.class.path=") + QV_JAVA_CLASSPATH;
        std::string libraryPath = std::string("-Djava.library.path=") + QV_JAVA_LIBRARY_PATH;
        JavaVMOption options[2] = {{const_cast<char*>(classPath.c_str()), nullptr},
                                   {const_cast<char*>(libraryPath.c_str()), nullptr}};
        JavaVMInitArgs args = {JNI_VERSION_1_6, 2, options, JNI_FALSE};
        JNIEnv* env = nullptr;
        if (create(&sBenchVm, reinterpret_cast<void**>(&env), &args) != JNI_OK)
            return;
        // Initialising the player class loads the library (JNI_OnLoad) and
        // resolves its members (native_init).
        jclass playerClass = env->FindClass("com/tavrin/qvplayer/QvMediaPlayer");
        jmethodID constructor = playerClass ? env->GetMethodID(playerClass, "<init>", "()V") : nullptr;
        jobject player = constructor ? env->NewObject(playerClass, constructor) : nullptr;
        jfieldID weakField = player ? env->GetFieldID(playerClass, "mWeakThis", "Ljava/lang/ref/WeakReference;")
                                    : nullptr;
        if (!weakField || env->ExceptionCheck()) {
            env->ExceptionDescribe();
            return;
        }
        sListener = new JNIFFmpegQvPlayerListener(env, player, env->GetObjectField(player, weakField));
        QvEGL::setClassPath("com/tavrin/qvplayer/FakeEGL");
        sEGL = new QvEGL(env);
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            return;
        }
        ok = true;
    });
    vmThread.join();
    return ok;
}

// Runs the body with the calling thread attached for the whole benchmark.
template <typename Body>
void attachedFor(benchmark::State& state, Body body)
{
    JNIEnv* env = nullptr;
    sBenchVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    body(state);
    sBenchVm->DetachCurrentThread();
}

void eventBody(benchmark::State& state)
{
    for (auto _ : state)
        sListener->notify(EVENT_BUFFERING_PERCENT, 50, 0);
}

void pictureBody(benchmark::State& state)
{
    int width = 0;
    int height = 0;
    for (auto _ : state) {
        sEGL->UpdateSize(&width, &height);
        sEGL->UpdateSurface();
    }
    benchmark::DoNotOptimize(width + height);
}

void BM_EventFromNativeThread(benchmark::State& state)
{
    eventBody(state);
}

void BM_EventFromAttachedThread(benchmark::State& state)
{
    attachedFor(state, eventBody);
}

void BM_PictureEglCallsFromNativeThread(benchmark::State& state)
{
    pictureBody(state);
}

void BM_PictureEglCallsFromAttachedThread(benchmark::State& state)
{
    attachedFor(state, pictureBody);
}

BENCHMARK(BM_EventFromNativeThread);
BENCHMARK(BM_EventFromAttachedThread);
BENCHMARK(BM_PictureEglCallsFromNativeThread);
BENCHMARK(BM_PictureEglCallsFromAttachedThread);

}  // namespace

int main(int argc, char** argv)
{
    if (!startVm()) {
        std::fprintf(stderr, "QvJNIBench: no Java VM with the player classes (%s)\n", QV_JAVA_CLASSPATH);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
