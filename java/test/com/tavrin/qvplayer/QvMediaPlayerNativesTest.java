package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import android.view.Surface;

import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.Consumer;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The natives of QvMediaPlayer: no player, bad arguments, exceptions and results. */
class QvMediaPlayerNativesTest {
    private static final String ISE = "java.lang.IllegalStateException";
    private static final String IAE = "java.lang.IllegalArgumentException";

    private final List<QvMediaPlayer> mPlayers = new ArrayList<>();

    @AfterEach
    void releaseAll() {
        QvMediaPlayer.sEventObserver = null;
        for (QvMediaPlayer p : mPlayers) {
            try {
                p.release();
            } catch (IllegalStateException e) {
                // The test released its native player itself.
            }
        }
    }

    private QvMediaPlayer newPlayer() {
        QvMediaPlayer p = new QvMediaPlayer();
        mPlayers.add(p);
        return p;
    }

    private static Field contextField() throws NoSuchFieldException {
        Field field = QvMediaPlayer.class.getDeclaredField("mNativeContext");
        field.setAccessible(true);
        return field;
    }

    /** Every locked native, and the unlocked ones that look for a player: the exception without one (null: none). */
    static Stream<Arguments> withoutPlayer() {
        return Stream.of(
                Arguments.of("setDataSource", (Consumer<QvMediaPlayer>) p -> p.setDataSource("a.mp4"), ISE, null),
                Arguments.of("_setVideoSurface", (Consumer<QvMediaPlayer>) p -> p._setVideoSurface(new Surface()), IAE,
                        "com_tavrin_qvplayer_QvQvPlayer_setVideoSurface"),
                Arguments.of("prepare", (Consumer<QvMediaPlayer>) QvMediaPlayer::prepare, ISE,
                        "com_tavrin_qvplayer_QvQvPlayer_prepare failed"),
                Arguments.of("prepareAsync", (Consumer<QvMediaPlayer>) QvMediaPlayer::prepareAsync, ISE,
                        "com_tavrin_qvplayer_QvQvPlayer_prepare failed"),
                Arguments.of("_start", (Consumer<QvMediaPlayer>) QvMediaPlayer::_start, ISE,
                        "com_tavrin_qvplayer_QvQvPlayer_start failed"),
                Arguments.of("_stop", (Consumer<QvMediaPlayer>) QvMediaPlayer::_stop, ISE,
                        "com_tavrin_qvplayer_QvQvPlayer_stop failed"),
                Arguments.of("_pause", (Consumer<QvMediaPlayer>) QvMediaPlayer::_pause, ISE,
                        "com_tavrin_qvplayer_QvQvPlayer_pause failed"),
                Arguments.of("getVideoWidth", (Consumer<QvMediaPlayer>) QvMediaPlayer::getVideoWidth, ISE, null),
                Arguments.of("getVideoHeight", (Consumer<QvMediaPlayer>) QvMediaPlayer::getVideoHeight, ISE, null),
                Arguments.of("getCurrentPosition", (Consumer<QvMediaPlayer>) QvMediaPlayer::getCurrentPosition, ISE,
                        null),
                Arguments.of("getDuration", (Consumer<QvMediaPlayer>) QvMediaPlayer::getDuration, ISE, null),
                Arguments.of("_release", (Consumer<QvMediaPlayer>) QvMediaPlayer::_release, ISE, null),
                Arguments.of("_reset", (Consumer<QvMediaPlayer>) QvMediaPlayer::_reset, ISE, null),
                Arguments.of("setAudioStreamType", (Consumer<QvMediaPlayer>) p -> p.setAudioStreamType(3), ISE, null),
                Arguments.of("suspend", (Consumer<QvMediaPlayer>) QvMediaPlayer::suspend, ISE, null),
                Arguments.of("resume", (Consumer<QvMediaPlayer>) QvMediaPlayer::resume, ISE, null),
                Arguments.of("seekTo", (Consumer<QvMediaPlayer>) p -> p.seekTo(1000), null, null),
                Arguments.of("isPlaying", (Consumer<QvMediaPlayer>) p -> assertFalse(p.isPlaying()), null, null),
                Arguments.of("isSeeking", (Consumer<QvMediaPlayer>) p -> assertFalse(p.isSeeking()), null, null));
    }

    private static void expect(Consumer<QvMediaPlayer> call, QvMediaPlayer p, String exception, String message) {
        if (exception == null) {
            assertDoesNotThrow(() -> call.accept(p));
            return;
        }
        RuntimeException e = assertThrows(RuntimeException.class, () -> call.accept(p));
        assertEquals(exception, e.getClass().getName());
        assertEquals(message, e.getMessage());
    }

    @ParameterizedTest(name = "{0} after _release")
    @MethodSource("withoutPlayer")
    void releasedPlayer(String name, Consumer<QvMediaPlayer> call, String exception, String message) {
        QvMediaPlayer p = newPlayer();
        p._release();
        expect(call, p, exception, message);
    }

    @ParameterizedTest(name = "{0} with a stale handle")
    @MethodSource("withoutPlayer")
    void staleHandleFindsNoPlayer(String name, Consumer<QvMediaPlayer> call, String exception, String message)
            throws Exception {
        QvMediaPlayer p = newPlayer();
        int handle = contextField().getInt(p);
        assertNotEquals(0, handle);
        p._release();
        assertEquals(0, contextField().getInt(p));
        contextField().setInt(p, handle);
        expect(call, p, exception, message);
        contextField().setInt(p, 0);
    }

    @ParameterizedTest(name = "{0} with a forged handle")
    @MethodSource("withoutPlayer")
    void forgedHandleFindsNoPlayer(String name, Consumer<QvMediaPlayer> call, String exception, String message)
            throws Exception {
        QvMediaPlayer p = newPlayer();
        int own = contextField().getInt(p);
        contextField().setInt(p, own ^ 0x5a5a0000);
        expect(call, p, exception, message);
        contextField().setInt(p, own);
    }

    @Test
    void newPlayerAnswersWithoutExceptions() {
        QvMediaPlayer p = newPlayer();
        assertEquals(0, p.getVideoWidth());
        assertEquals(0, p.getVideoHeight());
        assertEquals(0, p.getDuration());
        assertEquals(0, p.getCurrentPosition());
        assertFalse(p.isPlaying());
        assertFalse(p.isSeeking());
        assertDoesNotThrow(() -> p.setAudioStreamType(3));
        assertDoesNotThrow(() -> p.setSurface(new Surface()));
        p.pause();
        p.stop();
    }

    @Test
    void playersGetDistinctHandles() throws Exception {
        QvMediaPlayer a = newPlayer();
        QvMediaPlayer b = newPlayer();
        assertNotEquals(0, contextField().getInt(a));
        assertNotEquals(contextField().getInt(a), contextField().getInt(b));
    }

    @Test
    void releaseTwiceRaisesWithoutMessage() {
        QvMediaPlayer p = newPlayer();
        p._release();
        IllegalStateException e = assertThrows(IllegalStateException.class, p::_release);
        assertNull(e.getMessage());
    }

    @Test
    void publicReleaseMayBeCalledAgain() {
        QvMediaPlayer p = newPlayer();
        p.release();
        assertDoesNotThrow(p::release);
    }

    @Test
    void suspendAndResumeGiveZero() {
        QvMediaPlayer p = newPlayer();
        assertEquals(0, p.suspend());
        assertEquals(0, p.resume());
        assertEquals(0, p.getVideoWidth());
    }

    @Test
    void nullDataSourceRaisesAndLeavesThePlayerIdle() throws InterruptedException {
        QvMediaPlayer p = newPlayer();
        TestSupport.Events events = new TestSupport.Events(p);
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> p.setDataSource(null));
        assertNull(e.getMessage());
        // Still idle: a path is accepted and preparation gets as far as opening it.
        p.setDataSource(TestSupport.missingFile());
        assertThrows(IllegalStateException.class, p::prepare);
        assertNotNull(events.await(QvMediaPlayer.EVENT_OPEN_FAILED, 5000));
        assertFalse(events.codes().contains(QvMediaPlayer.EVENT_ERROR), events.codes().toString());
    }

    @Test
    void emptyDataSourceIsRefusedByEvent() throws InterruptedException {
        QvMediaPlayer p = newPlayer();
        TestSupport.Events events = new TestSupport.Events(p);
        assertDoesNotThrow(() -> p.setDataSource(""));
        assertNotNull(events.await(QvMediaPlayer.EVENT_ERROR, 5000));
        // The player is in its error state: preparation is refused.
        assertThrows(IllegalStateException.class, p::prepare);
        assertNotNull(events.await(QvMediaPlayer.EVENT_PREPARE_FAILED, 5000));
    }

    @Test
    void nullSurfaceRaises() {
        QvMediaPlayer p = newPlayer();
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> p.setSurface(null));
        assertEquals("com_tavrin_qvplayer_QvQvPlayer_setVideoSurface", e.getMessage());
    }

    @Test
    void nullEglPathRaises() {
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> QvMediaPlayer.setEGLClassPath(null));
        assertNull(e.getMessage());
    }

    @Test
    void prepareOfMissingFilePostsOpenFailedBeforeRaising() throws InterruptedException {
        QvMediaPlayer p = newPlayer();
        TestSupport.Events events = new TestSupport.Events(p);
        List<String> order = Collections.synchronizedList(new ArrayList<>());
        Thread caller = Thread.currentThread();
        QvMediaPlayer.sEventObserver = (ref, what, arg1, arg2, obj) -> order.add(what
                + (ref == p.mWeakThis && obj == null ? "" : " with other objects")
                + (Thread.currentThread() == caller ? " on caller" : " elsewhere"));
        p.setDataSource(TestSupport.missingFile());
        IllegalStateException e = assertThrows(IllegalStateException.class, p::prepare);
        order.add("exception");
        assertEquals("com_tavrin_qvplayer_QvQvPlayer_prepare failed", e.getMessage());
        assertEquals(List.of(QvMediaPlayer.EVENT_OPEN_FAILED + " on caller", "exception"), order);
        TestSupport.Delivered d = events.await(QvMediaPlayer.EVENT_OPEN_FAILED, 5000);
        assertNotNull(d);
        assertEquals(0, d.arg1);
        assertNotSame(caller, d.thread);
    }

    @Test
    void prepareOfRealFileReportsItsSizeOnTheCallingThread() throws InterruptedException {
        QvMediaPlayer p = newPlayer();
        TestSupport.Events events = new TestSupport.Events(p);
        List<String> order = Collections.synchronizedList(new ArrayList<>());
        Thread caller = Thread.currentThread();
        // Everything the caller's thread posts; from elsewhere only what preparation alone may post.
        QvMediaPlayer.sEventObserver = (ref, what, arg1, arg2, obj) -> {
            boolean onCaller = Thread.currentThread() == caller;
            if (onCaller || what == QvMediaPlayer.EVENT_VIDEO_SIZE || what == QvMediaPlayer.EVENT_PREPARED) {
                order.add(what + "(" + arg1 + "," + arg2 + ")"
                        + (ref == p.mWeakThis && obj == null ? "" : " with other objects")
                        + (onCaller ? " on caller" : " elsewhere"));
            }
        };
        // make-fixtures.sh draws this clip at 320 x 240.
        p.setDataSource(TestSupport.fixture("av_h264_aac.mp4"));
        assertDoesNotThrow(p::prepare);
        order.add("returned");
        assertEquals(List.of(QvMediaPlayer.EVENT_VIDEO_SIZE + "(320,240) on caller",
                QvMediaPlayer.EVENT_PREPARED + "(0,0) on caller", "returned"), order);
        assertEquals(320, p.getVideoWidth());
        assertEquals(240, p.getVideoHeight());
        // The listeners get them too, in that order, on the event thread.
        assertNotNull(events.await(QvMediaPlayer.EVENT_PREPARED, 5000));
        List<String> delivered = new ArrayList<>();
        for (TestSupport.Delivered d : events.all()) {
            if (d.what == QvMediaPlayer.EVENT_VIDEO_SIZE || d.what == QvMediaPlayer.EVENT_PREPARED) {
                delivered.add(d + (d.thread == caller ? " on caller" : ""));
            }
        }
        assertEquals(List.of(QvMediaPlayer.EVENT_VIDEO_SIZE + "(320,240)", QvMediaPlayer.EVENT_PREPARED + "(0,0)"),
                delivered);
    }

    @Test
    void prepareAsyncOfMissingFileReportsFromANativeThreadThatIsDetachedAfterwards() throws Exception {
        QvMediaPlayer p = newPlayer();
        TestSupport.Events events = new TestSupport.Events(p);
        List<Thread> posters = Collections.synchronizedList(new ArrayList<>());
        QvMediaPlayer.sEventObserver = (ref, what, arg1, arg2, obj) -> {
            if (ref == p.mWeakThis && what == QvMediaPlayer.EVENT_OPEN_FAILED && obj == null) {
                posters.add(Thread.currentThread());
            }
        };
        p.setDataSource(TestSupport.missingFile());
        p.prepareAsync();
        assertNotNull(events.await(QvMediaPlayer.EVENT_OPEN_FAILED, 10000));
        assertEquals(1, posters.size());
        Thread poster = posters.get(0);
        assertNotSame(Thread.currentThread(), poster);
        // Detaching ends the Java side of an attached native thread.
        poster.join(10000);
        assertFalse(poster.isAlive(), "the preparation thread stayed attached");
    }

    @Test
    void playersOnSeveralThreadsEachGetTheirOwnEvents() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(4);
        try {
            List<Future<?>> results = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                results.add(pool.submit(() -> {
                    for (int i = 0; i < 15; i++) {
                        QvMediaPlayer p = new QvMediaPlayer();
                        TestSupport.Events events = new TestSupport.Events(p);
                        p.setDataSource(TestSupport.missingFile());
                        if (i % 2 == 0) {
                            assertThrows(IllegalStateException.class, p::prepare);
                        } else {
                            p.prepareAsync();
                        }
                        assertNotNull(events.await(QvMediaPlayer.EVENT_OPEN_FAILED, 10000));
                        p.release();
                        assertEquals(List.of(QvMediaPlayer.EVENT_OPEN_FAILED), events.codes());
                    }
                    return null;
                }));
            }
            for (Future<?> f : results) {
                f.get();
            }
        } finally {
            pool.shutdownNow();
        }
    }
}
