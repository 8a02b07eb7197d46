import com.tavrin.qvplayer.EGLUtil;
import com.tavrin.qvplayer.QvMediaPlayer;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Plays a file or URL through the Java API of libqvplayer22, with one status
 * line. Video goes to an X11 window when a display is reachable (or with
 * --window), otherwise to a headless surface.
 *
 * <p>Usage: QvPlay [--window | --headless] FILE|URL
 */
public final class QvPlay {
    private static volatile int sBufferedPercent;
    private static volatile String sFailure;

    private QvPlay() {
    }

    public static void main(String[] args) throws InterruptedException {
        String path = null;
        Boolean window = null;
        for (String arg : args) {
            switch (arg) {
                case "--window":
                    window = true;
                    break;
                case "--headless":
                    window = false;
                    break;
                case "--help":
                    usage();
                    return;
                default:
                    path = arg;
            }
        }
        if (path == null || path.isEmpty()) {
            usage();
            System.exit(2);
        }
        boolean windowed = window != null ? window : EGLUtil.windowAvailable();
        if (windowed && !EGLUtil.windowAvailable()) {
            System.err.println("qvplay-java: no X display reachable; playing headless");
            windowed = false;
        } else if (!windowed) {
            System.err.println("qvplay-java: headless video (no window)");
        }
        EGLUtil.setWindowed(windowed);
        System.exit(play(path));
    }

    private static int play(String path) throws InterruptedException {
        CountDownLatch done = new CountDownLatch(1);
        QvMediaPlayer player = new QvMediaPlayer();
        player.setOnCompletionListener(mp -> done.countDown());
        player.setOnErrorListener((mp, what, extra) -> {
            sFailure = describe(what);
            done.countDown();
        });
        player.setOnBufferingUpdateListener((mp, percent) -> sBufferedPercent = percent);
        player.setOnInfoListener((mp, what, extra) -> {
            if (what == QvMediaPlayer.MEDIA_INFO_BUFFERING_START) {
                System.out.println();
                System.out.println("buffering...");
            }
        });
        try {
            player.setDataSource(path);
            player.prepare();
        } catch (RuntimeException e) {
            player.release();
            done.await(1, TimeUnit.SECONDS);
            System.err.println("qvplay-java: cannot play " + path + ": "
                    + (sFailure != null ? sFailure : e.getMessage()));
            return 1;
        }
        EGLUtil.setSize(Math.max(1, player.getVideoWidth()), Math.max(1, player.getVideoHeight()));
        player.start();
        int duration = player.getDuration();
        while (!done.await(250, TimeUnit.MILLISECONDS)) {
            System.out.printf("\r%s / %s  buffered %3d%%  %s   ", clock(player.getCurrentPosition()),
                    clock(duration), sBufferedPercent, player.isPlaying() ? "playing" : "paused");
            System.out.flush();
        }
        System.out.println();
        player.release();
        if (sFailure != null) {
            System.err.println("qvplay-java: " + sFailure);
            return 1;
        }
        System.out.println("completed");
        return 0;
    }

    private static String describe(int what) {
        switch (what) {
            case QvMediaPlayer.EVENT_OPEN_FAILED:
                return "the input cannot be opened";
            case QvMediaPlayer.EVENT_PREPARE_FAILED:
                return "the input cannot be prepared (it needs audio, video and a known duration)";
            default:
                return "playback error " + what;
        }
    }

    private static String clock(int msec) {
        int seconds = Math.max(0, msec) / 1000;
        return String.format("%d:%02d", seconds / 60, seconds % 60);
    }

    private static void usage() {
        System.err.println("usage: QvPlay [--window | --headless] FILE|URL");
    }
}
