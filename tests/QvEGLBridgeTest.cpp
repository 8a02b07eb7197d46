// QvHostEGL: the host's EGL bridge, headless and in an X11 window (under the
// session's X server, or a private Xvfb when none is set).
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QvHostEGL.h"
#include "Spawn.h"

// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>

namespace {

struct Size {
    int width;
    int height;
};

Size reportedSize(IEGL& egl)
{
    Size size{-1, -1};
    egl.UpdateSize(&size.width, &size.height);
    return size;
}

void clearTo(float r, float g, float b)
{
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Counts the pixels of a frame that differ from r, g, b by more than one level.
int pixelsOff(const QvHostFrame& frame, int r, int g, int b)
{
    int off = 0;
    for (int y = 0; y < frame.height; y++) {
        for (int x = 0; x < frame.width; x++) {
            const uint8_t* p = frame.pixel(x, y);
            off += abs(p[0] - r) > 1 || abs(p[1] - g) > 1 || abs(p[2] - b) > 1;
        }
    }
    return off;
}

// Keeps the last frame a bridge handed out.
struct FrameSink {
    QvHostFrame last;
    int frames = 0;

    void attach(QvHostEGL& egl)
    {
        egl.setFrameListener([this](const QvHostFrame& frame) {
            last = frame;
            frames++;
        });
    }
};

TEST(QvHostEGLTest, HeadlessGivesCurrentGles2ContextWithPackedUploads)
{
    QvHostEGL egl(64, 32);
    ASSERT_TRUE(egl.InitEGL());
    EGLDisplay display = eglGetCurrentDisplay();
    EGLContext context = eglGetCurrentContext();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    EGLint clientVersion = 0;
    eglQueryContext(display, context, EGL_CONTEXT_CLIENT_VERSION, &clientVersion);
    EXPECT_GE(clientVersion, 2);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version).rfind("OpenGL ES", 0), 0u) << version;
    GLint unpack = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
    EXPECT_EQ(unpack, 1);
    Size size = reportedSize(egl);
    EXPECT_EQ(size.width, 64);
    EXPECT_EQ(size.height, 32);

    egl.ReleaseEGL();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    size = reportedSize(egl);
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
}

TEST(QvHostEGLTest, ReadbackBeforeSwapHasTheTopRowFirst)
{
    QvHostEGL egl(64, 32);
    FrameSink sink;
    sink.attach(egl);
    ASSERT_TRUE(egl.InitEGL());
    clearTo(1, 0, 0);
    // GL's y runs upwards: this is the bottom half.
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 64, 16);
    clearTo(0, 0, 1);
    glDisable(GL_SCISSOR_TEST);
    egl.UpdateSurface();

    ASSERT_EQ(sink.frames, 1);
    ASSERT_EQ(sink.last.width, 64);
    ASSERT_EQ(sink.last.height, 32);
    EXPECT_EQ(sink.last.pixel(0, 0)[0], 255);
    EXPECT_EQ(sink.last.pixel(0, 0)[2], 0);
    EXPECT_EQ(sink.last.pixel(63, 15)[0], 255);
    EXPECT_EQ(sink.last.pixel(0, 16)[2], 255);
    EXPECT_EQ(sink.last.pixel(63, 31)[0], 0);
    EXPECT_EQ(sink.last.pixel(63, 31)[2], 255);
    egl.ReleaseEGL();
}

TEST(QvHostEGLTest, ResizeKeepsTheContextAndItsObjects)
{
    QvHostEGL egl(32, 32);
    FrameSink sink;
    sink.attach(egl);
    ASSERT_TRUE(egl.InitEGL());
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    EGLContext context = eglGetCurrentContext();

    egl.resize(100, 50);
    Size size = reportedSize(egl);
    EXPECT_EQ(size.width, 100);
    EXPECT_EQ(size.height, 50);
    EXPECT_EQ(eglGetCurrentContext(), context);
    EXPECT_TRUE(glIsTexture(texture));
    glViewport(0, 0, 100, 50);
    clearTo(0, 1, 0);
    egl.UpdateSurface();
    ASSERT_EQ(sink.last.width, 100);
    ASSERT_EQ(sink.last.height, 50);
    EXPECT_EQ(pixelsOff(sink.last, 0, 255, 0), 0);

    // No usable surface, then one again.
    egl.resize(0, 0);
    size = reportedSize(egl);
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    egl.resize(40, 20);
    size = reportedSize(egl);
    EXPECT_EQ(size.width, 40);
    EXPECT_EQ(size.height, 20);
    glDeleteTextures(1, &texture);
    egl.ReleaseEGL();
}

TEST(QvHostEGLTest, ReleaseLeavesNothingWhetherInitFailedRanOrNot)
{
    struct Case {
        const char* name;
        int width;
        int height;
        bool init;
    };
    const Case cases[] = {
        {"never initialised", 16, 16, false},
        {"zero width", 0, 16, true},
        {"negative height", 16, -4, true},
        {"initialised", 16, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvHostEGL egl(c.width, c.height);
        bool ok = c.init && egl.InitEGL();
        EXPECT_EQ(ok, c.init && c.width > 0 && c.height > 0);
        egl.ReleaseEGL();
        egl.ReleaseEGL();
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
        Size size = reportedSize(egl);
        EXPECT_EQ(size.width, 0);
        EXPECT_EQ(size.height, 0);
        egl.UpdateSurface();
    }
}

TEST(QvHostEGLTest, InitAgainAfterReleaseWorks)
{
    QvHostEGL egl(8, 8);
    FrameSink sink;
    sink.attach(egl);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(egl.InitEGL());
        clearTo(0, 0, 1);
        egl.UpdateSurface();
        EXPECT_EQ(pixelsOff(sink.last, 0, 0, 255), 0);
        egl.ReleaseEGL();
    }
    EXPECT_EQ(sink.frames, 3);
}

// The surfaceless display is one for the whole process: a bridge that ends
// must not end it for another that is still drawing.
TEST(QvHostEGLTest, TwoBridgesOnTwoThreadsEachKeepTheirSurface)
{
    std::promise<void> firstReady;
    std::promise<void> secondReleased;
    std::shared_future<void> released = secondReleased.get_future().share();
    int firstOff = -1;
    int secondOff = -1;
    std::thread first([&] {
        QvHostEGL egl(24, 24);
        FrameSink sink;
        sink.attach(egl);
        if (!egl.InitEGL()) {
            firstReady.set_value();
            return;
        }
        clearTo(1, 0, 0);
        egl.UpdateSurface();
        firstReady.set_value();
        released.wait();
        clearTo(1, 0, 0);
        egl.UpdateSurface();
        firstOff = sink.frames == 2 ? pixelsOff(sink.last, 255, 0, 0) : -2;
        egl.ReleaseEGL();
    });
    firstReady.get_future().wait();
    std::thread second([&] {
        QvHostEGL egl(24, 24);
        FrameSink sink;
        sink.attach(egl);
        if (egl.InitEGL()) {
            clearTo(0, 1, 0);
            egl.UpdateSurface();
            secondOff = pixelsOff(sink.last, 0, 255, 0);
            egl.ReleaseEGL();
        }
        secondReleased.set_value();
    });
    second.join();
    first.join();
    EXPECT_EQ(secondOff, 0);
    EXPECT_EQ(firstOff, 0);
}

// --- in a window ---

// The X server of the window tests: the one $DISPLAY names, or a private
// Xvfb.
class XServer : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (QvHostEGL::windowAvailable())
            return;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string fd = std::to_string(fds[1]);
        // A display number of this process's own: test processes running
        // side by side must not take each other's (a server that loses the
        // race removes the winner's socket).
        std::string display = ":" + std::to_string(1000 + getpid() % 30000);
        // -noreset: by default the server resets when its last client
        // leaves and refuses connections meanwhile, so the connection after
        // a probe's could fail.
        std::vector<std::string> argv = {"Xvfb", display, "-displayfd", fd, "-screen", "0",
                                         "1024x768x24", "-nolisten", "tcp", "-noreset"};
        qvtest::SpawnFds actions;
        actions.close(fds[0]).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY);
        // Tied to the main thread, which runs the whole test program: a
        // process that is killed takes its server along. SIGTERM, so that
        // the server removes its lock file and socket.
        mPid = qvtest::spawnTied(argv, nullptr, actions, SIGTERM);
        close(fds[1]);
        if (mPid < 0) {
            mPid = -1;
            close(fds[0]);
            return;
        }
        // Xvfb writes the display number and then a line feed once it
        // accepts clients; it gives up if the pipe closes in between.
        std::string number;
        char ch = 0;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n')
            number += ch;
        close(fds[0]);
        if (number.empty() || ch != '\n')
            return;
        setenv("DISPLAY", display.c_str(), 1);
    }

    void TearDown() override
    {
        if (mPid <= 0)
            return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }

private:
    pid_t mPid = -1;
};

const ::testing::Environment* const sXServer = ::testing::AddGlobalTestEnvironment(new XServer);

// A second client of the X server, acting as the user and the window manager.
class XUser {
public:
    XUser() : mX(XOpenDisplay(nullptr)) {}
    ~XUser()
    {
        if (mX)
            XCloseDisplay(mX);
    }

    Window find(const char* title)
    {
        Window root = DefaultRootWindow(mX);
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(mX, root, &root, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; i++) {
            char* name = nullptr;
            if (XFetchName(mX, children[i], &name) && name) {
                if (strcmp(name, title) == 0)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    void close(Window window)
    {
        XEvent event;
        memset(&event, 0, sizeof(event));
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(mX, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(mX, "WM_DELETE_WINDOW", False));
        XSendEvent(mX, window, False, NoEventMask, &event);
        XSync(mX, False);
    }

    Display* mX;
};

class QvHostEGLWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QvHostEGL::windowAvailable())
            GTEST_SKIP() << "no X server (neither $DISPLAY nor Xvfb)";
    }
};

TEST_F(QvHostEGLWindowTest, OpensAWindowThatShowsWhatIsDrawn)
{
    QvHostEGL egl(200, 150, QvHostEGL::WINDOW, "qvtest window show");
    FrameSink sink;
    sink.attach(egl);
    ASSERT_TRUE(egl.InitEGL());
    XUser user;
    Window window = user.find("qvtest window show");
    ASSERT_NE(window, 0u);
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(user.mX, window, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    Size size = reportedSize(egl);
    EXPECT_EQ(size.width, 200);
    EXPECT_EQ(size.height, 150);
    GLint unpack = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
    EXPECT_EQ(unpack, 1);

    clearTo(1, 0, 0);
    egl.UpdateSurface();
    ASSERT_EQ(sink.frames, 1);
    EXPECT_EQ(sink.last.width, 200);
    EXPECT_EQ(sink.last.height, 150);
    EXPECT_EQ(pixelsOff(sink.last, 255, 0, 0), 0);

    egl.ReleaseEGL();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(user.find("qvtest window show"), 0u);
}

TEST_F(QvHostEGLWindowTest, ReportsTheSizeTheUserGivesIt)
{
    QvHostEGL egl(160, 120, QvHostEGL::WINDOW, "qvtest window resize");
    FrameSink sink;
    sink.attach(egl);
    ASSERT_TRUE(egl.InitEGL());
    XUser user;
    Window window = user.find("qvtest window resize");
    ASSERT_NE(window, 0u);

    XResizeWindow(user.mX, window, 250, 100);
    XSync(user.mX, False);
    Size size = reportedSize(egl);
    EXPECT_EQ(size.width, 250);
    EXPECT_EQ(size.height, 100);

    // The owner's own resize goes through the server as well.
    egl.resize(300, 200);
    size = reportedSize(egl);
    EXPECT_EQ(size.width, 300);
    EXPECT_EQ(size.height, 200);
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(user.mX, window, &attrs));
    EXPECT_EQ(attrs.width, 300);
    EXPECT_EQ(attrs.height, 200);

    // The drawable follows by the next frame at the latest.
    for (int frame = 0; frame < 2; frame++) {
        glViewport(0, 0, 300, 200);
        clearTo(0, 0, 1);
        egl.UpdateSurface();
    }
    EXPECT_EQ(sink.last.width, 300);
    EXPECT_EQ(sink.last.height, 200);
    EXPECT_EQ(pixelsOff(sink.last, 0, 0, 255), 0);
    egl.ReleaseEGL();
}

TEST_F(QvHostEGLWindowTest, ClosedWindowReportsNoSurface)
{
    QvHostEGL egl(64, 64, QvHostEGL::WINDOW, "qvtest window close");
    ASSERT_TRUE(egl.InitEGL());
    XUser user;
    Window window = user.find("qvtest window close");
    ASSERT_NE(window, 0u);
    EXPECT_FALSE(egl.closed());

    user.close(window);
    Size size = reportedSize(egl);
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    EXPECT_TRUE(egl.closed());
    egl.ReleaseEGL();
}

}  // namespace
