// The natives of com/tavrin/qvplayer/QvMediaPlayer: the whole control
// surface of the library. Each Java player object owns one QvPlayer.
//
// mNativeContext holds a handle into a table of live players, not an
// address (a Java int cannot hold a 64-bit one): a stale or forged value
// finds no player and the native behaves as without one.
//
// Threads: the natives run on Java threads. The locked ones hold
// sNativeLock, so they run one at a time across all players; the others
// touch no player state. Events never take the lock.
#pragma once

#include <jni.h>
#include <pthread.h>

extern jfieldID sNativeContextField;  // set by native_init
extern jmethodID sPostEventMethod;    // set by native_init
extern pthread_mutex_t sNativeLock;   // outermost lock of the library

// Registers the 22 natives on com/tavrin/qvplayer/QvMediaPlayer: 0 or -1.
extern "C" int register_android_media_FFMpegQvPlayerAndroid(JNIEnv* env);
