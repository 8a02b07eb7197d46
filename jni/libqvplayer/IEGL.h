// IEGL: the only way native code reaches EGL. The presenter asks it for a
// current GLES 2 context with a window surface, the surface size, frame
// presentation and the release of everything. All four operations are called
// on the video renderer thread.
#pragma once

class IEGL {
public:
    // Creates a GLES 2 context with a surface and makes it current on the
    // calling thread; true on success.
    virtual bool InitEGL() = 0;
    // Releases context and surface; safe when InitEGL failed or never ran.
    virtual void ReleaseEGL() = 0;
    // Presents the frame drawn since the last call.
    virtual void UpdateSurface() = 0;
    // The surface's current size in pixels.
    virtual void UpdateSize(int* width, int* height) = 0;
    virtual ~IEGL() {}
};
