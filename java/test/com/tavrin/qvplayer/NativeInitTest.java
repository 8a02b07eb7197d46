package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Loading the library and native_init against media player and codec classes
 * with one member missing or wrong, each in a VM of its own.
 */
class NativeInitTest {
    private static final String FIELD = "private int mNativeContext;";
    private static final String CALLBACK =
            "private static void postEventFromNative(Object ref, int what, int arg1, int arg2, Object obj) {}";
    private static final String LAST_NATIVE = "private native int native_suspend_resume(boolean suspend);";
    private static final String CODEC_NATIVES =
            "private static native void native_avcodec_register_all(); private static native void native_av_register_all();";
    private static final String NO_FIELD = "Can't find QvPlayer.mNativeContext";
    private static final String NO_CALLBACK = "Can't find FFMpegQvPlayer.postEventFromNative";

    @TempDir
    Path mDir;

    /** name, field, callback, last native, codec natives (null: no codec class), expected outcome. */
    static Stream<Arguments> classes() {
        return Stream.of(
                Arguments.of("complete", FIELD, CALLBACK, LAST_NATIVE, CODEC_NATIVES, "ok"),
                Arguments.of("no mNativeContext", "", CALLBACK, LAST_NATIVE, CODEC_NATIVES,
                        "java.lang.RuntimeException: " + NO_FIELD),
                Arguments.of("mNativeContext long", "private long mNativeContext;", CALLBACK, LAST_NATIVE,
                        CODEC_NATIVES, "java.lang.RuntimeException: " + NO_FIELD),
                Arguments.of("mNativeContext static", "private static int mNativeContext;", CALLBACK, LAST_NATIVE,
                        CODEC_NATIVES, "java.lang.RuntimeException: " + NO_FIELD),
                Arguments.of("no postEventFromNative", FIELD, "", LAST_NATIVE, CODEC_NATIVES,
                        "java.lang.RuntimeException: " + NO_CALLBACK),
                Arguments.of("postEventFromNative without its last argument", FIELD,
                        "private static void postEventFromNative(Object ref, int what, int arg1, int arg2) {}",
                        LAST_NATIVE, CODEC_NATIVES, "java.lang.RuntimeException: " + NO_CALLBACK),
                Arguments.of("postEventFromNative not static", FIELD,
                        "private void postEventFromNative(Object ref, int what, int arg1, int arg2, Object obj) {}",
                        LAST_NATIVE, CODEC_NATIVES, "java.lang.RuntimeException: " + NO_CALLBACK),
                Arguments.of("a native missing", FIELD, CALLBACK, "", CODEC_NATIVES, "java.lang.NoSuchMethodError"),
                Arguments.of("a native with another signature", FIELD, CALLBACK,
                        "private native void native_suspend_resume(boolean suspend);", CODEC_NATIVES,
                        "java.lang.NoSuchMethodError"),
                Arguments.of("RegisterCodec without a native", FIELD, CALLBACK, LAST_NATIVE,
                        "private static native void native_avcodec_register_all();", "java.lang.NoSuchMethodError"),
                Arguments.of("no RegisterCodec", FIELD, CALLBACK, LAST_NATIVE, null, "java.lang.NoClassDefFoundError"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("classes")
    void loadAndInit(String name, String field, String callback, String lastNative, String codecNatives,
            String expected) throws Exception {
        Path source = Path.of(System.getProperty("qvtest.source"));
        Path src = Files.createDirectories(mDir.resolve("src"));
        Path classes = Files.createDirectories(mDir.resolve("classes"));
        List<String> files = new ArrayList<>();
        files.add(write(src.resolve("QvMediaPlayer.java"),
                read(source.resolve("broken/QvMediaPlayer.java.template"))
                        .replace("/*FIELD*/", field)
                        .replace("/*CALLBACK*/", callback)
                        .replace("/*LAST_NATIVE*/", lastNative)));
        if (codecNatives != null) {
            files.add(write(src.resolve("RegisterCodec.java"),
                    read(source.resolve("broken/RegisterCodec.java.template"))
                            .replace("/*CODEC_NATIVES*/", codecNatives)));
        }
        files.add(source.resolve("broken/NativeInitProbe.java").toString());
        files.add(source.resolve("../src/android/view/Surface.java").toString());
        List<String> args = new ArrayList<>(List.of("-d", classes.toString()));
        args.addAll(files);
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        assertEquals(0, javac.run(null, null, null, args.toArray(new String[0])), "the test classes compile");

        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        Process probe = new ProcessBuilder(java, "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classes.toString(), "NativeInitProbe")
                .redirectErrorStream(true)
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .start();
        assertTrue(probe.waitFor(60, TimeUnit.SECONDS), "the probe VM ended");
        String output = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        assertEquals(0, probe.exitValue(), output);
        if (expected.contains(":") || expected.equals("ok")) {
            assertEquals(expected, output);
        } else {
            assertTrue(output.startsWith(expected + ":"), output);
        }
    }

    private static String read(Path path) throws IOException {
        return Files.readString(path, StandardCharsets.UTF_8);
    }

    private static String write(Path path, String text) throws IOException {
        Files.writeString(path, text, StandardCharsets.UTF_8);
        return path.toString();
    }
}
