/*
 * Forwards player events to a static Java method from whichever thread raises them. The
 * constructor takes global references on a Java thread; notify and the destructor each obtain an
 * environment for the current thread and detach it only when getJNIEnv had to attach it.
 */
#include "JNIFFmpegQvPlayerListener.h"

#include "QvJNI.h"
#include "QvMediaPlayerJNI.h"

JNIFFmpegQvPlayerListener::JNIFFmpegQvPlayerListener(JNIEnv* env, jobject thiz, jobject weakThis)
    : mClass(nullptr), mObject(nullptr)
{
    jclass clazz = env->GetObjectClass(thiz);
    if (!clazz) {
        jniThrowException(env, "java/lang/Exception", "com/tavrin/qvplayer/QvMediaPlayer");
        return;
    }
    // Local references die with the native call and belong to one thread; global ones last until
    // the destructor deletes them.
    mClass = static_cast<jclass>(env->NewGlobalRef(clazz));
    mObject = env->NewGlobalRef(weakThis);
}

JNIFFmpegQvPlayerListener::~JNIFFmpegQvPlayerListener()
{
    int attached = 0;
    JNIEnv* env = getJNIEnv(&attached);
    if (!env)
        return;
    if (mObject)
        env->DeleteGlobalRef(mObject);
    if (mClass)
        env->DeleteGlobalRef(mClass);
    if (attached)
        detachCurThread();
}

void JNIFFmpegQvPlayerListener::notify(int msg, int ext1, int ext2)
{
    // A null mClass marks a construction that failed.
    if (!mClass)
        return;
    int attached = 0;
    JNIEnv* env = getJNIEnv(&attached);
    if (!env)
        return;
    env->CallStaticVoidMethod(mClass, sPostEventMethod, mObject, msg, ext1, ext2, nullptr);
    if (attached)
        detachCurThread();
}
