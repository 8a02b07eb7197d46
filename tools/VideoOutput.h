// Where qvplay's pictures go: the host EGL bridge, in an X11 window when a
// display answers, otherwise headless. The only piece that knows the bridge.
#pragma once

#include <string>

class IEGL;
class QvHostEGL;
class Snapshot;

class VideoOutput {
public:
    // Decides between a window and headless once, for every bridge made.
    VideoOutput();

    // One line saying where the pictures go.
    const std::string& description() const { return mDescription; }

    // A bridge for one player, which takes ownership. When snapshot is
    // given, every picture shown is copied into it.
    IEGL* createBridge(const std::string& title, Snapshot* snapshot);
    // The surface size of the bridge made last, before its player starts.
    void setVideoSize(int width, int height);
    // True once the user has closed the window of the bridge made last;
    // only while the player that owns that bridge is prepared.
    bool closed() const;

private:
    bool mWindow;
    std::string mDescription;
    std::string mTitle;
    QvHostEGL* mBridge;  // owned by the player
};
