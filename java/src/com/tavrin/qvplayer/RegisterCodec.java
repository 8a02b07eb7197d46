package com.tavrin.qvplayer;

/**
 * FFmpeg's registration of its codecs and formats. libqvplayer22 binds the
 * two natives when it is loaded; call {@link #registerAll()} before the first
 * player is prepared (QvMediaPlayer does).
 */
public final class RegisterCodec {
    static {
        System.loadLibrary("qvplayer22");
    }

    private static boolean sRegistered;  // guarded by RegisterCodec.class

    private RegisterCodec() {
    }

    /** Registers codecs and formats once per process; later calls do nothing. */
    public static synchronized void registerAll() {
        if (sRegistered) {
            return;
        }
        native_avcodec_register_all();
        native_av_register_all();
        sRegistered = true;
    }

    private static native void native_avcodec_register_all();

    private static native void native_av_register_all();
}
