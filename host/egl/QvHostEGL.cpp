/*
 * Provides an OpenGL ES 2.0 context and surface on the host, either in an X11 window or on an
 * offscreen pbuffer of Mesa's surfaceless platform. InitEGL builds the display, context and
 * surface and makes them current on the calling thread; ReleaseEGL undoes this and leaves the
 * object ready for another InitEGL. In between, UpdateSize applies a pending resize and reports
 * the size to draw at, and UpdateSurface hands the picture to the listener, if one is set, and
 * then swaps. A requested size travels as one packed value and waits in mRequestedSize until
 * UpdateSize picks it up.
 */
#include "QvHostEGL.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>

namespace {

// An EGLDisplay is one per native display in the whole process, and
// eglTerminate ends it for every user at once: bridges on the same display
// (two players, or the surfaceless one shared by all) count their holders,
// and the last one terminates.
std::mutex sDisplaysLock;
std::vector<std::pair<EGLDisplay, int>> sDisplays;  // guarded by sDisplaysLock

// Keeps the Mesa drivers loaded so far loaded for good. Unloaded by
// eglTerminate, they would orphan the caches their globals point to, which
// LeakSanitizer then reports as leaks; staying also spares the next InitEGL
// a reload.
void pinDrivers()
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* found) {
            // The match is on a part of the path, so a driver is found in whatever directory it
            // was loaded from.
            if (info->dlpi_name && strstr(info->dlpi_name, "_dri.so"))
                static_cast<std::vector<std::string>*>(found)->push_back(info->dlpi_name);
            return 0;
        },
        &drivers);
    // Outside the iteration, which holds the loader's lock.
    for (const std::string& driver : drivers) {
        // RTLD_NOLOAD only finds what is already mapped, and RTLD_NODELETE marks it permanent. The
        // mark survives dlclose, so the extra reference can be dropped at once.
        void* handle = dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        if (handle)
            dlclose(handle);
    }
}

// The first holder initialises the display and later ones only raise its count. The lock is held
// across eglInitialize, so a second bridge cannot slip in between initialising and counting. On
// failure nothing is recorded.
bool acquireDisplay(EGLDisplay display)
{
    std::lock_guard<std::mutex> lock(sDisplaysLock);
    for (auto& held : sDisplays) {
        if (held.first == display) {
            held.second++;
            return true;
        }
    }
    if (!eglInitialize(display, nullptr, nullptr))
        return false;
    pinDrivers();
    sDisplays.emplace_back(display, 1);
    return true;
}

// With two bridges on one display, the first release takes the count from 2 to 1 and leaves the
// display alone; the second reaches 0 and terminates it. Erasing the entry makes a later
// acquireDisplay initialise again.
void releaseDisplay(EGLDisplay display)
{
    std::lock_guard<std::mutex> lock(sDisplaysLock);
    for (size_t i = 0; i < sDisplays.size(); i++) {
        if (sDisplays[i].first != display)
            continue;
        if (--sDisplays[i].second == 0) {
            eglTerminate(display);
            sDisplays.erase(sDisplays.begin() + i);
        }
        return;
    }
}

uint64_t packSize(int width, int height)
{
    // Width goes in the high half: 1280x720 becomes 0x00000500000002D0. The casts through uint32_t
    // stop a negative height from sign-extending over the width.
    return static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32 | static_cast<uint32_t>(height);
}

// The int32_t cast restores the sign, so a stored -1 comes back as -1 and the checks for sizes of
// zero or less still catch it.
int unpackWidth(uint64_t size) { return static_cast<int32_t>(size >> 32); }
int unpackHeight(uint64_t size) { return static_cast<int32_t>(size & 0xffffffffu); }

}  // namespace

// Makes no X or EGL call; that waits for InitEGL. The title is kept as a pointer, so the string
// must stay valid until the window is created.
QvHostEGL::QvHostEGL(int width, int height, Kind kind, const char* title)
    : mKind(kind),
      mTitle(title),
      mX(nullptr),
      mWindow(0),
      mColormap(0),
      mDeleteAtom(0),
      mDisplay(EGL_NO_DISPLAY),
      mConfig(nullptr),
      mContext(EGL_NO_CONTEXT),
      mSurface(EGL_NO_SURFACE),
      mSurfaceWidth(0),
      mSurfaceHeight(0),
      mRequestedSize(packSize(width, height)),
      mClosed(false)
{
}

QvHostEGL::~QvHostEGL()
{
    ReleaseEGL();
}

bool QvHostEGL::windowAvailable()
{
    const char* name = getenv("DISPLAY");
    if (!name || !*name)
        return false;
    // DISPLAY may be set with no server answering, so only a connection that really opens counts.
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    XCloseDisplay(x);
    return true;
}

// The listener is stored without a lock and runs inside UpdateSurface, so it should be set while
// no thread is presenting. An empty function turns the readback off.
void QvHostEGL::setFrameListener(std::function<void(const QvHostFrame&)> listener)
{
    mListener = std::move(listener);
}

void QvHostEGL::resize(int width, int height)
{
    // Only records the wish; the surface changes in the next UpdateSize, on the thread that owns
    // the context.
    mRequestedSize = packSize(width, height);
}

bool QvHostEGL::InitEGL()
{
    // A repeated call builds nothing new and only makes the existing context current on the
    // calling thread.
    if (mContext != EGL_NO_CONTEXT)
        return eglMakeCurrent(mDisplay, mSurface, mSurface, mContext) == EGL_TRUE;

    uint64_t size = mRequestedSize;
    int width = unpackWidth(size);
    int height = unpackHeight(size);
    if (width <= 0 || height <= 0)
        return false;

    if (mKind == WINDOW) {
        mX = XOpenDisplay(nullptr);
        if (!mX)
            return false;
        mDisplay = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, mX, nullptr);
    } else {
        mDisplay = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (mDisplay == EGL_NO_DISPLAY || !acquireDisplay(mDisplay)) {
        // This bridge holds no count on the display here. Were mDisplay left set, ReleaseEGL would
        // give back a count that belongs to another bridge. With it cleared, only the X connection
        // is closed.
        mDisplay = EGL_NO_DISPLAY;
        ReleaseEGL();
        return false;
    }

    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, mKind == WINDOW ? EGL_WINDOW_BIT : EGL_PBUFFER_BIT,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
        EGL_RED_SIZE, 8,
        EGL_GREEN_SIZE, 8,
        EGL_BLUE_SIZE, 8,
        EGL_NONE,
    };
    EGLint count = 0;
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // eglChooseConfig also succeeds when nothing matches, hence the check on count.
    bool ready = eglBindAPI(EGL_OPENGL_ES_API) &&
                 eglChooseConfig(mDisplay, configAttribs, &mConfig, 1, &count) && count == 1;
    if (ready) {
        mContext = eglCreateContext(mDisplay, mConfig, EGL_NO_CONTEXT, contextAttribs);
        ready = mContext != EGL_NO_CONTEXT && createSurface(mConfig, width, height) &&
                eglMakeCurrent(mDisplay, mSurface, mSurface, mContext);
    }
    if (!ready) {
        ReleaseEGL();
        return false;
    }
    // Uploads read tightly packed rows of any width.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    return true;
}

bool QvHostEGL::createSurface(EGLConfig config, int width, int height)
{
    if (mKind == WINDOW) {
        if (!createWindow(config))
            return false;
        mSurface = eglCreateWindowSurface(mDisplay, config, mWindow, nullptr);
    } else {
        const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        mSurface = eglCreatePbufferSurface(mDisplay, config, attribs);
    }
    if (mSurface == EGL_NO_SURFACE)
        return false;
    mSurfaceWidth = width;
    mSurfaceHeight = height;
    return true;
}

// The window must use the visual that belongs to the EGL config, or eglCreateWindowSurface rejects
// it as a mismatch.
bool QvHostEGL::createWindow(EGLConfig config)
{
    EGLint visualId = 0;
    if (!eglGetConfigAttrib(mDisplay, config, EGL_NATIVE_VISUAL_ID, &visualId))
        return false;
    XVisualInfo want;
    memset(&want, 0, sizeof(want));
    want.visualid = static_cast<VisualID>(visualId);
    int found = 0;
    XVisualInfo* visual = XGetVisualInfo(mX, VisualIDMask, &want, &found);
    if (!visual || found == 0) {
        if (visual)
            XFree(visual);
        return false;
    }
    Window root = DefaultRootWindow(mX);
    mColormap = XCreateColormap(mX, root, visual->visual, AllocNone);
    XSetWindowAttributes attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.colormap = mColormap;
    attrs.background_pixel = 0;
    // An explicit border pixel and colormap are needed when the visual differs from the root
    // window's; the inherited defaults would make XCreateWindow fail with BadMatch.
    attrs.border_pixel = 0;
    uint64_t size = mRequestedSize;
    mWindow = XCreateWindow(mX, root, 0, 0, unpackWidth(size), unpackHeight(size), 0, visual->depth,
                            InputOutput, visual->visual, CWColormap | CWBackPixel | CWBorderPixel,
                            &attrs);
    XFree(visual);
    if (!mWindow)
        return false;
    XStoreName(mX, mWindow, mTitle);
    // The window manager's close button then asks instead of killing us.
    mDeleteAtom = XInternAtom(mX, "WM_DELETE_WINDOW", False);
    Atom deleteAtom = mDeleteAtom;
    XSetWMProtocols(mX, mWindow, &deleteAtom, 1);
    XMapWindow(mX, mWindow);
    XSync(mX, False);
    return true;
}

// Also serves as the cleanup for a half-finished InitEGL, so each handle is tested before it is
// freed, and a second call finds nothing left to free.
void QvHostEGL::ReleaseEGL()
{
    if (mDisplay != EGL_NO_DISPLAY) {
        // EGL defers destroying a context or surface that is still current, so both are unbound
        // first.
        eglMakeCurrent(mDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (mSurface != EGL_NO_SURFACE)
            eglDestroySurface(mDisplay, mSurface);
        if (mContext != EGL_NO_CONTEXT)
            eglDestroyContext(mDisplay, mContext);
        releaseDisplay(mDisplay);
        // The thread's own EGL state (its current API, its last error).
        eglReleaseThread();
    }
    mSurface = EGL_NO_SURFACE;
    mContext = EGL_NO_CONTEXT;
    mDisplay = EGL_NO_DISPLAY;
    mConfig = nullptr;
    mSurfaceWidth = 0;
    mSurfaceHeight = 0;
    // The EGL display was made from this connection, so X goes last, after the surface and the
    // display have been given up.
    if (mX) {
        if (mWindow)
            XDestroyWindow(mX, mWindow);
        if (mColormap)
            XFreeColormap(mX, mColormap);
        XCloseDisplay(mX);
    }
    mX = nullptr;
    mWindow = 0;
    mColormap = 0;
    mDeleteAtom = 0;
}

// Reports 0x0 when there is no surface, when the requested size is not positive, or when the
// window was closed.
void QvHostEGL::UpdateSize(int* width, int* height)
{
    if (mSurface == EGL_NO_SURFACE) {
        *width = 0;
        *height = 0;
        return;
    }
    applyResize();
    uint64_t requested = mRequestedSize;
    if (unpackWidth(requested) <= 0 || unpackHeight(requested) <= 0 || mClosed) {
        *width = 0;
        *height = 0;
        return;
    }
    if (mKind == WINDOW) {
        XWindowAttributes attrs;
        // The user can drag the window to a size that was never requested, so the server is asked.
        if (!XGetWindowAttributes(mX, mWindow, &attrs)) {
            *width = 0;
            *height = 0;
            return;
        }
        *width = attrs.width;
        *height = attrs.height;
        return;
    }
    *width = mSurfaceWidth;
    *height = mSurfaceHeight;
}

void QvHostEGL::applyResize()
{
    pumpEvents();
    uint64_t requested = mRequestedSize;
    int width = unpackWidth(requested);
    int height = unpackHeight(requested);
    // The comparison is with the last applied request, not the window's real size. If 1280x720 was
    // applied and the user drags to 900x600, the request still matches and the drag is not undone.
    if (width <= 0 || height <= 0 || (width == mSurfaceWidth && height == mSurfaceHeight))
        return;
    if (mKind == WINDOW) {
        // What a user's drag does; the size read back is the server's.
        XResizeWindow(mX, mWindow, width, height);
        XSync(mX, False);
        mSurfaceWidth = width;
        mSurfaceHeight = height;
        return;
    }
    // A pbuffer has a fixed size: a new one under the same context keeps
    // every GL object.
    const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(mDisplay, mConfig, attribs);
    if (surface == EGL_NO_SURFACE)
        return;
    // The new surface must be current before the old one goes. If either step fails, the old
    // surface and the recorded size stay, so the next UpdateSize tries again.
    if (!eglMakeCurrent(mDisplay, surface, surface, mContext)) {
        eglDestroySurface(mDisplay, surface);
        return;
    }
    eglDestroySurface(mDisplay, mSurface);
    mSurface = surface;
    mSurfaceWidth = width;
    mSurfaceHeight = height;
}

void QvHostEGL::pumpEvents()
{
    if (!mX)
        return;
    // XNextEvent blocks on an empty queue, so XPending guards each call.
    while (XPending(mX) > 0) {
        XEvent event;
        XNextEvent(mX, &event);
        if (event.type == ClientMessage &&
            static_cast<unsigned long>(event.xclient.data.l[0]) == mDeleteAtom)
            mClosed = true;
    }
}

void QvHostEGL::UpdateSurface()
{
    if (mSurface == EGL_NO_SURFACE)
        return;
    if (mListener) {
        // The readback comes before the swap, since the back buffer's contents are undefined
        // afterwards. mFrame is reused for each picture, so a listener that wants to keep the
        // pixels must copy them.
        readBack();
        mListener(mFrame);
    }
    eglSwapBuffers(mDisplay, mSurface);
    pumpEvents();
}

void QvHostEGL::readBack()
{
    EGLint width = 0;
    EGLint height = 0;
    // The surface is asked for its size, because a dragged window no longer matches mSurfaceWidth
    // and mSurfaceHeight.
    eglQuerySurface(mDisplay, mSurface, EGL_WIDTH, &width);
    eglQuerySurface(mDisplay, mSurface, EGL_HEIGHT, &height);
    size_t rowBytes = static_cast<size_t>(width) * 4;
    mFrame.width = width;
    mFrame.height = height;
    mFrame.rgba.resize(rowBytes * height);
    if (mFrame.rgba.empty())
        return;
    // RGBA rows are 4-byte aligned: the default pack alignment fits.
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, mFrame.rgba.data());
    // GL's row 0 is the bottom one.
    mRow.resize(rowBytes);
    // Rows are swapped in pairs from the outside in. With height 5, rows 0 and 4 and then 1 and 3
    // change places, and row 2 stays.
    for (int top = 0, bottom = height - 1; top < bottom; top++, bottom--) {
        uint8_t* a = &mFrame.rgba[top * rowBytes];
        uint8_t* b = &mFrame.rgba[bottom * rowBytes];
        memcpy(mRow.data(), a, rowBytes);
        memcpy(a, b, rowBytes);
        memcpy(b, mRow.data(), rowBytes);
    }
}
