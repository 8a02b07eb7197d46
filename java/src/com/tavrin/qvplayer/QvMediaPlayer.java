package com.tavrin.qvplayer;

import android.view.Surface;

import java.lang.ref.WeakReference;
import java.util.concurrent.LinkedBlockingQueue;

/**
 * A media player on the native engine of libqvplayer22: a file or URL with
 * an audio and a video stream, sound through the platform's audio track,
 * picture through {@link EGLUtil}.
 *
 * <p>Life: {@code setDataSource}, {@code prepare} or {@code prepareAsync}
 * (then {@link OnPreparedListener}), {@code start}, {@code pause},
 * {@code seekTo}, {@code stop}; {@code reset} goes back to the start and
 * {@code release} ends the player. A stopped or completed player is reset
 * before it plays again. Control calls of all players of the process run
 * one at a time.
 *
 * <p>Threads: the methods may be called from any thread. Events reach the
 * listeners on one event thread per player, in the order the engine sent
 * them; a listener may call back into the player. Call {@link #release()}
 * when done: it also ends the event thread.
 */
public class QvMediaPlayer {
    /** Event codes of the engine. */
    public static final int EVENT_SEEK_COMPLETE = 4;
    public static final int EVENT_PREPARED = 1000;
    public static final int EVENT_PLAYBACK_COMPLETE = 1001;
    public static final int EVENT_ERROR = 1002;
    public static final int EVENT_BUFFERING_START = 1003;
    public static final int EVENT_BUFFERING_END = 1004;
    public static final int EVENT_OPEN_FAILED = 1006;
    public static final int EVENT_PREPARE_FAILED = 1007;
    public static final int EVENT_SEEK_FAILED = 1009;
    public static final int EVENT_VIDEO_SIZE = 1030;
    public static final int EVENT_BUFFERING_PERCENT = 1031;

    /** What {@link OnInfoListener} receives. */
    public static final int MEDIA_INFO_BUFFERING_START = 701;
    public static final int MEDIA_INFO_BUFFERING_END = 702;
    public static final int MEDIA_INFO_SEEK_FAILED = 1009;

    static {
        System.loadLibrary("qvplayer22");
        native_init();
        RegisterCodec.registerAll();
    }

    public interface OnPreparedListener {
        void onPrepared(QvMediaPlayer mp);
    }

    public interface OnCompletionListener {
        void onCompletion(QvMediaPlayer mp);
    }

    /** what: EVENT_ERROR, EVENT_OPEN_FAILED or EVENT_PREPARE_FAILED. */
    public interface OnErrorListener {
        void onError(QvMediaPlayer mp, int what, int extra);
    }

    public interface OnBufferingUpdateListener {
        void onBufferingUpdate(QvMediaPlayer mp, int percent);
    }

    public interface OnSeekCompleteListener {
        void onSeekComplete(QvMediaPlayer mp);
    }

    public interface OnVideoSizeChangedListener {
        void onVideoSizeChanged(QvMediaPlayer mp, int width, int height);
    }

    /** what: one of the MEDIA_INFO_* codes. */
    public interface OnInfoListener {
        void onInfo(QvMediaPlayer mp, int what, int extra);
    }

    /** Sees every event as it arrives from native code, on the posting thread (tests). */
    interface EventObserver {
        void onEvent(Object playerRef, int what, int arg1, int arg2, Object obj);
    }

    static volatile EventObserver sEventObserver;

    private static final class Event {
        final int what;
        final int arg1;
        final int arg2;

        Event(int what, int arg1, int arg2) {
            this.what = what;
            this.arg1 = arg1;
            this.arg2 = arg2;
        }
    }

    private static final Event END = new Event(0, 0, 0);

    @SuppressWarnings("unused")  // written and read by native code only
    private int mNativeContext;

    // The object native code hands back with every event.
    final WeakReference<QvMediaPlayer> mWeakThis = new WeakReference<>(this);

    private final LinkedBlockingQueue<Event> mEvents = new LinkedBlockingQueue<>();
    private final Thread mEventThread;
    private boolean mReleased;  // guarded by this

    private volatile OnPreparedListener mOnPreparedListener;
    private volatile OnCompletionListener mOnCompletionListener;
    private volatile OnErrorListener mOnErrorListener;
    private volatile OnBufferingUpdateListener mOnBufferingUpdateListener;
    private volatile OnSeekCompleteListener mOnSeekCompleteListener;
    private volatile OnVideoSizeChangedListener mOnVideoSizeChangedListener;
    private volatile OnInfoListener mOnInfoListener;

    public QvMediaPlayer() {
        mEventThread = new Thread(this::dispatchEvents, "QvMediaPlayer events");
        mEventThread.setDaemon(true);
        mEventThread.start();
        native_setup(mWeakThis);
    }

    /**
     * Sets the file path or URL. A refusal (wrong state, empty path) arrives
     * as EVENT_ERROR through {@link OnErrorListener}.
     *
     * @throws IllegalArgumentException path is null
     * @throws IllegalStateException the player was released
     */
    public native void setDataSource(String path);

    /**
     * Opens and probes the source on this thread; the events of preparation
     * have been posted when it returns.
     *
     * @throws IllegalStateException preparation failed, or the player was released
     * @throws RuntimeException "Can't find EGLUtil": the EGL class is missing;
     *     nothing was done
     */
    public native void prepare();

    /** As {@link #prepare()}, on a thread of the engine: wait for onPrepared. */
    public native void prepareAsync();

    public void start() {
        _start();
    }

    public void pause() {
        _pause();
    }

    public void stop() {
        _stop();
    }

    /** Back to the idle state with the same listeners. */
    public void reset() {
        _reset();
    }

    /** Ends the player and its event thread; later calls do nothing. */
    public void release() {
        synchronized (this) {
            if (mReleased) {
                return;
            }
            mReleased = true;
        }
        _release();
        mEvents.offer(END);
    }

    /** The picture goes through EGLUtil; the surface must not be null. */
    public void setSurface(Surface surface) {
        _setVideoSurface(surface);
    }

    /** Seeks asynchronously; EVENT_SEEK_COMPLETE follows. */
    public native void seekTo(int msec);

    public native boolean isPlaying();

    public native boolean isSeeking();

    /** Milliseconds; 0 before preparation. */
    public native int getCurrentPosition();

    /** Milliseconds; 0 before preparation. */
    public native int getDuration();

    public native int getVideoWidth();

    public native int getVideoHeight();

    /** Accepted for compatibility; the value is not used. */
    public native void setAudioStreamType(int streamType);

    public int suspend() {
        return native_suspend_resume(true);
    }

    public int resume() {
        return native_suspend_resume(false);
    }

    /**
     * Names the EGL class (dotted or slash form) for players prepared
     * afterwards; at most 1023 characters are kept. Call it while no player
     * of the process is being prepared.
     */
    public static void setEGLClassPath(String className) {
        native_set_egl_path(className == null ? null : className.replace('.', '/'));
    }

    public void setOnPreparedListener(OnPreparedListener listener) {
        mOnPreparedListener = listener;
    }

    public void setOnCompletionListener(OnCompletionListener listener) {
        mOnCompletionListener = listener;
    }

    public void setOnErrorListener(OnErrorListener listener) {
        mOnErrorListener = listener;
    }

    public void setOnBufferingUpdateListener(OnBufferingUpdateListener listener) {
        mOnBufferingUpdateListener = listener;
    }

    public void setOnSeekCompleteListener(OnSeekCompleteListener listener) {
        mOnSeekCompleteListener = listener;
    }

    public void setOnVideoSizeChangedListener(OnVideoSizeChangedListener listener) {
        mOnVideoSizeChangedListener = listener;
    }

    public void setOnInfoListener(OnInfoListener listener) {
        mOnInfoListener = listener;
    }

    @Override
    @SuppressWarnings("deprecation")
    protected void finalize() throws Throwable {
        try {
            native_finalize();
        } finally {
            super.finalize();
        }
    }

    // Called by native code on any thread, some attached only for the call,
    // possibly while the engine holds its locks: it only queues the event.
    private static void postEventFromNative(Object playerRef, int what, int arg1, int arg2, Object obj) {
        EventObserver observer = sEventObserver;
        if (observer != null) {
            observer.onEvent(playerRef, what, arg1, arg2, obj);
        }
        if (!(playerRef instanceof WeakReference)) {
            return;
        }
        Object player = ((WeakReference<?>) playerRef).get();
        if (player instanceof QvMediaPlayer) {
            ((QvMediaPlayer) player).mEvents.offer(new Event(what, arg1, arg2));
        }
    }

    // The event thread: delivers until release.
    private void dispatchEvents() {
        while (true) {
            Event event;
            try {
                event = mEvents.take();
            } catch (InterruptedException e) {
                return;
            }
            if (event == END) {
                return;
            }
            try {
                dispatch(event);
            } catch (RuntimeException e) {
                Thread thread = Thread.currentThread();
                thread.getUncaughtExceptionHandler().uncaughtException(thread, e);
            }
        }
    }

    private void dispatch(Event event) {
        switch (event.what) {
            case EVENT_PREPARED: {
                OnPreparedListener l = mOnPreparedListener;
                if (l != null) {
                    l.onPrepared(this);
                }
                break;
            }
            case EVENT_PLAYBACK_COMPLETE: {
                OnCompletionListener l = mOnCompletionListener;
                if (l != null) {
                    l.onCompletion(this);
                }
                break;
            }
            case EVENT_ERROR:
            case EVENT_OPEN_FAILED:
            case EVENT_PREPARE_FAILED: {
                OnErrorListener l = mOnErrorListener;
                if (l != null) {
                    l.onError(this, event.what, event.arg1);
                }
                break;
            }
            case EVENT_BUFFERING_PERCENT: {
                OnBufferingUpdateListener l = mOnBufferingUpdateListener;
                if (l != null) {
                    l.onBufferingUpdate(this, event.arg1);
                }
                break;
            }
            case EVENT_SEEK_COMPLETE: {
                OnSeekCompleteListener l = mOnSeekCompleteListener;
                if (l != null) {
                    l.onSeekComplete(this);
                }
                break;
            }
            case EVENT_VIDEO_SIZE: {
                OnVideoSizeChangedListener l = mOnVideoSizeChangedListener;
                if (l != null) {
                    l.onVideoSizeChanged(this, event.arg1, event.arg2);
                }
                break;
            }
            case EVENT_BUFFERING_START:
                info(MEDIA_INFO_BUFFERING_START);
                break;
            case EVENT_BUFFERING_END:
                info(MEDIA_INFO_BUFFERING_END);
                break;
            case EVENT_SEEK_FAILED:
                info(MEDIA_INFO_SEEK_FAILED);
                break;
            default:
                break;
        }
    }

    private void info(int what) {
        OnInfoListener l = mOnInfoListener;
        if (l != null) {
            l.onInfo(this, what, 0);
        }
    }

    native void _setVideoSurface(Surface surface);

    native void _start();

    native void _stop();

    native void _pause();

    native void _release();

    native void _reset();

    private static native void native_init();

    private static native void native_set_egl_path(String path);

    private native void native_setup(Object weakThis);

    private native void native_finalize();

    private native int native_suspend_resume(boolean suspend);
}
