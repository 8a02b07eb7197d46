package com.tavrin.qvplayer;

import java.util.concurrent.atomic.AtomicInteger;

/** An EGL class that records its calls, for the bridge tests. */
public final class FakeEGL {
    static final String PATH = "com/tavrin/qvplayer/FakeEGL";

    static volatile boolean initResult = true;
    static volatile int width = 320;
    static volatile int height = 240;
    static volatile boolean failUpdateSize;
    static final AtomicInteger calls = new AtomicInteger();
    static volatile Thread lastThread;

    private FakeEGL() {
    }

    static void reset() {
        initResult = true;
        width = 320;
        height = 240;
        failUpdateSize = false;
        calls.set(0);
        lastThread = null;
    }

    private static void record() {
        calls.incrementAndGet();
        lastThread = Thread.currentThread();
    }

    public static boolean InitEGL() {
        record();
        return initResult;
    }

    public static void ReleaseEGL() {
        record();
    }

    public static void UpdateSurface() {
        record();
    }

    public static void UpdateSize(int[] size) {
        record();
        if (failUpdateSize) {
            throw new IllegalStateException("no surface");
        }
        size[0] = width;
        size[1] = height;
    }
}
