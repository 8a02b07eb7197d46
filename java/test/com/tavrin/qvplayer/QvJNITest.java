package com.tavrin.qvplayer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

/** The JNI toolkit: environments on native and Java threads, exceptions, registration. */
class QvJNITest {
    @Test
    void nativeThreadIsAttachedAndDetachedAgain() {
        // flag 1, an environment, not attached after detachCurThread.
        assertArrayEquals(new int[] {1, 1, 0}, NativeHelper.getJNIEnvOnNativeThread());
    }

    @Test
    void javaThreadKeepsItsEnvironment() {
        assertArrayEquals(new int[] {0, 1}, NativeHelper.getJNIEnvHere());
    }

    @Test
    void throwsTheNamedClassWithItsMessage() {
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> NativeHelper.throwException("java/lang/IllegalStateException", "boom"));
        assertEquals("boom", e.getMessage());
        assertEquals(0, NativeHelper.lastThrowResult());
    }

    @Test
    void nullMessageMeansNone() {
        UnsupportedOperationException e = assertThrows(UnsupportedOperationException.class,
                () -> NativeHelper.throwException("java/lang/UnsupportedOperationException", null));
        assertNull(e.getMessage());
    }

    @Test
    void missingExceptionClassGivesMinusOneAndTheVmsError() {
        assertThrows(NoClassDefFoundError.class,
                () -> NativeHelper.throwException("com/tavrin/qvplayer/NoSuchException", "lost"));
        assertEquals(-1, NativeHelper.lastThrowResult());
    }

    @Test
    void codecNativesAreRegistered() {
        assertDoesNotThrow(RegisterCodec::registerAll);
        assertDoesNotThrow(RegisterCodec::registerAll);
    }
}
