package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The listener bridge: events from any thread, attach and detach, global references. */
class JNIFFmpegQvPlayerListenerTest {
    private static final class Posted {
        final Object ref;
        final int what;
        final int arg1;
        final int arg2;
        final Object obj;
        final Thread thread;

        Posted(Object ref, int what, int arg1, int arg2, Object obj) {
            this.ref = ref;
            this.what = what;
            this.arg1 = arg1;
            this.arg2 = arg2;
            this.obj = obj;
            this.thread = Thread.currentThread();
        }
    }

    private final List<Posted> mPosted = Collections.synchronizedList(new ArrayList<>());
    private QvMediaPlayer mPlayer;
    private TestSupport.Events mEvents;
    private long mListener;

    @BeforeEach
    void setUp() {
        QvMediaPlayer.sEventObserver = (ref, what, arg1, arg2, obj) -> mPosted.add(new Posted(ref, what, arg1, arg2,
                obj));
        mPlayer = new QvMediaPlayer();
        mEvents = new TestSupport.Events(mPlayer);
        mListener = NativeHelper.newListener(mPlayer, mPlayer.mWeakThis);
    }

    @AfterEach
    void tearDown() {
        if (mListener != 0) {
            NativeHelper.deleteListener(mListener);
        }
        mPlayer.release();
        QvMediaPlayer.sEventObserver = null;
    }

    private Posted onlyPosted() {
        assertEquals(1, mPosted.size());
        Posted p = mPosted.get(0);
        assertTrue(p.ref == mPlayer.mWeakThis, "the object given to native_setup");
        assertEquals(null, p.obj);
        return p;
    }

    @Test
    void nativeThreadIsAttachedForTheEventAndDetachedAfterIt() throws InterruptedException {
        boolean attachedAfter = NativeHelper.notifyOnNativeThread(mListener, QvMediaPlayer.EVENT_BUFFERING_PERCENT,
                42, 0, false);
        assertFalse(attachedAfter);
        Posted p = onlyPosted();
        assertEquals(QvMediaPlayer.EVENT_BUFFERING_PERCENT, p.what);
        assertEquals(42, p.arg1);
        assertTrue(p.thread != Thread.currentThread());
        p.thread.join(5000);
        assertFalse(p.thread.isAlive());
        TestSupport.Delivered d = mEvents.await(QvMediaPlayer.EVENT_BUFFERING_PERCENT, 5000);
        assertNotNull(d);
        assertEquals(42, d.arg1);
    }

    @Test
    void attachedNativeThreadStaysAttached() {
        assertTrue(NativeHelper.notifyOnNativeThread(mListener, QvMediaPlayer.EVENT_SEEK_COMPLETE, 0, 0, true));
        assertEquals(QvMediaPlayer.EVENT_SEEK_COMPLETE, onlyPosted().what);
    }

    @Test
    void javaThreadStaysAttached() {
        assertTrue(NativeHelper.notifyHere(mListener, QvMediaPlayer.EVENT_PREPARED, 0, 0));
        assertTrue(onlyPosted().thread == Thread.currentThread());
    }

    @Test
    void valuesPassAsTheyAre() throws InterruptedException {
        NativeHelper.notifyOnNativeThread(mListener, QvMediaPlayer.EVENT_VIDEO_SIZE, -1, Integer.MAX_VALUE, false);
        NativeHelper.notifyOnNativeThread(mListener, 77777, Integer.MIN_VALUE, 5, false);
        assertEquals(2, mPosted.size());
        Posted unknown = mPosted.get(1);
        assertEquals(77777, unknown.what);
        assertEquals(Integer.MIN_VALUE, unknown.arg1);
        assertEquals(5, unknown.arg2);
        TestSupport.Delivered size = mEvents.await(QvMediaPlayer.EVENT_VIDEO_SIZE, 5000);
        assertNotNull(size);
        assertEquals(-1, size.arg1);
        assertEquals(Integer.MAX_VALUE, size.arg2);
    }

    @Test
    void deletedOnANativeThreadItReleasesBothReferences() {
        Object weak = new Object();
        int classRefs = NativeHelper.globalRefsTo(QvMediaPlayer.class);
        long listener = NativeHelper.newListener(mPlayer, weak);
        assertEquals(1, NativeHelper.globalRefsTo(weak));
        assertEquals(classRefs + 1, NativeHelper.globalRefsTo(QvMediaPlayer.class));
        NativeHelper.deleteListenerOnNativeThread(listener);
        assertEquals(0, NativeHelper.globalRefsTo(weak));
        assertEquals(classRefs, NativeHelper.globalRefsTo(QvMediaPlayer.class));
    }

    @Test
    void releaseDropsThePlayersReferences() {
        int classRefs = NativeHelper.globalRefsTo(QvMediaPlayer.class);
        int eglRefs = NativeHelper.globalRefsTo(EGLUtil.class);
        QvMediaPlayer p = new QvMediaPlayer();
        assertEquals(1, NativeHelper.globalRefsTo(p.mWeakThis));
        assertEquals(classRefs + 1, NativeHelper.globalRefsTo(QvMediaPlayer.class));
        // A preparation gives the player an EGL bridge, which holds the EGL class.
        p.setDataSource(TestSupport.missingFile());
        assertThrows(IllegalStateException.class, p::prepare);
        assertEquals(eglRefs + 1, NativeHelper.globalRefsTo(EGLUtil.class));
        p.release();
        assertEquals(0, NativeHelper.globalRefsTo(p.mWeakThis));
        assertEquals(classRefs, NativeHelper.globalRefsTo(QvMediaPlayer.class));
        assertEquals(eglRefs, NativeHelper.globalRefsTo(EGLUtil.class));
    }
}
