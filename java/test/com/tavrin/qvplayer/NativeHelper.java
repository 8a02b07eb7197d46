package com.tavrin.qvplayer;

/** Test natives (libqvjnitest) that drive the binding from native threads. */
final class NativeHelper {
    static {
        // The binding first: the helper links it and needs its VM and ids.
        try {
            Class.forName("com.tavrin.qvplayer.QvMediaPlayer");
        } catch (ClassNotFoundException e) {
            throw new AssertionError(e);
        }
        System.loadLibrary("qvjnitest");
    }

    private NativeHelper() {
    }

    /** JNI global references to the object (a class object counts too). */
    static native int globalRefsTo(Object object);

    /** A listener bridge for thiz with weakThis, made on this thread. */
    static native long newListener(Object thiz, Object weakThis);

    static native void deleteListener(long listener);

    static native void deleteListenerOnNativeThread(long listener);

    /** notify on this thread; whether it is still attached afterwards. */
    static native boolean notifyHere(long listener, int msg, int ext1, int ext2);

    /**
     * notify on a new native thread, attached beforehand when attachFirst;
     * whether the thread was attached right after notify returned.
     */
    static native boolean notifyOnNativeThread(long listener, int msg, int ext1, int ext2, boolean attachFirst);

    /** A JNI EGL bridge made on this thread; its exception propagates. */
    static native long newEGL();

    static native void deleteEGL(long egl);

    /**
     * InitEGL, UpdateSize from width0 x height0, UpdateSurface, ReleaseEGL:
     * {init result (1/0), width, height, attached after each call (1/0, -1
     * when it varied)}.
     */
    static native int[] eglOpsOnNativeThread(long egl, int width0, int height0);

    static native int[] eglOpsHere(long egl, int width0, int height0);

    /** The same operations on a bridge whose class was not found. */
    static native int[] classlessEglOps();

    /**
     * On a new native thread, as the presenter does: InitEGL, UpdateSize,
     * clear to the colour, UpdateSurface, ReleaseEGL; {init result (1/0),
     * width, height}.
     */
    static native int[] drawOnNativeThread(long egl, float red, float green, float blue);

    static native String eglClassPath();

    /** {attach flag, environment obtained, attached after detachCurThread}. */
    static native int[] getJNIEnvOnNativeThread();

    /** {attach flag, the environment is the caller's}. */
    static native int[] getJNIEnvHere();

    /** jniThrowException; its result is then {@link #lastThrowResult()}. */
    static native void throwException(String className, String msg);

    static native int lastThrowResult();

    /** setenv, or unsetenv when value is null: the audio output finds its server there. */
    static native void setEnv(String name, String value);
}
