package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Paths of the test media, and a recorder of the events a player delivers. */
final class TestSupport {
    private TestSupport() {
    }

    /** A file the build made into its fixtures folder. */
    static String fixture(String name) {
        File file = new File(System.getProperty("qvtest.fixtures"), name);
        assertTrue(file.isFile(), "fixture missing: " + file);
        return file.getPath();
    }

    /** A real-world sample beside the project; skips the test without it. */
    static String sharedMedia(String name) {
        File file = new File(System.getProperty("qvtest.sharedMedia"), name);
        assumeTrue(file.isFile(), "no shared media: " + file);
        return file.getPath();
    }

    static String missingFile() {
        return new File(System.getProperty("java.io.tmpdir"), "qvplayer-no-such-file.mp4").getPath();
    }

    /** One delivered event: the engine's code, or for info the MEDIA_INFO code. */
    static final class Delivered {
        final int what;
        final int arg1;
        final int arg2;
        final Thread thread;

        Delivered(int what, int arg1, int arg2) {
            this.what = what;
            this.arg1 = arg1;
            this.arg2 = arg2;
            this.thread = Thread.currentThread();
        }

        @Override
        public String toString() {
            return what + "(" + arg1 + "," + arg2 + ")";
        }
    }

    /** Installs every listener on a player and records what they receive. */
    static final class Events {
        private final List<Delivered> mDelivered = new ArrayList<>();  // guarded by this

        Events(QvMediaPlayer player) {
            player.setOnPreparedListener(mp -> add(QvMediaPlayer.EVENT_PREPARED, 0, 0));
            player.setOnCompletionListener(mp -> add(QvMediaPlayer.EVENT_PLAYBACK_COMPLETE, 0, 0));
            player.setOnErrorListener((mp, what, extra) -> add(what, extra, 0));
            player.setOnBufferingUpdateListener(
                    (mp, percent) -> add(QvMediaPlayer.EVENT_BUFFERING_PERCENT, percent, 0));
            player.setOnSeekCompleteListener(mp -> add(QvMediaPlayer.EVENT_SEEK_COMPLETE, 0, 0));
            player.setOnVideoSizeChangedListener((mp, w, h) -> add(QvMediaPlayer.EVENT_VIDEO_SIZE, w, h));
            player.setOnInfoListener((mp, what, extra) -> add(what, extra, 0));
        }

        private synchronized void add(int what, int arg1, int arg2) {
            mDelivered.add(new Delivered(what, arg1, arg2));
            notifyAll();
        }

        synchronized List<Delivered> all() {
            return new ArrayList<>(mDelivered);
        }

        synchronized List<Integer> codes() {
            List<Integer> codes = new ArrayList<>();
            for (Delivered d : mDelivered) {
                codes.add(d.what);
            }
            return codes;
        }

        /** Waits until an event with this code was delivered; it, or null. */
        synchronized Delivered await(int what, long timeoutMs) throws InterruptedException {
            long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
            while (true) {
                for (Delivered d : mDelivered) {
                    if (d.what == what) {
                        return d;
                    }
                }
                long left = end - System.nanoTime();
                if (left <= 0) {
                    return null;
                }
                TimeUnit.NANOSECONDS.timedWait(this, left);
            }
        }
    }
}
