// IGraphics and QvGraphics: the OpenGL ES 2.0 frame presenter.
//
// The presenter draws one picture at a time onto the surface of an EGL
// bridge: it uploads the picture into textures allocated once, draws one
// quad over the whole viewport with a fragment shader that converts to RGB,
// and has the bridge present the result.
//
// Life: working (mFailed 0) from the last step of a successful construction;
// failed (mFailed 1) after any failed construction step or once the bridge
// reports a zero surface size. Nothing clears mFailed. A failed presenter
// ignores every picture; it is still destroyed normally, and the destructor
// always gives the bridge its ReleaseEGL.
//
// Threads: construction, UpdateWindow and destruction all run on the video
// renderer thread, where the bridge's InitEGL made the context current. No
// lock is taken.
#pragma once

#include <GLES2/gl2.h>
#include <stdint.h>

class IEGL;

enum {
    QVGRAPHICS_YUV444 = 1,  // three full planes; repacked into one RGB texture
    QVGRAPHICS_YUV420 = 2,  // planar 4:2:0; one luminance texture per plane
    QVGRAPHICS_RGB565 = 3,  // 16-bit RGB 5:6:5
};

class IGraphics {
public:
    // Presents one picture; the caller keeps it and it is read only during
    // the call.
    virtual void UpdateWindow(void* picture) = 0;
    virtual ~IGraphics() {}
};

class QvGraphics : public IGraphics {
public:
    // Builds the presenter on the calling thread: InitEGL, shaders, program,
    // buffers and textures of mode (QVGRAPHICS_*). Never throws; a failure
    // shows only in mFailed. egl is not owned.
    QvGraphics(IEGL* egl, int width, int height, int mode);
    // Deletes the GL objects, then calls the bridge's ReleaseEGL.
    ~QvGraphics() override;

    // picture: in the layout of mMode, width x height, rows tightly packed.
    void UpdateWindow(void* picture) override;

    static unsigned clz(unsigned x);
    // Smallest power of two not below n (n itself for 0); 0 above 2^31.
    static unsigned GetAlignedSize(unsigned n);
    // A compiled shader, or 0.
    static GLuint LoadShader(GLenum type, const char* source);
    // A linked program, left in use, or 0.
    static GLuint CreateProgram(GLuint vertexShader, GLuint fragmentShader);

    // --- renderer thread only ---
    IEGL* mEGL;  // not owned
    GLuint mProgram;
    GLuint mVertexShader;
    GLuint mFragmentShader;
    GLuint mVertexBuffer;
    GLuint mIndexBuffer;
    GLuint mTexture;  // modes 1 and 3
    GLuint mTextureY;  // mode 2
    GLuint mTextureU;
    GLuint mTextureV;
    int mWidth;  // picture
    int mHeight;
    int mTextureWidth;  // GetAlignedSize of the picture's
    int mTextureHeight;
    int mSurfaceWidth;  // last reported by the bridge
    int mSurfaceHeight;
    int mOffsetU;  // mode 2: bytes from the picture's start to its U plane
    int mOffsetV;
    int mFailed;
    int mMode;  // 1 to 3; 0 after an invalid mode
    int mBufferSize;
    uint8_t* mBuffer;  // repack buffer (malloc), mode 1

private:
    void init();
    void onSizeChange();
    // Vertex and index buffers and the two attribute arrays, shared by the
    // three set-ups.
    bool LoadBuffers();
    bool LoadShaderData();
    bool LoadShaderDataYUV420();
    bool LoadShaderDataRGB565();
    void draw();
};
