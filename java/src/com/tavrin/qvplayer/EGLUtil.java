package com.tavrin.qvplayer;

/**
 * The EGL side of the video output on a Linux host, on Mesa (libqveglutil).
 * The library calls the four upper-case methods on its video renderer
 * thread; each works on the EGL bridge of the calling thread, which InitEGL
 * creates and ReleaseEGL drops, so several players can draw at once.
 *
 * <p>Headless by default: a pbuffer of {@link #setSize} pixels. With
 * {@link #setWindowed} a resizable X11 window instead, where $DISPLAY names a
 * server. The settings apply to bridges created afterwards.
 */
public final class EGLUtil {
    static {
        System.loadLibrary("qveglutil");
    }

    private static volatile boolean sWindowed;
    private static volatile int sWidth = 640;
    private static volatile int sHeight = 360;
    private static volatile boolean sReadback;

    private EGLUtil() {
    }

    /** Creates a GLES 2 context with a surface, current on this thread. */
    public static boolean InitEGL() {
        return nativeInitEGL(sWindowed, sWidth, sHeight, sReadback);
    }

    /** Releases this thread's context and surface; safe without InitEGL. */
    public static void ReleaseEGL() {
        nativeReleaseEGL();
    }

    /** Shows what was drawn since the last call. */
    public static void UpdateSurface() {
        nativeUpdateSurface();
    }

    /** Writes the surface's width and height into size[0] and size[1]. */
    public static void UpdateSize(int[] size) {
        nativeUpdateSize(size);
    }

    /** Window (true) or headless pbuffer (false) for the next InitEGL. */
    public static void setWindowed(boolean windowed) {
        sWindowed = windowed;
    }

    /** Whether an X11 window can be opened here. */
    public static boolean windowAvailable() {
        return nativeWindowAvailable();
    }

    /** Size of the pbuffer, or the window's first size. */
    public static void setSize(int width, int height) {
        if (width <= 0 || height <= 0) {
            throw new IllegalArgumentException("size " + width + "x" + height);
        }
        sWidth = width;
        sHeight = height;
    }

    /** Keeps a copy of each picture shown, for {@link #lastFrame}. */
    public static void setReadback(boolean readback) {
        sReadback = readback;
    }

    /** Pictures shown so far by all bridges of the process. */
    public static long framesPresented() {
        return nativeFramesPresented();
    }

    /**
     * The last picture shown by a bridge with readback: RGBA rows, top
     * first, with its width and height in size[0] and size[1]; null when
     * there is none yet.
     */
    public static byte[] lastFrame(int[] size) {
        return nativeLastFrame(size);
    }

    private static native boolean nativeInitEGL(boolean windowed, int width, int height, boolean readback);

    private static native void nativeReleaseEGL();

    private static native void nativeUpdateSurface();

    private static native void nativeUpdateSize(int[] size);

    private static native boolean nativeWindowAvailable();

    private static native long nativeFramesPresented();

    private static native byte[] nativeLastFrame(int[] size);
}
