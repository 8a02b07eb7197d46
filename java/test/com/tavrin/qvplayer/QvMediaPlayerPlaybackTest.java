package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Whole files played through the Java API: sound into a private PulseAudio
 * server, whose sink is recorded, and picture through headless EGLUtil.
 */
class QvMediaPlayerPlaybackTest {
    private static final int RATE = 48000;
    private static final String CLIP = "tone1k_25fps.mp4";  // 320x240, 25 fps, 3 s of a 1 kHz tone
    private static final int CLIP_MS = 3000;

    private static PulseServer sServer;
    // What postEventFromNative received, per player (keyed by its weak reference).
    private static final Map<Object, List<Posted>> sPosted = new ConcurrentHashMap<>();

    private static final class Posted {
        final int what;
        final Thread thread;

        Posted(int what) {
            this.what = what;
            this.thread = Thread.currentThread();
        }
    }

    @BeforeAll
    static void startServer() throws Exception {
        sServer = PulseServer.start(RATE);
        assumeTrue(sServer != null, "no PulseAudio server can run here");
        // Before any track exists: the audio output reads these when it makes one.
        NativeHelper.setEnv("PULSE_SERVER", sServer.address());
        NativeHelper.setEnv("PULSE_CLIENTCONFIG", sServer.clientConfig());
        NativeHelper.setEnv("QV_AUDIO_SINK", "pulse");
        EGLUtil.setWindowed(false);
        EGLUtil.setSize(320, 240);
        EGLUtil.setReadback(true);
        QvMediaPlayer.sEventObserver = (ref, what, arg1, arg2, obj) ->
                sPosted.computeIfAbsent(ref, r -> Collections.synchronizedList(new ArrayList<>())).add(new Posted(what));
    }

    @AfterAll
    static void stopServer() throws Exception {
        QvMediaPlayer.sEventObserver = null;
        EGLUtil.setReadback(false);
        EGLUtil.setSize(640, 360);
        NativeHelper.setEnv("QV_AUDIO_SINK", null);
        NativeHelper.setEnv("PULSE_SERVER", null);
        NativeHelper.setEnv("PULSE_CLIENTCONFIG", null);
        if (sServer != null) {
            sServer.close();
        }
    }

    // --- helpers ---

    private static List<Posted> posted(QvMediaPlayer p) {
        return sPosted.computeIfAbsent(p.mWeakThis, r -> Collections.synchronizedList(new ArrayList<>()));
    }

    private static List<Integer> postedCodes(QvMediaPlayer p) {
        List<Integer> codes = new ArrayList<>();
        synchronized (posted(p)) {
            for (Posted e : posted(p)) {
                codes.add(e.what);
            }
        }
        return codes;
    }

    /** The code a listener sees for an engine code. */
    private static int delivered(int what) {
        switch (what) {
            case QvMediaPlayer.EVENT_BUFFERING_START:
                return QvMediaPlayer.MEDIA_INFO_BUFFERING_START;
            case QvMediaPlayer.EVENT_BUFFERING_END:
                return QvMediaPlayer.MEDIA_INFO_BUFFERING_END;
            default:
                return what;
        }
    }

    /**
     * Waits until every event posted so far has reached the listeners, then
     * checks they came in the posted order, all on the player's event thread.
     */
    private static List<Integer> deliveredInOrder(QvMediaPlayer p, TestSupport.Events events) throws Exception {
        List<Integer> expected = new ArrayList<>();
        for (int what : postedCodes(p)) {
            expected.add(delivered(what));
        }
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (events.all().size() < expected.size() && System.nanoTime() < end) {
            Thread.sleep(20);
        }
        List<TestSupport.Delivered> all = events.all();
        assertEquals(expected, events.codes());
        Thread eventThread = all.get(0).thread;
        assertEquals("QvMediaPlayer events", eventThread.getName());
        for (TestSupport.Delivered d : all) {
            assertSame(eventThread, d.thread, "delivered on another thread: " + d);
        }
        return events.codes();
    }

    /** Polls the position until it reaches atLeast; every sample, in order. */
    private static List<Integer> playUntil(QvMediaPlayer p, int atLeast, long timeoutMs) throws InterruptedException {
        List<Integer> samples = new ArrayList<>();
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (System.nanoTime() < end) {
            int pos = p.getCurrentPosition();
            samples.add(pos);
            if (pos >= atLeast) {
                return samples;
            }
            Thread.sleep(20);
        }
        throw new AssertionError("position " + samples.get(samples.size() - 1) + " never reached " + atLeast);
    }

    private static boolean stopsPlaying(QvMediaPlayer p, long timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (p.isPlaying()) {
            if (System.nanoTime() > end) {
                return false;
            }
            Thread.sleep(10);
        }
        return true;
    }

    private static void assertNonDecreasing(List<Integer> samples) {
        for (int i = 1; i < samples.size(); i++) {
            assertTrue(samples.get(i) >= samples.get(i - 1), "position went back: " + samples);
        }
    }

    private static int count(List<Integer> codes, int what) {
        return Collections.frequency(codes, what);
    }

    /** Buffering starts and ends alternate, start first. */
    private static void assertBufferingPaired(List<Integer> codes) {
        boolean buffering = false;
        for (int what : codes) {
            if (what == QvMediaPlayer.MEDIA_INFO_BUFFERING_START) {
                assertFalse(buffering, codes.toString());
                buffering = true;
            } else if (what == QvMediaPlayer.MEDIA_INFO_BUFFERING_END) {
                assertTrue(buffering, codes.toString());
                buffering = false;
            }
        }
    }

    /** Spans of sound in a recording, in milliseconds: {start, end}; gaps under 300 ms are bridged. */
    static List<long[]> soundSpans(short[] left, int rate) {
        int window = rate / 100;
        List<long[]> spans = new ArrayList<>();
        for (int w = 0; (w + 1) * window <= left.length; w++) {
            double energy = 0;
            for (int i = w * window; i < (w + 1) * window; i++) {
                energy += (double) left[i] * left[i];
            }
            if (Math.sqrt(energy / window) < 500) {
                continue;
            }
            long start = w * 10L;
            long[] last = spans.isEmpty() ? null : spans.get(spans.size() - 1);
            if (last != null && start - last[1] < 300) {
                last[1] = start + 10;
            } else {
                spans.add(new long[] {start, start + 10});
            }
        }
        return spans;
    }

    private static String describe(List<long[]> spans) {
        StringBuilder s = new StringBuilder();
        for (long[] span : spans) {
            s.append(String.format("[%d..%d ms] ", span[0], span[1]));
        }
        return s.toString();
    }

    private static long length(long[] span) {
        return span[1] - span[0];
    }

    /** The last picture shown holds the test pattern, not one flat colour. */
    private static void assertPictureShown() {
        int[] size = {0, 0};
        byte[] rgba = EGLUtil.lastFrame(size);
        assertNotNull(rgba, "no picture was shown");
        assertEquals(320, size[0]);
        assertEquals(240, size[1]);
        Set<Integer> colours = new HashSet<>();
        for (int i = 0; i + 3 < rgba.length; i += 4) {
            colours.add(((rgba[i] & 0xf0) << 4) | (rgba[i + 1] & 0xf0) | ((rgba[i + 2] & 0xf0) >> 4));
        }
        assertTrue(colours.size() >= 16, colours.size() + " colours in the last picture");
    }

    // --- tests ---

    @Test
    void playsWithPauseAndSeekBackToCompletion() throws Exception {
        try (PulseServer.Recorder recorder = new PulseServer.Recorder(sServer, RATE)) {
            assertTrue(recorder.awaitStarted(5000), "parec records nothing");
            QvMediaPlayer p = new QvMediaPlayer();
            TestSupport.Events events = new TestSupport.Events(p);
            int pausedAt;
            try {
                p.setDataSource(TestSupport.fixture(CLIP));
                p.prepareAsync();
                assertNotNull(events.await(QvMediaPlayer.EVENT_PREPARED, 10000), events.codes().toString());
                assertEquals(List.of(QvMediaPlayer.EVENT_VIDEO_SIZE, QvMediaPlayer.EVENT_PREPARED), events.codes());
                TestSupport.Delivered size = events.all().get(0);
                assertEquals(320, size.arg1);
                assertEquals(240, size.arg2);
                assertEquals(320, p.getVideoWidth());
                assertEquals(240, p.getVideoHeight());
                assertTrue(Math.abs(p.getDuration() - CLIP_MS) <= 100, "duration " + p.getDuration());
                assertFalse(p.isPlaying());

                long frames0 = EGLUtil.framesPresented();
                long started = System.nanoTime();
                p.start();
                assertTrue(p.isPlaying());
                List<Integer> first = playUntil(p, 1200, 10000);
                long playedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
                assertNonDecreasing(first);
                // Paced by the sound: not much faster than real time.
                assertTrue(playedMs >= 800, "1200 ms of media in " + playedMs + " ms");

                p.pause();
                assertFalse(p.isPlaying());
                Thread.sleep(300);  // what was under way settles
                pausedAt = p.getCurrentPosition();
                Thread.sleep(1000);
                int stillAt = p.getCurrentPosition();
                assertTrue(stillAt - pausedAt <= 100, "moved from " + pausedAt + " to " + stillAt + " while paused");

                // Back to the start while paused: carried out without playing.
                p.seekTo(0);
                assertNotNull(events.await(QvMediaPlayer.EVENT_SEEK_COMPLETE, 10000), events.codes().toString());
                assertFalse(p.isSeeking());
                assertFalse(p.isPlaying());
                assertTrue(p.getCurrentPosition() < 300, "position " + p.getCurrentPosition() + " after the seek");

                p.start();
                assertTrue(p.isPlaying());
                List<Integer> second = playUntil(p, 1000, 10000);
                assertNonDecreasing(second);
                TestSupport.Delivered done = events.await(QvMediaPlayer.EVENT_PLAYBACK_COMPLETE, 20000);
                assertNotNull(done, events.codes().toString());
                int endPos = p.getCurrentPosition();
                assertTrue(endPos >= CLIP_MS - 400 && endPos <= CLIP_MS + 100, "position " + endPos + " at the end");
                // The demux thread posts the event, then changes the state.
                assertTrue(stopsPlaying(p, 2000), "still playing after the completion event");

                // The last sound still queued plays out; then stop is quiet.
                Thread.sleep(1000);
                p.stop();
                assertEquals(endPos, p.getCurrentPosition());
                List<Integer> codes = deliveredInOrder(p, events);
                assertEquals(QvMediaPlayer.EVENT_VIDEO_SIZE, codes.get(0));
                assertEquals(QvMediaPlayer.EVENT_PREPARED, codes.get(1));
                assertEquals(1, count(codes, QvMediaPlayer.EVENT_SEEK_COMPLETE), codes.toString());
                assertEquals(1, count(codes, QvMediaPlayer.EVENT_PLAYBACK_COMPLETE), codes.toString());
                assertEquals(0, count(codes, QvMediaPlayer.EVENT_ERROR), codes.toString());
                assertEquals(0, count(codes, QvMediaPlayer.EVENT_SEEK_FAILED), codes.toString());
                // After completion at most the end of a buffering episode follows.
                for (int what : codes.subList(codes.indexOf(QvMediaPlayer.EVENT_PLAYBACK_COMPLETE) + 1, codes.size())) {
                    assertEquals(QvMediaPlayer.MEDIA_INFO_BUFFERING_END, what, codes.toString());
                }
                assertBufferingPaired(codes);
                assertTrue(codes.contains(QvMediaPlayer.EVENT_BUFFERING_PERCENT), codes.toString());

                // About 1.3 s and then 3 s of media were shown at 25 fps.
                long frames = EGLUtil.framesPresented() - frames0;
                System.out.println("pause and seek: " + frames + " pictures, events " + codes
                        + ", paused at " + pausedAt + " ms, ended at " + endPos + " ms");
                assertTrue(frames >= 60 && frames <= 130, frames + " pictures shown");
                assertPictureShown();
            } finally {
                p.release();
            }

            List<long[]> spans = soundSpans(recorder.stop(), RATE);
            System.out.println("sound: " + describe(spans));
            assertEquals(2, spans.size(), "sound, silence while paused, sound again: " + describe(spans));
            long gap = spans.get(1)[0] - spans.get(0)[1];
            assertTrue(gap >= 800, "paused for " + gap + " ms: " + describe(spans));
            // Until the pause, give or take what was queued.
            assertTrue(Math.abs(length(spans.get(0)) - pausedAt) <= 500, pausedAt + " ms: " + describe(spans));
            // After the seek the whole clip plays.
            assertTrue(Math.abs(length(spans.get(1)) - CLIP_MS) <= 300, describe(spans));
        }
    }

    @Test
    void stopEndsPlaybackAndAResetPlayerPlaysAgain() throws Exception {
        try (PulseServer.Recorder recorder = new PulseServer.Recorder(sServer, RATE)) {
            assertTrue(recorder.awaitStarted(5000), "parec records nothing");
            QvMediaPlayer p = new QvMediaPlayer();
            TestSupport.Events events = new TestSupport.Events(p);
            Thread caller = Thread.currentThread();
            int stoppedAt;
            try {
                p.setDataSource(TestSupport.fixture(CLIP));
                p.prepare();
                // Synchronous: both events were posted on this thread before prepare returned.
                assertEquals(List.of(QvMediaPlayer.EVENT_VIDEO_SIZE, QvMediaPlayer.EVENT_PREPARED), postedCodes(p));
                for (Posted e : posted(p)) {
                    assertSame(caller, e.thread);
                }

                p.start();
                playUntil(p, 800, 10000);
                p.stop();
                // The ending demux thread reported before stop returned.
                assertTrue(postedCodes(p).contains(QvMediaPlayer.EVENT_PLAYBACK_COMPLETE), postedCodes(p).toString());
                assertFalse(p.isPlaying());
                stoppedAt = p.getCurrentPosition();
                assertTrue(stoppedAt >= 800 && stoppedAt < CLIP_MS - 500, "stopped at " + stoppedAt);
                Thread.sleep(500);
                assertEquals(stoppedAt, p.getCurrentPosition());
                assertNotNull(events.await(QvMediaPlayer.EVENT_PLAYBACK_COMPLETE, 5000));

                // A stopped player does not start again.
                p.start();
                assertNotNull(events.await(QvMediaPlayer.EVENT_ERROR, 5000), events.codes().toString());
                assertFalse(p.isPlaying());
                List<Integer> firstRun = deliveredInOrder(p, events);

                p.reset();
                assertEquals(0, p.getDuration());
                p.setDataSource(TestSupport.fixture(CLIP));
                p.prepare();
                p.start();
                long started = System.nanoTime();
                long end = started + TimeUnit.SECONDS.toNanos(20);
                while (count(events.codes(), QvMediaPlayer.EVENT_PLAYBACK_COMPLETE) < 2 && System.nanoTime() < end) {
                    Thread.sleep(20);
                }
                long playedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
                List<Integer> codes = events.codes();
                assertEquals(2, count(codes, QvMediaPlayer.EVENT_PLAYBACK_COMPLETE), codes.toString());
                assertTrue(playedMs >= CLIP_MS - 500, "played to the end in " + playedMs + " ms");
                assertTrue(p.getCurrentPosition() >= CLIP_MS - 400, "position " + p.getCurrentPosition());
                Thread.sleep(1000);
                p.stop();

                codes = deliveredInOrder(p, events);
                System.out.println("stop and replay: events " + codes + ", stopped at " + stoppedAt + " ms");
                List<Integer> secondRun = codes.subList(firstRun.size(), codes.size());
                assertEquals(QvMediaPlayer.EVENT_VIDEO_SIZE, secondRun.get(0), codes.toString());
                assertEquals(QvMediaPlayer.EVENT_PREPARED, secondRun.get(1), codes.toString());
                assertEquals(1, count(firstRun, QvMediaPlayer.EVENT_ERROR), codes.toString());
                assertEquals(0, count(secondRun, QvMediaPlayer.EVENT_ERROR), codes.toString());
                assertBufferingPaired(codes);
            } finally {
                p.release();
            }

            List<long[]> spans = soundSpans(recorder.stop(), RATE);
            System.out.println("sound: " + describe(spans));
            assertEquals(2, spans.size(), "the stopped run, then the whole clip: " + describe(spans));
            assertTrue(Math.abs(length(spans.get(0)) - stoppedAt) <= 500, stoppedAt + " ms: " + describe(spans));
            assertTrue(Math.abs(length(spans.get(1)) - CLIP_MS) <= 300, describe(spans));
        }
    }

    @Test
    void playersOnSeveralThreadsEachPlayToTheEnd() throws Exception {
        String[] clips = {"tone1k_25fps.mp4", "av_h264_aac.mp4", "e2e_frames.mp4"};
        int[] clipMs = {3000, 2000, 4000};
        CyclicBarrier prepared = new CyclicBarrier(clips.length);
        ExecutorService pool = Executors.newFixedThreadPool(clips.length);
        List<Thread> eventThreads = Collections.synchronizedList(new ArrayList<>());
        long frames0 = EGLUtil.framesPresented();
        try (PulseServer.Recorder recorder = new PulseServer.Recorder(sServer, RATE)) {
            assertTrue(recorder.awaitStarted(5000), "parec records nothing");
            List<Future<?>> results = new ArrayList<>();
            for (int i = 0; i < clips.length; i++) {
                final int index = i;
                results.add(pool.submit(() -> {
                    QvMediaPlayer p = new QvMediaPlayer();
                    TestSupport.Events events = new TestSupport.Events(p);
                    try {
                        p.setDataSource(TestSupport.fixture(clips[index]));
                        if (index == 0) {
                            p.prepare();
                        } else {
                            p.prepareAsync();
                        }
                        assertNotNull(events.await(QvMediaPlayer.EVENT_PREPARED, 10000), events.codes().toString());
                        prepared.await(20, TimeUnit.SECONDS);
                        long started = System.nanoTime();
                        p.start();
                        List<Integer> samples = new ArrayList<>();
                        long end = started + TimeUnit.SECONDS.toNanos(30);
                        while (events.await(QvMediaPlayer.EVENT_PLAYBACK_COMPLETE, 50) == null) {
                            samples.add(p.getCurrentPosition());
                            assertTrue(System.nanoTime() < end, clips[index] + " never completed: " + events.codes());
                        }
                        long playedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
                        // Each player paced by its own sound.
                        assertTrue(playedMs >= clipMs[index] - 500, clips[index] + " in " + playedMs + " ms");
                        // Each clock follows its own sound to the end, whatever the others do.
                        int endPos = p.getCurrentPosition();
                        assertTrue(endPos >= clipMs[index] - 400 && endPos <= clipMs[index] + 100,
                                clips[index] + " ended at " + endPos);
                        // -1 until the first position update.
                        samples.removeIf(s -> s < 0);
                        assertNonDecreasing(samples);
                        Thread.sleep(500);
                        p.stop();
                        List<Integer> codes = deliveredInOrder(p, events);
                        System.out.println(clips[index] + ": played in " + playedMs + " ms, ended at " + endPos
                                + " ms, events " + codes);
                        assertEquals(QvMediaPlayer.EVENT_VIDEO_SIZE, codes.get(0), clips[index] + " " + codes);
                        assertEquals(QvMediaPlayer.EVENT_PREPARED, codes.get(1), clips[index] + " " + codes);
                        assertEquals(1, count(codes, QvMediaPlayer.EVENT_PLAYBACK_COMPLETE), clips[index] + " " + codes);
                        assertEquals(0, count(codes, QvMediaPlayer.EVENT_ERROR), clips[index] + " " + codes);
                        assertBufferingPaired(codes);
                        eventThreads.add(events.all().get(0).thread);
                    } finally {
                        p.release();
                    }
                    return null;
                }));
            }
            for (Future<?> f : results) {
                f.get(90, TimeUnit.SECONDS);
            }
            assertEquals(clips.length, new HashSet<>(eventThreads).size(), "one event thread per player");
            for (Thread t : eventThreads) {
                assertNotSame(Thread.currentThread(), t);
            }
            // 9 s of media at 25 fps in all.
            long frames = EGLUtil.framesPresented() - frames0;
            System.out.println("three players: " + frames + " pictures");
            assertTrue(frames >= 110, frames + " pictures shown");

            List<long[]> spans = soundSpans(recorder.stop(), RATE);
            System.out.println("sound: " + describe(spans));
            assertEquals(1, spans.size(), "the three played together: " + describe(spans));
            assertTrue(Math.abs(length(spans.get(0)) - 4000) <= 400, describe(spans));
        } finally {
            pool.shutdownNow();
        }
    }
}
