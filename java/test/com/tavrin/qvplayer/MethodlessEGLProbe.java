package com.tavrin.qvplayer;

/**
 * Prepares a player whose EGL class is the one named by its argument and
 * prints what prepare threw, for a test to read in a VM of its own.
 */
public final class MethodlessEGLProbe {
    private MethodlessEGLProbe() {
    }

    /** InitEGL alone. */
    static final class OnlyInit {
        static boolean InitEGL() {
            return false;
        }
    }

    /** Every method but ReleaseEGL. */
    static final class NoRelease {
        static boolean InitEGL() {
            return false;
        }

        static void UpdateSurface() {
        }

        static void UpdateSize(int[] size) {
        }
    }

    /** UpdateSize takes two ints instead of an array. */
    static final class UpdateSizeOfInts {
        static boolean InitEGL() {
            return false;
        }

        static void ReleaseEGL() {
        }

        static void UpdateSurface() {
        }

        static void UpdateSize(int width, int height) {
        }
    }

    public static void main(String[] args) {
        QvMediaPlayer player = new QvMediaPlayer();
        try {
            player.setDataSource(args[1]);
            QvMediaPlayer.setEGLClassPath(args[0]);
            player.prepare();
            System.out.println("no exception");
        } catch (Throwable t) {
            System.out.println(t.getClass().getName() + ": " + t.getMessage());
        } finally {
            player.release();
        }
    }
}
