// QvEGL: the EGL bridge on the Java EGL class (by default
// com/tavrin/qvplayer/EGLUtil), whose four static methods manage the context
// and the surface.
//
// A bridge is made by each prepare/prepareAsync native on the calling Java
// thread, which resolves the class named by the class path as it then
// stands; the player owns it from then on. Its operations run on the video
// renderer thread, a native thread: each attaches it for the one call and
// detaches it before returning (a thread already attached stays attached).
// Only one thread at a time uses a bridge, so mEnv needs no lock.
#pragma once

#include <jni.h>

#include "IEGL.h"

class QvEGL : public IEGL {
public:
    // Resolves the class and its four methods. When the class is missing it
    // raises "java/lang/RuntimeException" "Can't find EGLUtil" (pending when
    // the native returns) and the bridge holds nothing: InitEGL then gives
    // false and the other operations do nothing.
    explicit QvEGL(JNIEnv* env);
    ~QvEGL() override;

    bool InitEGL() override;
    void ReleaseEGL() override;
    void UpdateSurface() override;
    // Leaves both values alone when the thread cannot be attached or there
    // is no class; 0 and 0 when the Java method fails.
    void UpdateSize(int* width, int* height) override;

    // Copies at most 1023 characters of path into the class path, for
    // bridges made afterwards. No lock: it must not run while a bridge is
    // being made on another thread.
    static void setClassPath(const char* path);

    static char kQvEGLClassPathName[1024];  // JNI form, NUL-terminated

private:
    // The environment for one operation, or null: no class (nothing is
    // attached then), or the thread cannot be attached. *attached as
    // getJNIEnv gives it.
    JNIEnv* enter(int* attached);
    void leave(int attached);
    // A Java exception left by the last call is cleared and counts as a
    // failure: the renderer thread makes more JNI calls after it.
    bool failed();

    jclass mClass;  // global reference; null when the class was not found
    jmethodID mInitEGLMethod;
    jmethodID mReleaseEGLMethod;
    jmethodID mUpdateSurfaceMethod;
    jmethodID mUpdateSizeMethod;
    JNIEnv* mEnv;  // the operation in progress only
};
