#include "VideoOutput.h"

#include <cstdlib>

#include "QvHostEGL.h"
#include "Snapshot.h"

VideoOutput::VideoOutput() : mWindow(QvHostEGL::windowAvailable()), mBridge(nullptr)
{
    const char* display = std::getenv("DISPLAY");
    if (mWindow)
        mDescription = "video: X11 window on " + std::string(display);
    else if (display && *display)
        mDescription = "video: cannot open display " + std::string(display) + "; rendering headless";
    else
        mDescription = "video: no display; rendering headless";
}

namespace {
// Until the video's size is known.
const int kFirstWidth = 640;
const int kFirstHeight = 360;
}  // namespace

IEGL* VideoOutput::createBridge(const std::string& title, Snapshot* snapshot)
{
    // The bridge keeps the title pointer; the string lives as long as this.
    mTitle = title;
    mBridge = new QvHostEGL(kFirstWidth, kFirstHeight, mWindow ? QvHostEGL::WINDOW : QvHostEGL::HEADLESS,
                            mTitle.c_str());
    if (snapshot)
        mBridge->setFrameListener([snapshot](const QvHostFrame& frame) {
            snapshot->keep(frame.width, frame.height, frame.rgba);
        });
    return mBridge;
}

void VideoOutput::setVideoSize(int width, int height)
{
    // Taken by InitEGL as the first size.
    if (mBridge && width > 0 && height > 0)
        mBridge->resize(width, height);
}

bool VideoOutput::closed() const
{
    return mBridge && mBridge->closed();
}
