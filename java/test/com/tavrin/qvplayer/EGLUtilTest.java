package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/** The host's EGLUtil on Mesa, alone and behind the library's JNI bridge. */
class EGLUtilTest {
    @AfterEach
    void restore() {
        EGLUtil.setWindowed(false);
        EGLUtil.setReadback(false);
        EGLUtil.setSize(640, 360);
    }

    private static int[] size() {
        int[] size = {-1, -1};
        EGLUtil.UpdateSize(size);
        return size;
    }

    @Test
    void headlessContextOnThisThread() {
        EGLUtil.setSize(64, 48);
        assertTrue(EGLUtil.InitEGL());
        try {
            assertArrayEquals(new int[] {64, 48}, size());
            long frames = EGLUtil.framesPresented();
            EGLUtil.UpdateSurface();
            assertEquals(frames + 1, EGLUtil.framesPresented());
        } finally {
            EGLUtil.ReleaseEGL();
        }
        assertArrayEquals(new int[] {0, 0}, size());
        EGLUtil.ReleaseEGL();
    }

    @Test
    void nothingBeforeInit() throws Exception {
        ExecutorService fresh = Executors.newSingleThreadExecutor();
        try {
            fresh.submit(() -> {
                EGLUtil.ReleaseEGL();
                long frames = EGLUtil.framesPresented();
                EGLUtil.UpdateSurface();
                assertEquals(frames, EGLUtil.framesPresented());
                assertArrayEquals(new int[] {0, 0}, size());
                return null;
            }).get();
        } finally {
            fresh.shutdownNow();
        }
    }

    @Test
    void badSizeIsRefused() {
        assertThrows(IllegalArgumentException.class, () -> EGLUtil.setSize(0, 10));
        assertThrows(IllegalArgumentException.class, () -> EGLUtil.setSize(10, -1));
    }

    private static void assertColour(int red, int green, int blue) {
        int[] size = {0, 0};
        byte[] rgba = EGLUtil.lastFrame(size);
        assertNotNull(rgba);
        assertArrayEquals(new int[] {32, 16}, size);
        assertEquals(32 * 16 * 4, rgba.length);
        for (int i : new int[] {0, rgba.length / 2, rgba.length - 4}) {
            assertEquals(red, rgba[i] & 0xff);
            assertEquals(green, rgba[i + 1] & 0xff);
            assertEquals(blue, rgba[i + 2] & 0xff);
            assertEquals(255, rgba[i + 3] & 0xff);
        }
    }

    /** The library's JNI bridge on a native thread draws through the context it made current there. */
    @Test
    void drawingThroughTheJniBridgeOnNativeThreads() {
        QvMediaPlayer.setEGLClassPath("com/tavrin/qvplayer/EGLUtil");
        EGLUtil.setSize(32, 16);
        EGLUtil.setReadback(true);
        long egl = NativeHelper.newEGL();
        try {
            assertArrayEquals(new int[] {1, 32, 16}, NativeHelper.drawOnNativeThread(egl, 1, 0, 0));
            assertColour(255, 0, 0);
            assertArrayEquals(new int[] {1, 32, 16}, NativeHelper.drawOnNativeThread(egl, 0, 0, 1));
            assertColour(0, 0, 255);
        } finally {
            NativeHelper.deleteEGL(egl);
        }
    }

    @Test
    void eachThreadHasItsOwnContext() throws Exception {
        int threads = 3;
        CyclicBarrier allInitialised = new CyclicBarrier(threads);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<int[]>> results = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                results.add(pool.submit((Callable<int[]>) () -> {
                    boolean ok = EGLUtil.InitEGL();
                    allInitialised.await();
                    int[] s = size();
                    EGLUtil.UpdateSurface();
                    EGLUtil.ReleaseEGL();
                    return new int[] {ok ? 1 : 0, s[0], s[1]};
                }));
            }
            for (Future<int[]> f : results) {
                assertArrayEquals(new int[] {1, 640, 360}, f.get());
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void windowWhereADisplayIsReachable() {
        assumeTrue(EGLUtil.windowAvailable(), "no X display");
        EGLUtil.setWindowed(true);
        EGLUtil.setSize(200, 100);
        assertTrue(EGLUtil.InitEGL());
        try {
            assertArrayEquals(new int[] {200, 100}, size());
            EGLUtil.UpdateSurface();
        } finally {
            EGLUtil.ReleaseEGL();
        }
    }
}
