// QvHostEGL: the EGL bridge of the Linux host, on Mesa's EGL and OpenGL ES
// 2.0 (llvmpipe renders on the processor when there is no GPU).
//
// Headless by default: a pbuffer of the owner's size on the surfaceless
// platform. With WINDOW and a reachable X display: a real, resizable X11
// window, whose current size UpdateSize reports. A frame listener receives a
// copy of each picture just before it is shown (a readback before the swap),
// for pixel tests and snapshots.
//
// Life: created with a size; InitEGL builds display, context and surface and
// makes them current on the calling thread; ReleaseEGL undoes whatever
// exists, also after a failed InitEGL or none, and may be called again. The
// destructor releases too.
//
// Threads: InitEGL, UpdateSize, UpdateSurface and ReleaseEGL run on one
// thread, the rendering one (the X connection is used there only). resize()
// and closed() may be called from any thread. setFrameListener is called
// before InitEGL.
#pragma once

#include <EGL/egl.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "IEGL.h"

struct _XDisplay;

// A picture as the surface holds it: RGBA, 8 bits each, rows top first.
struct QvHostFrame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes

    const uint8_t* pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

class QvHostEGL : public IEGL {
public:
    enum Kind { HEADLESS, WINDOW };

    // width x height: the pbuffer, or the window's first size. A window
    // needs $DISPLAY; InitEGL fails without one.
    QvHostEGL(int width, int height, Kind kind = HEADLESS, const char* title = "qvplayer");
    ~QvHostEGL() override;

    bool InitEGL() override;
    void ReleaseEGL() override;
    // Hands the listener its readback, then swaps.
    void UpdateSurface() override;
    // 0 x 0 before InitEGL, after a zero resize() and once the window is
    // closed: no usable surface.
    void UpdateSize(int* width, int* height) override;

    // Called on the rendering thread inside UpdateSurface. The frame is the
    // bridge's own buffer, valid during the call.
    void setFrameListener(std::function<void(const QvHostFrame&)> listener);
    // The surface takes this size at the next UpdateSize (a new pbuffer with
    // the same context, or the window resized as a user would). A zero
    // width or height keeps the surface but reports 0 x 0 from then on.
    void resize(int width, int height);
    // True once the user closed the window.
    bool closed() const { return mClosed; }

    // Whether a window can be opened here ($DISPLAY names a reachable server).
    static bool windowAvailable();

private:
    bool createWindow(EGLConfig config);
    bool createSurface(EGLConfig config, int width, int height);
    void applyResize();
    void pumpEvents();
    void readBack();

    const Kind mKind;
    const char* mTitle;  // not owned

    // --- rendering thread only ---
    _XDisplay* mX;
    unsigned long mWindow;
    unsigned long mColormap;
    unsigned long mDeleteAtom;
    EGLDisplay mDisplay;
    EGLConfig mConfig;
    EGLContext mContext;
    EGLSurface mSurface;
    int mSurfaceWidth;  // headless: the pbuffer's size
    int mSurfaceHeight;
    std::function<void(const QvHostFrame&)> mListener;
    QvHostFrame mFrame;        // the readback, reused
    std::vector<uint8_t> mRow;  // one row, for the flip

    // --- any thread ---
    std::atomic<uint64_t> mRequestedSize;  // width << 32 | height
    std::atomic<bool> mClosed;
};
