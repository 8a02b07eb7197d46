#include "QvRendererVideo.h"

#include <unistd.h>

#include <new>

extern "C" {
#include <libavutil/time.h>
}

#include "QvGraphics.h"
#include "QvPlayer.h"
#include "QvQueue.h"

namespace {
const useconds_t kPausePollUs = 100000;
}

QvRendererVideo::QvRendererVideo(QvPlayer* player)
    : QvThread(const_cast<char*>("video renderer")), mPlayer(player), mGraphics(nullptr)
{
}

void QvRendererVideo::stop()
{
    if (!mRunning)
        return;
    if (mPlayer && mPlayer->mVideoFrameQueue)
        mPlayer->mVideoFrameQueue->abort();
    wait();
}

void QvRendererVideo::handleRun()
{
    render();
}

void QvRendererVideo::render()
{
    // The presenter's constructor makes the context current on this thread.
    // One whose set-up failed stays in use: it draws nothing, silently.
    mGraphics = new (std::nothrow)
        QvGraphics(mPlayer->mEGL, mPlayer->mVideoWidth, mPlayer->mVideoHeight, QVGRAPHICS_YUV420);
    if (!mGraphics)
        mPlayer->notify(EVENT_ERROR, 0, 0);

    while (!mPlayer->mStopped) {
        if (mPlayer->mState == STATE_PAUSED) {
            usleep(kPausePollUs);
            continue;
        }
        // null: aborted; the stop test decides.
        node* picture = mPlayer->mVideoFrameQueue->get(true /* block */);
        if (!picture)
            continue;
        process(picture);
        mPlayer->mVideoFramePool->put(picture);
    }

    // Deletes the GL objects and releases the bridge, on this thread.
    delete mGraphics;
    mGraphics = nullptr;
}

void QvRendererVideo::process(node* picture)
{
    int64_t t0 = av_gettime();
    if (mGraphics)
        mGraphics->UpdateWindow(picture->pData);
    mPlayer->mRenderTime = av_gettime() - t0;
}
