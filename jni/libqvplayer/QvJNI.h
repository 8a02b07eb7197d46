// The binding's JNI toolkit, and the library's load entry point.
//
// JNI_OnLoad keeps the VM and registers the natives of RegisterCodec and
// QvMediaPlayer. The toolkit gives any thread its JNI environment (attaching
// a native thread for one piece of work), raises Java exceptions and
// registers natives.
//
// Threads: sVm is written once, by JNI_OnLoad; everything here may then be
// called on any thread, including threads the VM does not know.
#pragma once

#include <jni.h>

extern "C" {

extern JavaVM* sVm;  // set by JNI_OnLoad, never freed
extern const char program_name[8];
extern const int program_birth_year;

// The calling thread's JNI environment. A thread the VM does not know is
// attached, and only then is *attached set to 1, so the caller sets it to 0
// first and calls detachCurThread() afterwards exactly when it reads 1.
// Null when attaching fails.
JNIEnv* getJNIEnv(int* attached);
void detachCurThread();

// Raises a new exception of className (JNI form) with msg, or with no
// message when msg is null: 0. -1 when the class is missing; the VM's own
// error for the missing class is then pending.
int jniThrowException(JNIEnv* env, const char* className, const char* msg);

// Registers count natives on className: 0, or -1 when the class is missing
// or RegisterNatives refuses (the VM's error is then pending).
int jniRegisterNativeMethods(JNIEnv* env, const char* className,
                             const JNINativeMethod* methods, int count);

// The two natives of com/tavrin/qvplayer/RegisterCodec: 0 or -1.
int register_android_media_FFMpeg(JNIEnv* env);

}  // extern "C"
