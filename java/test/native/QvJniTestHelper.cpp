// Natives of the test class com.tavrin.qvplayer.NativeHelper: they drive the
// binding's listener bridge, EGL bridge and JNI toolkit from threads the VM
// does not know, and count JNI global references through JVMTI.
#include <GLES2/gl2.h>
#include <jni.h>
#include <jvmti.h>
#include <pthread.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "JNIFFmpegQvPlayerListener.h"
#include "QvEGL.h"
#include "QvJNI.h"

namespace {

// Must not be zero: JVMTI reads a tag of 0 as untagged, and globalRefsTo sets 0 to remove this
// one.
const jlong kTag = 0x51766a6e69;

// Held here because throwException returns to Java with an exception pending, so Java never sees a
// return value from that call; lastThrowResult fetches it afterwards.
int sLastThrowResult = 0;  // Java test thread only

// Heap walk callback, run once per reference rather than once per object: an object held by three
// JNI global references adds 3 to count. tag points at the tag of the object referred to, which is
// how the wanted object is recognised. Returning 0 keeps the walk from going on into the object's
// own references.
jint JNICALL countGlobalRoot(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                             jlong* tag, jlong*, jint, void* count)
{
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL && *tag == kTag)
        ++*static_cast<int*>(count);
    return 0;  // roots only
}

// Whether the calling thread is attached to the VM.
bool attached()
{
    JNIEnv* env = nullptr;
    // GetEnv only asks and does not attach, so the check leaves the thread's state as it found it.
    return sVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK;
}

// Runs work on a new native thread and waits for it.
void onNativeThread(std::function<void()> work)
{
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthreads needs;
    // work travels as the argument. The new thread starts out unattached to the VM.
    pthread_create(
        &thread, nullptr,
        [](void* arg) -> void* {
            (*static_cast<std::function<void()>*>(arg))();
            return nullptr;
        },
        &work);
    // The join keeps work, and the caller's locals it captured by reference, alive until the
    // thread is done. It also makes the thread's writes visible to the caller.
    pthread_join(thread, nullptr);
}

// Leaves the thread attached; the caller must detach it before the thread ends.
void attachHere()
{
    JNIEnv* env = nullptr;
    sVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
}

// The handle must hold a QvPlayerListener pointer, not one to the derived class: a cast through an
// integer does no pointer adjustment. newListener therefore converts to the base first.
QvPlayerListener* listenerOf(jlong handle)
{
    return reinterpret_cast<QvPlayerListener*>(handle);
}

// As with listenerOf, the handle must have been made from an IEGL pointer, as newEGL does.
IEGL* eglOf(jlong handle)
{
    return reinterpret_cast<IEGL*>(handle);
}

// InitEGL, UpdateSize (from width0 x height0), UpdateSurface, ReleaseEGL:
// {init result, width, height, attached after every call (1) or after none (0),
// or -1 when it differed between calls}.
void runEglOps(IEGL* egl, jint width0, jint height0, jint* out)
{
    // Seeded with the caller's values, so an UpdateSize that writes nothing shows up as width0 and
    // height0 coming back.
    int width = width0;
    int height = height0;
    bool afterEach[4];
    out[0] = egl->InitEGL() ? 1 : 0;
    afterEach[0] = attached();
    egl->UpdateSize(&width, &height);
    afterEach[1] = attached();
    egl->UpdateSurface();
    afterEach[2] = attached();
    egl->ReleaseEGL();
    afterEach[3] = attached();
    out[1] = width;
    out[2] = height;
    out[3] = afterEach[0];
    // Samples of 1, 1, 1, 1 give 1, while 0, 0, 1, 0 starts as 0 and turns into -1 at the third.
    for (bool a : afterEach)
        if (a != afterEach[0])
            out[3] = -1;
}

// An environment is valid only on its own thread, so the natives call this on the Java thread,
// after the native thread has filled values and been joined.
jintArray toJava(JNIEnv* env, const jint* values, int count)
{
    jintArray array = env->NewIntArray(count);
    env->SetIntArrayRegion(array, 0, count, values);
    return array;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_tavrin_qvplayer_NativeHelper_globalRefsTo(JNIEnv*, jclass, jobject object)
{
    // Asking GetEnv for a JVMTI version creates a new JVMTI environment, which DisposeEnvironment
    // gives back below.
    jvmtiEnv* jvmti = nullptr;
    if (sVm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK)
        return -1;
    // Both SetTag and FollowReferences require this capability.
    jvmtiCapabilities capabilities = {};
    capabilities.can_tag_objects = 1;
    if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE)
        return -1;
    jvmtiHeapCallbacks callbacks = {};
    callbacks.heap_reference_callback = countGlobalRoot;
    int count = 0;
    // The walk's callback receives tags, not references, so the object has to be tagged
    // beforehand. The object parameter itself is a local reference and is not counted.
    jvmti->SetTag(object, kTag);
    // With no starting object the walk begins at the heap roots, where the JNI global references
    // are reported; the null class and zero filter exclude nothing.
    jvmtiError error = jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &count);
    jvmti->SetTag(object, 0);
    jvmti->DisposeEnvironment();
    return error == JVMTI_ERROR_NONE ? count : -1;
}

JNIEXPORT jlong JNICALL Java_com_tavrin_qvplayer_NativeHelper_newListener(JNIEnv* env, jclass, jobject thiz,
                                                                           jobject weakThis)
{
    return reinterpret_cast<jlong>(static_cast<QvPlayerListener*>(new JNIFFmpegQvPlayerListener(env, thiz, weakThis)));
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_NativeHelper_deleteListener(JNIEnv*, jclass, jlong listener)
{
    delete listenerOf(listener);
}

JNIEXPORT jboolean JNICALL Java_com_tavrin_qvplayer_NativeHelper_notifyHere(JNIEnv*, jclass, jlong listener,
                                                                             jint msg, jint ext1, jint ext2)
{
    listenerOf(listener)->notify(msg, ext1, ext2);
    // Tells whether notify left the calling Java thread attached.
    return attached();
}

JNIEXPORT jboolean JNICALL Java_com_tavrin_qvplayer_NativeHelper_notifyOnNativeThread(
    JNIEnv*, jclass, jlong listener, jint msg, jint ext1, jint ext2, jboolean attachFirst)
{
    bool attachedAfter = false;
    onNativeThread([&] {
        if (attachFirst)
            attachHere();
        listenerOf(listener)->notify(msg, ext1, ext2);
        // Sampled before the detach below, which would otherwise hide what notify did. With
        // attachFirst set, true means notify left an existing attachment alone; without it, false
        // means notify left no attachment behind.
        attachedAfter = attached();
        if (attachFirst)
            sVm->DetachCurrentThread();
    });
    return attachedAfter;
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_NativeHelper_deleteListenerOnNativeThread(JNIEnv*, jclass,
                                                                                          jlong listener)
{
    onNativeThread([&] { delete listenerOf(listener); });
}

JNIEXPORT jlong JNICALL Java_com_tavrin_qvplayer_NativeHelper_newEGL(JNIEnv* env, jclass)
{
    QvEGL* egl = new QvEGL(env);
    // The exception stays pending and is thrown in Java once this native returns, so the caller
    // does not receive the 0.
    if (env->ExceptionCheck()) {
        delete egl;
        return 0;
    }
    return reinterpret_cast<jlong>(static_cast<IEGL*>(egl));
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_NativeHelper_deleteEGL(JNIEnv*, jclass, jlong egl)
{
    delete eglOf(egl);
}

JNIEXPORT jintArray JNICALL Java_com_tavrin_qvplayer_NativeHelper_eglOpsOnNativeThread(JNIEnv* env, jclass, jlong egl,
                                                                                      jint width0, jint height0)
{
    jint out[4];
    onNativeThread([&] { runEglOps(eglOf(egl), width0, height0, out); });
    return toJava(env, out, 4);
}

JNIEXPORT jintArray JNICALL Java_com_tavrin_qvplayer_NativeHelper_eglOpsHere(JNIEnv* env, jclass, jlong egl,
                                                                            jint width0, jint height0)
{
    jint out[4];
    runEglOps(eglOf(egl), width0, height0, out);
    return toJava(env, out, 4);
}

// A bridge whose class was not found, made with a pending exception cleared:
// its operations on a native thread.
JNIEXPORT jintArray JNICALL Java_com_tavrin_qvplayer_NativeHelper_classlessEglOps(JNIEnv* env, jclass)
{
    QvEGL* egl = new QvEGL(env);
    // Unlike newEGL, this keeps the object. The exception has to go before toJava, because
    // creating an array is not allowed while one is pending.
    env->ExceptionClear();
    jint out[4];
    // 7 and 9 differ from each other and from zero, so sizes left untouched, zeroed or swapped can
    // be told apart in the result.
    onNativeThread([&] { runEglOps(egl, 7, 9, out); });
    delete egl;
    return toJava(env, out, 4);
}

// As the presenter does on the renderer thread: InitEGL, UpdateSize, clear
// to one colour, UpdateSurface, ReleaseEGL. {init result, width, height}.
JNIEXPORT jintArray JNICALL Java_com_tavrin_qvplayer_NativeHelper_drawOnNativeThread(JNIEnv* env, jclass, jlong handle,
                                                                                    jfloat red, jfloat green,
                                                                                    jfloat blue)
{
    // Zeroed because a failed InitEGL skips the size query; the result is then 0, 0, 0.
    jint out[3] = {0, 0, 0};
    onNativeThread([&] {
        IEGL* egl = eglOf(handle);
        out[0] = egl->InitEGL() ? 1 : 0;
        // The GL calls need the context InitEGL made current, and a context is current per thread,
        // so setup, drawing and release share one lambda.
        if (out[0]) {
            int width = 0;
            int height = 0;
            egl->UpdateSize(&width, &height);
            out[1] = width;
            out[2] = height;
            glViewport(0, 0, width, height);
            glClearColor(red, green, blue, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            egl->UpdateSurface();
        }
        // Outside the condition because IEGL allows the release after a failed InitEGL too.
        egl->ReleaseEGL();
    });
    return toJava(env, out, 3);
}

JNIEXPORT jstring JNICALL Java_com_tavrin_qvplayer_NativeHelper_eglClassPath(JNIEnv* env, jclass)
{
    return env->NewStringUTF(QvEGL::kQvEGLClassPathName);
}

// {flag after getJNIEnv, environment obtained, attached after detachCurThread}
JNIEXPORT jintArray JNICALL Java_com_tavrin_qvplayer_NativeHelper_getJNIEnvOnNativeThread(JNIEnv* env, jclass)
{
    jint out[3];
    onNativeThread([&] {
        int flag = 0;
        out[1] = getJNIEnv(&flag) != nullptr;
        out[0] = flag;
        // Detaches only what getJNIEnv attached, the same pairing the listener uses. The sample
        // that follows shows whether the thread ended up unattached again.
        if (flag)
            detachCurThread();
        out[2] = attached();
    });
    return toJava(env, out, 3);
}

// {flag after getJNIEnv, the environment is this native's own}
JNIEXPORT jintArray JNICALL Java_com_tavrin_qvplayer_NativeHelper_getJNIEnvHere(JNIEnv* env, jclass)
{
    int flag = 0;
    // getJNIEnv sets flag while this initializer is evaluated, so the first element is only a
    // placeholder until flag is copied in below.
    jint out[2] = {0, getJNIEnv(&flag) == env};
    out[0] = flag;
    return toJava(env, out, 2);
}

JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_NativeHelper_throwException(JNIEnv* env, jclass, jstring className,
                                                                            jstring msg)
{
    const char* name = env->GetStringUTFChars(className, nullptr);
    const char* text = msg ? env->GetStringUTFChars(msg, nullptr) : nullptr;
    // Copy both before the call: nothing may run with its exception pending.
    std::string nameCopy(name);
    // A std::string cannot be built from null, so a null message becomes empty here. The throw
    // below tests msg itself, which keeps a null message distinct from an empty one.
    std::string textCopy(text ? text : "");
    env->ReleaseStringUTFChars(className, name);
    if (text)
        env->ReleaseStringUTFChars(msg, text);
    sLastThrowResult = jniThrowException(env, nameCopy.c_str(), msg ? textCopy.c_str() : nullptr);
}

JNIEXPORT jint JNICALL Java_com_tavrin_qvplayer_NativeHelper_lastThrowResult(JNIEnv*, jclass)
{
    return sLastThrowResult;
}

// Call it while no player makes a track: getenv on other threads races with it.
JNIEXPORT void JNICALL Java_com_tavrin_qvplayer_NativeHelper_setEnv(JNIEnv* env, jclass, jstring name, jstring value)
{
    const char* n = env->GetStringUTFChars(name, nullptr);
    if (value) {
        const char* v = env->GetStringUTFChars(value, nullptr);
        // setenv copies both strings, so they can be released right after; the 1 replaces an
        // existing value. A null value from Java removes the variable instead.
        setenv(n, v, 1);
        env->ReleaseStringUTFChars(value, v);
    } else {
        unsetenv(n);
    }
    env->ReleaseStringUTFChars(name, n);
}

}  // extern "C"
