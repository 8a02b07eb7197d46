package com.tavrin.qvplayer;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * A private PulseAudio server for the playback tests: its own runtime folder,
 * one stereo null sink named "qvtest", no autospawn; {@link #close} stops it
 * and removes the folder. {@link Recorder} records the sink's monitor.
 */
final class PulseServer implements AutoCloseable {
    static final String MONITOR = "qvtest.monitor";

    private final Path mDir;
    private final Process mProcess;

    private PulseServer(Path dir, Process process) {
        mDir = dir;
        mProcess = process;
    }

    /** Starts a server whose sink runs at rateHz; null when pulseaudio cannot run here. */
    static PulseServer start(int rateHz) throws IOException, InterruptedException {
        Path dir = Files.createTempDirectory("qvjpulse.");
        Files.writeString(dir.resolve("client.conf"), "autospawn = no\n");
        ProcessBuilder builder = new ProcessBuilder("pulseaudio", "--daemonize=no", "--system=false", "-n",
                "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                "--disallow-exit", "--log-target=stderr", "--log-level=error",
                // Without rewinds the monitor records exactly what was played.
                "-L", "module-null-sink sink_name=qvtest norewinds=1 channels=2 rate=" + rateHz,
                "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + dir.resolve("native"));
        Map<String, String> env = builder.environment();
        env.put("HOME", dir.toString());
        env.put("XDG_RUNTIME_DIR", dir.toString());
        env.put("XDG_CONFIG_HOME", dir.resolve("config").toString());
        env.put("PULSE_RUNTIME_PATH", dir.resolve("runtime").toString());
        env.put("PULSE_STATE_PATH", dir.resolve("state").toString());
        env.put("PULSE_CLIENTCONFIG", dir.resolve("client.conf").toString());
        env.put("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        builder.redirectErrorStream(true).redirectOutput(dir.resolve("server.log").toFile());
        Process process;
        try {
            process = builder.start();
        } catch (IOException e) {
            removeTree(dir);
            return null;
        }
        PulseServer server = new PulseServer(dir, process);
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (System.nanoTime() < end) {
            if (server.accepts()) {
                return server;
            }
            if (!process.isAlive()) {
                break;
            }
            Thread.sleep(20);
        }
        server.close();
        return null;
    }

    private boolean accepts() {
        try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            return channel.connect(UnixDomainSocketAddress.of(mDir.resolve("native")));
        } catch (IOException e) {
            return false;
        }
    }

    /** For PULSE_SERVER. */
    String address() {
        return "unix:" + mDir.resolve("native");
    }

    /** A client configuration that forbids autospawn, for PULSE_CLIENTCONFIG. */
    String clientConfig() {
        return mDir.resolve("client.conf").toString();
    }

    @Override
    public void close() {
        stopProcess(mProcess);
        removeTree(mDir);
    }

    // SIGTERM, then SIGKILL after two seconds.
    private static void stopProcess(Process process) {
        process.destroy();
        boolean interrupted = false;
        while (true) {
            try {
                if (!process.waitFor(2, TimeUnit.SECONDS)) {
                    process.destroyForcibly();
                    process.waitFor();
                }
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    private static void removeTree(Path dir) {
        try (Stream<Path> paths = Files.walk(dir)) {
            paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        } catch (IOException e) {
            // Left in the temporary folder.
        }
    }

    /** Records the monitor with parec as interleaved signed 16-bit stereo at rateHz. */
    static final class Recorder implements AutoCloseable {
        final int rateHz;
        private final Process mProcess;
        private final Thread mReader;
        private final ByteArrayOutputStream mBytes = new ByteArrayOutputStream();  // guarded by itself

        Recorder(PulseServer server, int rateHz) throws IOException {
            this.rateHz = rateHz;
            ProcessBuilder builder = new ProcessBuilder(List.of("parec", "--server=" + server.address(),
                    "--device=" + MONITOR, "--format=s16le", "--channels=2", "--rate=" + rateHz, "--raw",
                    "--latency-msec=10"));
            builder.environment().put("PULSE_CLIENTCONFIG", server.clientConfig());
            builder.redirectError(ProcessBuilder.Redirect.DISCARD);
            mProcess = builder.start();
            mReader = new Thread(this::readAll, "parec reader");
            mReader.setDaemon(true);
            mReader.start();
        }

        private void readAll() {
            byte[] buf = new byte[8192];
            try (InputStream in = mProcess.getInputStream()) {
                int n;
                while ((n = in.read(buf)) > 0) {
                    synchronized (mBytes) {
                        mBytes.write(buf, 0, n);
                        mBytes.notifyAll();
                    }
                }
            } catch (IOException e) {
                // parec ended.
            }
        }

        /** Waits until the first samples arrived; whether they did in time. */
        boolean awaitStarted(long timeoutMs) throws InterruptedException {
            long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
            synchronized (mBytes) {
                while (mBytes.size() == 0) {
                    long left = end - System.nanoTime();
                    if (left <= 0) {
                        return false;
                    }
                    TimeUnit.NANOSECONDS.timedWait(mBytes, left);
                }
            }
            return true;
        }

        /** Ends the recording; the left channel of every frame recorded. */
        short[] stop() throws InterruptedException {
            stopProcess(mProcess);
            mReader.join(5000);
            byte[] bytes;
            synchronized (mBytes) {
                bytes = mBytes.toByteArray();
            }
            short[] left = new short[bytes.length / 4];
            for (int i = 0; i < left.length; i++) {
                left[i] = (short) ((bytes[4 * i] & 0xff) | (bytes[4 * i + 1] << 8));
            }
            return left;
        }

        @Override
        public void close() {
            stopProcess(mProcess);
        }
    }
}
