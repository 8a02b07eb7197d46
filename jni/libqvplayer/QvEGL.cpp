/*
 * Carries out each EGL operation by calling a static Java method through JNI. The constructor
 * resolves the class and its method IDs on the caller's thread. Afterwards each operation runs
 * between enter, which attaches the thread if needed and sets mEnv, and leave, which undoes that
 * attachment. failed has to be called between the two, because it works on mEnv and a pending
 * exception must be gone before further JNI calls.
 */
#include "QvEGL.h"

#include <string.h>

#include "QvJNI.h"

char QvEGL::kQvEGLClassPathName[1024] = "com/tavrin/qvplayer/EGLUtil";

void QvEGL::setClassPath(const char* path)
{
    // The bound keeps one byte for the terminator: a longer path is cut to 1023 characters.
    size_t length = strnlen(path, sizeof(kQvEGLClassPathName) - 1);
    memcpy(kQvEGLClassPathName, path, length);
    kQvEGLClassPathName[length] = '\0';
}

QvEGL::QvEGL(JNIEnv* env)
    : mClass(nullptr),
      mInitEGLMethod(nullptr),
      mReleaseEGLMethod(nullptr),
      mUpdateSurfaceMethod(nullptr),
      mUpdateSizeMethod(nullptr),
      mEnv(nullptr)
{
    jclass clazz = env->FindClass(kQvEGLClassPathName);
    if (!clazz) {
        // FindClass leaves its own error pending; it is cleared so that the RuntimeException can
        // take its place.
        env->ExceptionClear();
        jniThrowException(env, "java/lang/RuntimeException", "Can't find EGLUtil");
        return;
    }
    // The local reference ends when the native returns. The global one stays usable on the
    // renderer thread and keeps the method IDs valid.
    mClass = static_cast<jclass>(env->NewGlobalRef(clazz));
    // A missing method leaves its NoSuchMethodError pending for the caller;
    // no further JNI call may be made while it is.
    mInitEGLMethod = env->GetStaticMethodID(mClass, "InitEGL", "()Z");
    if (mInitEGLMethod)
        mReleaseEGLMethod = env->GetStaticMethodID(mClass, "ReleaseEGL", "()V");
    if (mReleaseEGLMethod)
        mUpdateSurfaceMethod = env->GetStaticMethodID(mClass, "UpdateSurface", "()V");
    if (mUpdateSurfaceMethod)
        mUpdateSizeMethod = env->GetStaticMethodID(mClass, "UpdateSize", "([I)V");
}

QvEGL::~QvEGL()
{
    int attached = 0;
    // Fetches its own environment, since mEnv may belong to a thread that has been detached since.
    JNIEnv* env = getJNIEnv(&attached);
    if (!env)
        return;
    if (mClass)
        env->DeleteGlobalRef(mClass);
    if (attached)
        detachCurThread();
}

JNIEnv* QvEGL::enter(int* attached)
{
    if (!mClass)
        return nullptr;
    mEnv = getJNIEnv(attached);
    return mEnv;
}

void QvEGL::leave(int attached)
{
    if (attached)
        detachCurThread();
}

bool QvEGL::failed()
{
    if (!mEnv->ExceptionCheck())
        return false;
    mEnv->ExceptionClear();
    return true;
}

bool QvEGL::InitEGL()
{
    int attached = 0;
    if (!enter(&attached))
        return false;
    bool ok = mEnv->CallStaticBooleanMethod(mClass, mInitEGLMethod) != JNI_FALSE;
    if (failed())
        ok = false;
    leave(attached);
    return ok;
}

void QvEGL::ReleaseEGL()
{
    int attached = 0;
    if (!enter(&attached))
        return;
    mEnv->CallStaticVoidMethod(mClass, mReleaseEGLMethod);
    failed();
    leave(attached);
}

void QvEGL::UpdateSurface()
{
    int attached = 0;
    if (!enter(&attached))
        return;
    mEnv->CallStaticVoidMethod(mClass, mUpdateSurfaceMethod);
    failed();
    leave(attached);
}

void QvEGL::UpdateSize(int* width, int* height)
{
    int attached = 0;
    if (!enter(&attached))
        return;
    *width = 0;
    *height = 0;
    jintArray array = mEnv->NewIntArray(2);
    if (array) {
        mEnv->CallStaticVoidMethod(mClass, mUpdateSizeMethod, array);
        // Elements are read only if the Java call threw nothing, so a throwing UpdateSize leaves 0
        // and 0.
        jint* elements = failed() ? nullptr : mEnv->GetIntArrayElements(array, nullptr);
        if (elements) {
            *width = elements[0];
            *height = elements[1];
            mEnv->ReleaseIntArrayElements(array, elements, 0);
        }
        mEnv->DeleteLocalRef(array);
    }
    // NewIntArray or GetIntArrayElements may have left an OutOfMemoryError.
    failed();
    leave(attached);
}
