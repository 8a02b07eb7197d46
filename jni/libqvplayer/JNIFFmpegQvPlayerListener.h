// JNIFFmpegQvPlayerListener: passes every event of a player to the static
// Java method postEventFromNative of the media player class, with the object
// given to native_setup.
//
// Threads: notify() is called on any thread of the player, several at a
// time. It takes no lock and keeps no per-thread state: a thread the VM does
// not know is attached for the one call and detached right after; a Java
// thread stays attached. Constructed on the Java thread of native_setup,
// deleted with its player on the Java thread of _release.
#pragma once

#include <jni.h>

#include "QvPlayerListener.h"

class JNIFFmpegQvPlayerListener : public QvPlayerListener {
public:
    // Holds global references to thiz's class and to weakThis. When thiz
    // has no class it raises "java/lang/Exception" and holds nothing; its
    // operations then do nothing.
    JNIFFmpegQvPlayerListener(JNIEnv* env, jobject thiz, jobject weakThis);
    ~JNIFFmpegQvPlayerListener() override;

    // Calls postEventFromNative(mObject, msg, ext1, ext2, null); an event
    // is dropped when the thread cannot be attached.
    void notify(int msg, int ext1, int ext2) override;

private:
    jclass mClass;    // global reference to the player object's class
    jobject mObject;  // global reference to native_setup's argument
};
