package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The JNI EGL bridge: class path, class lookup, its four calls and their threads. */
class QvEGLTest {
    private static final String DEFAULT_PATH = "com/tavrin/qvplayer/EGLUtil";
    // The class the build generates with the longest name the path keeps.
    private static final String LONG_PATH = "com/tavrin/qvplayer/" + "a".repeat(200) + "/" + "b".repeat(200) + "/"
            + "c".repeat(200) + "/" + "d".repeat(200) + "/E" + "e".repeat(198);

    @BeforeEach
    void useFakeEGL() {
        FakeEGL.reset();
        QvMediaPlayer.setEGLClassPath(FakeEGL.PATH);
    }

    @AfterEach
    void restoreDefault() {
        QvMediaPlayer.setEGLClassPath(DEFAULT_PATH);
        QvMediaPlayer.sEventObserver = null;
    }

    private static void assertNoSuchClass() {
        RuntimeException e = assertThrows(RuntimeException.class, NativeHelper::newEGL);
        assertEquals(RuntimeException.class, e.getClass());
        assertEquals("Can't find EGLUtil", e.getMessage());
    }

    @Test
    void longClassExists() throws ClassNotFoundException {
        assertEquals(1023, LONG_PATH.length());
        assertNotNull(Class.forName(LONG_PATH.replace('/', '.')));
    }

    /** path given, path kept, whether the next bridge finds its class. */
    static Stream<Arguments> classPaths() {
        return Stream.of(
                Arguments.of("1023 characters", LONG_PATH, LONG_PATH, true),
                Arguments.of("1024 characters", LONG_PATH + "X", LONG_PATH, true),
                Arguments.of("2000 characters", LONG_PATH + "x".repeat(977), LONG_PATH, true),
                Arguments.of("empty", "", "", false),
                Arguments.of("no such class", "com/tavrin/qvplayer/NoSuchEGL", "com/tavrin/qvplayer/NoSuchEGL",
                        false),
                Arguments.of("dotted", "com.tavrin.qvplayer.FakeEGL", FakeEGL.PATH, true));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("classPaths")
    void setClassPath(String name, String path, String kept, boolean found) {
        QvMediaPlayer.setEGLClassPath(path);
        assertEquals(kept, NativeHelper.eglClassPath());
        if (found) {
            long egl = NativeHelper.newEGL();
            assertTrue(egl != 0);
            NativeHelper.deleteEGL(egl);
        } else {
            assertNoSuchClass();
        }
    }

    @Test
    void bridgeKeepsTheClassItFound() {
        long egl = NativeHelper.newEGL();
        QvMediaPlayer.setEGLClassPath("");
        assertNoSuchClass();
        assertArrayEquals(new int[] {1, 320, 240, 0}, NativeHelper.eglOpsOnNativeThread(egl, 0, 0));
        assertEquals(4, FakeEGL.calls.get());
        NativeHelper.deleteEGL(egl);
    }

    @Test
    void nativeThreadIsAttachedForEachCallOnly() throws InterruptedException {
        long egl = NativeHelper.newEGL();
        int[] result = NativeHelper.eglOpsOnNativeThread(egl, 0, 0);
        NativeHelper.deleteEGL(egl);
        // InitEGL true, 320 x 240, detached after every call.
        assertArrayEquals(new int[] {1, 320, 240, 0}, result);
        assertEquals(4, FakeEGL.calls.get());
        Thread renderer = FakeEGL.lastThread;
        assertNotSame(Thread.currentThread(), renderer);
        renderer.join(5000);
        assertFalse(renderer.isAlive());
    }

    @Test
    void javaThreadStaysAttached() {
        long egl = NativeHelper.newEGL();
        assertArrayEquals(new int[] {1, 320, 240, 1}, NativeHelper.eglOpsHere(egl, 0, 0));
        assertSame(Thread.currentThread(), FakeEGL.lastThread);
        NativeHelper.deleteEGL(egl);
    }

    /** what the Java class does, what InitEGL and UpdateSize give (from 5 x 5). */
    static Stream<Arguments> javaSides() {
        return Stream.of(
                Arguments.of("InitEGL false", (Runnable) () -> FakeEGL.initResult = false, 0, 320, 240),
                Arguments.of("no surface", (Runnable) () -> {
                    FakeEGL.width = 0;
                    FakeEGL.height = 0;
                }, 1, 0, 0),
                Arguments.of("UpdateSize throws", (Runnable) () -> FakeEGL.failUpdateSize = true, 1, 0, 0),
                Arguments.of("1920 x 1080", (Runnable) () -> {
                    FakeEGL.width = 1920;
                    FakeEGL.height = 1080;
                }, 1, 1920, 1080));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("javaSides")
    void resultsOfTheJavaClass(String name, Runnable setUp, int init, int width, int height) {
        setUp.run();
        long egl = NativeHelper.newEGL();
        assertArrayEquals(new int[] {init, width, height, 0}, NativeHelper.eglOpsOnNativeThread(egl, 5, 5));
        NativeHelper.deleteEGL(egl);
    }

    @Test
    void bridgeWithoutClassDoesNothing() {
        QvMediaPlayer.setEGLClassPath("com/tavrin/qvplayer/NoSuchEGL");
        // InitEGL false, sizes untouched, nothing left attached, no call.
        assertArrayEquals(new int[] {0, 7, 9, 0}, NativeHelper.classlessEglOps());
        assertEquals(0, FakeEGL.calls.get());
    }

    @Test
    void deletingTheBridgeReleasesItsClassReference() {
        int before = NativeHelper.globalRefsTo(FakeEGL.class);
        long egl = NativeHelper.newEGL();
        assertEquals(before + 1, NativeHelper.globalRefsTo(FakeEGL.class));
        NativeHelper.deleteEGL(egl);
        assertEquals(before, NativeHelper.globalRefsTo(FakeEGL.class));
    }

    @Test
    void aPlayerKeepsOneBridgeOverSeveralPreparations() {
        int before = NativeHelper.globalRefsTo(FakeEGL.class);
        QvMediaPlayer p = new QvMediaPlayer();
        try {
            p.setDataSource(TestSupport.missingFile());
            for (int i = 0; i < 3; i++) {
                assertThrows(IllegalStateException.class, p::prepare);
                assertEquals(before + 1, NativeHelper.globalRefsTo(FakeEGL.class));
            }
        } finally {
            p.release();
        }
        assertEquals(before, NativeHelper.globalRefsTo(FakeEGL.class));
    }

    /** A missing EGL class stops preparation at once: its error reaches the caller and nothing changes. */
    @Test
    void prepareWithoutEglClassChangesNothing() throws InterruptedException {
        QvMediaPlayer p = new QvMediaPlayer();
        try {
            TestSupport.Events events = new TestSupport.Events(p);
            List<Integer> posted = Collections.synchronizedList(new ArrayList<>());
            QvMediaPlayer.sEventObserver = (ref, what, arg1, arg2, obj) -> posted.add(what);
            p.setDataSource(TestSupport.missingFile());
            QvMediaPlayer.setEGLClassPath("com/tavrin/qvplayer/NoSuchEGL");
            for (Runnable prepare : List.<Runnable>of(p::prepare, p::prepareAsync)) {
                RuntimeException e = assertThrows(RuntimeException.class, prepare::run);
                assertEquals(RuntimeException.class, e.getClass());
                assertEquals("Can't find EGLUtil", e.getMessage());
            }
            // A class without the four methods: its NoSuchMethodError, likewise.
            QvMediaPlayer.setEGLClassPath("java/lang/Object");
            assertThrows(NoSuchMethodError.class, p::prepare);
            assertEquals(List.of(), posted);
            // Still initialised: preparation now gets as far as opening the file.
            QvMediaPlayer.setEGLClassPath(FakeEGL.PATH);
            assertThrows(IllegalStateException.class, p::prepare);
            assertNotNull(events.await(QvMediaPlayer.EVENT_OPEN_FAILED, 5000));
            assertEquals(List.of(QvMediaPlayer.EVENT_OPEN_FAILED), posted);
        } finally {
            p.release();
        }
    }

    /** EGL class, the method whose NoSuchMethodError prepare gives. */
    static Stream<Arguments> methodlessClasses() {
        String probe = "com/tavrin/qvplayer/MethodlessEGLProbe$";
        return Stream.of(
                Arguments.of("java/lang/Object", "InitEGL"),
                Arguments.of(probe + "OnlyInit", "ReleaseEGL"),
                Arguments.of(probe + "NoRelease", "ReleaseEGL"),
                Arguments.of(probe + "UpdateSizeOfInts", "UpdateSize"));
    }

    /**
     * The lookup stops at the first missing method: its error reaches the
     * caller and the checking VM sees no JNI call while it is pending.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("methodlessClasses")
    void missingMethodEndsTheLookup(String eglClass, String missing, @TempDir Path dir) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        String testClasses =
                Path.of(MethodlessEGLProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                        .toString();
        Path log = dir.resolve("probe.out");
        Process probe = new ProcessBuilder(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("qvtest.classes") + File.pathSeparator + testClasses,
                MethodlessEGLProbe.class.getName(), eglClass, TestSupport.missingFile())
                .redirectErrorStream(true)
                .redirectOutput(log.toFile())
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .start();
        if (!probe.waitFor(60, TimeUnit.SECONDS)) {
            probe.destroyForcibly();
        }
        String output = Files.readString(log, StandardCharsets.UTF_8).trim();
        assertFalse(probe.isAlive(), "the probe VM hung: " + output);
        assertEquals(0, probe.exitValue(), output);
        assertFalse(output.contains("exception pending"), output);
        // HotSpot names the method alone, or with its class and signature once those are known symbols.
        assertTrue(output.matches("java\\.lang\\.NoSuchMethodError: (static \\S+;\\.)?" + missing + "(\\(\\S*)?"),
                output);
    }
}
