/*
 * Shows pictures in one of three pixel layouts as a textured rectangle with OpenGL ES 2. The
 * constructor works in a fixed order: picture buffer, EGL context, shaders, program, vertex data,
 * textures. It clears mFailed only at the end, so an early return leaves an object that
 * UpdateWindow ignores and the destructor can still take apart. UpdateWindow then checks the
 * surface size, uploads the picture, draws and calls UpdateSurface. GL calls act on the context
 * current on the calling thread, so construction, updates and destruction belong on one thread.
 */
#include "QvGraphics.h"

#include <stdlib.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "IEGL.h"

namespace {

// Positions pass through without a matrix because kVertices is already in clip space, -1 to 1.
const char kVertexShader[] =
    "attribute vec4 a_position; \n"
    "attribute vec2 a_tex_coord_in; \n"
    "varying vec2 v_tex_coord_out; \n"
    "varying vec4 v_color; \n"
    "void main() { gl_Position = a_position; \n"
    " v_tex_coord_out = a_tex_coord_in; \n"
    "} \n";

const char kFragmentShaderYUV444[] =
    "precision mediump float; \n"
    "varying lowp vec2 v_tex_coord_out; \n"
    "uniform sampler2D u_texture_x; \n"
    "void main() { \n"
    "mat3 test = mat3(1, 1.4075, 0, 1, -0.3455, -0.7169, 1, 1.779, 0); \n"
    "vec4 texX = texture2D(u_texture_x, v_tex_coord_out); \n"
    "vec3 change = vec3(texX.x, texX.y-0.5, texX.z-0.5); \n"
    "vec3 temp =  change * test; \n"
    "gl_FragColor = vec4(temp, 1.0); \n"
    "} \n";

// GLSL fills matrices by column and a vector times a matrix takes the dot product with each
// column, so each group of three numbers is one output: red is Y + 1.5958 V. Luma is stretched
// from video range: byte 235 is 0.9216, and 1.1643 * (0.9216 - 0.0625) is about 1, while byte 16
// gives about 0.
const char kFragmentShaderYUV420[] =
    "precision mediump float; \n"
    "varying lowp vec2 v_tex_coord_out; \n"
    "uniform sampler2D u_texture_y; \n"
    "uniform sampler2D u_texture_u; \n"
    "uniform sampler2D u_texture_v; \n"
    "void main() { \n"
    "mat3 yuv2rgb = mat3(1, 0, 1.5958, 1, -0.39173, -0.81290, 1, 2.017, 0); \n"
    "vec3 yuv = vec3(1.1643 * (texture2D(u_texture_y, v_tex_coord_out).r - 0.0625),"
    "texture2D(u_texture_u,v_tex_coord_out).r - 0.5,"
    "texture2D(u_texture_v,v_tex_coord_out).r - 0.5); \n"
    "vec3 rgb = yuv * yuv2rgb; \n"
    "gl_FragColor = vec4(rgb, 1.0); \n"
    "} \n";

const char kFragmentShaderRGB565[] =
    "precision mediump float; \n"
    "varying lowp vec2 v_tex_coord_out; \n"
    "uniform sampler2D u_texture_x; \n"
    "void main() { \n"
    "gl_FragColor = vec4(texture2D(u_texture_x, v_tex_coord_out)); \n"
    "} \n";

// x, y, z, u, v. Texture row 0 (the picture's first row) sits at y = 1, the
// top of the viewport.
const GLfloat kVertices[20] = {
    1, -1, 0, 1, 1,
    1, 1, 0, 1, 0,
    -1, 1, 0, 0, 0,
    -1, -1, 0, 0, 1,
};
const int kVertexFloats = 5;

// Two triangles that share the diagonal from bottom right (vertex 0) to top left (vertex 2).
const GLubyte kIndices[6] = {0, 1, 2, 2, 3, 0};

// Generates a texture on unit, binds it there, points the sampler uniform at
// it and allocates its storage without data (contents undefined until the
// first upload).
GLuint createTexture(GLuint program, int unit, const char* uniform, GLint filter,
                     bool repeat, GLenum format, GLenum type, int width, int height)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Sets the uniform of the program in use, so CreateProgram must have made this program current
    // before.
    glUniform1i(glGetUniformLocation(program, uniform), unit);
    // The default minifying filter needs mipmaps. Only level 0 exists here, so without this the
    // texture would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // GL_REPEAT is also GL's initial wrap mode. In ES 2 it requires power-of-two sides, which is
    // why the callers pass sizes from GetAlignedSize.
    if (repeat) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    }
    // ES 2 wants the internal format equal to the pixel format, hence format twice.
    glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, type, nullptr);
    return texture;
}

}  // namespace

QvGraphics::QvGraphics(IEGL* egl, int width, int height, int mode)
{
    init();
    // Counts as failed until the last step has succeeded.
    mFailed = 1;
    if (!egl)
        return;
    // From here on the destructor calls ReleaseEGL, even if a later check ends construction.
    mEGL = egl;
    if (width == 0 || height == 0)
        return;
    mWidth = width;
    mHeight = height;
    // A 640x360 picture gets a 1024x512 texture; LoadBuffers limits the coordinates to the part in
    // use.
    mTextureWidth = GetAlignedSize(width);
    mTextureHeight = GetAlignedSize(height);
    if (mode != QVGRAPHICS_YUV444 && mode != QVGRAPHICS_YUV420 && mode != QVGRAPHICS_RGB565)
        return;
    mMode = mode;
    if (mMode == QVGRAPHICS_YUV420) {
        // Wide arithmetic: a size too large for int fails just below.
        int64_t area = static_cast<int64_t>(width) * height;
        mOffsetU = static_cast<int>(area);
        // V follows the luma plane and a quarter-size U plane, so it starts at 5/4 of the area.
        // For 640x360, U starts at 230400 and V at 288000.
        mOffsetV = static_cast<int>((area * 5) >> 2);
    }
    // Three bytes per pixel, in every mode. Negative: a size no picture can
    // have (negative, or too large), which must not reach malloc.
    mBufferSize = av_image_get_buffer_size(AV_PIX_FMT_YUV444P, width, height, 1);
    if (mBufferSize <= 0)
        return;
    // Only the YUV444 case of UpdateWindow fills it, to interleave the planes before the upload.
    mBuffer = static_cast<uint8_t*>(malloc(mBufferSize));
    if (!mBuffer)
        return;
    // No GL call may come before this, as there is no context yet.
    if (!mEGL->InitEGL())
        return;
    // Picture rows are tightly packed whatever the plane width; without this
    // a 4-byte row alignment would shear odd widths and read past the end.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The fields are still 0 here, so an UpdateSize that leaves them alone is caught by the next
    // check.
    mEGL->UpdateSize(&mSurfaceWidth, &mSurfaceHeight);
    if (mSurfaceWidth == 0 || mSurfaceHeight == 0)
        return;
    mVertexShader = LoadShader(GL_VERTEX_SHADER, kVertexShader);
    if (!mVertexShader)
        return;
    const char* fragment = mMode == QVGRAPHICS_YUV444   ? kFragmentShaderYUV444
                           : mMode == QVGRAPHICS_YUV420 ? kFragmentShaderYUV420
                                                        : kFragmentShaderRGB565;
    mFragmentShader = LoadShader(GL_FRAGMENT_SHADER, fragment);
    if (!mFragmentShader)
        return;
    mProgram = CreateProgram(mVertexShader, mFragmentShader);
    if (!mProgram)
        return;
    bool ready = mMode == QVGRAPHICS_YUV444   ? LoadShaderData()
                 : mMode == QVGRAPHICS_YUV420 ? LoadShaderDataYUV420()
                                              : LoadShaderDataRGB565();
    if (!ready)
        return;
    // The viewport covers the whole surface, so the picture is stretched to it whatever its
    // proportions.
    glViewport(0, 0, mSurfaceWidth, mSurfaceHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    mEGL->UpdateSurface();
    mFailed = 0;
}

// Zero means never created, as init left it, so this works after a constructor that stopped at any
// step. GL objects go before ReleaseEGL because deleting them needs the context.
QvGraphics::~QvGraphics()
{
    if (mBuffer)
        free(mBuffer);
    if (mVertexShader && mProgram) {
        // GL only marks an attached shader for deletion, so it is detached first.
        glDetachShader(mProgram, mVertexShader);
        glDeleteShader(mVertexShader);
    }
    if (mFragmentShader && mProgram) {
        glDetachShader(mProgram, mFragmentShader);
        glDeleteShader(mFragmentShader);
    }
    if (mProgram)
        glDeleteProgram(mProgram);
    if (mVertexBuffer)
        glDeleteBuffers(1, &mVertexBuffer);
    if (mIndexBuffer)
        glDeleteBuffers(1, &mIndexBuffer);
    if (mMode == QVGRAPHICS_YUV444 || mMode == QVGRAPHICS_RGB565) {
        if (mTexture)
            glDeleteTextures(1, &mTexture);
    } else if (mMode == QVGRAPHICS_YUV420) {
        if (mTextureY)
            glDeleteTextures(1, &mTextureY);
        if (mTextureU)
            glDeleteTextures(1, &mTextureU);
        if (mTextureV)
            glDeleteTextures(1, &mTextureV);
    }
    // Also when InitEGL failed or never ran: the bridge then releases
    // whatever it holds.
    if (mEGL)
        mEGL->ReleaseEGL();
}

// Must run before anything in the constructor can return: the destructor judges by these zeros
// what there is to release.
void QvGraphics::init()
{
    mEGL = nullptr;
    mProgram = 0;
    mVertexShader = 0;
    mFragmentShader = 0;
    mVertexBuffer = 0;
    mIndexBuffer = 0;
    mTexture = 0;
    mTextureY = 0;
    mTextureU = 0;
    mTextureV = 0;
    mWidth = 0;
    mHeight = 0;
    mTextureWidth = 0;
    mTextureHeight = 0;
    mSurfaceWidth = 0;
    mSurfaceHeight = 0;
    mOffsetU = 0;
    mOffsetV = 0;
    mFailed = 0;
    mMode = 0;
    mBufferSize = 0;
    mBuffer = nullptr;
}

// picture must hold a whole picture in the layout of mMode, tightly packed. In YUV420 at 640x360
// that is 345600 bytes: 230400 of Y, then 57600 each of U and V.
void QvGraphics::UpdateWindow(void* picture)
{
    if (mFailed)
        return;
    // A zero size fails the presenter, but this picture is still shown.
    onSizeChange();
    const uint8_t* pixels = static_cast<const uint8_t*>(picture);
    switch (mMode) {
    case QVGRAPHICS_YUV444: {
        // Draws before the upload: what shows is the previous picture.
        int n = mBufferSize / 3;
        // Gathers three separate planes into one three-byte pixel each, for a single RGB texture.
        // With n = 4, the first pixel takes bytes 0, 4 and 8.
        for (int i = 0; i < n; i++) {
            mBuffer[3 * i] = pixels[i];
            mBuffer[3 * i + 1] = pixels[n + i];
            mBuffer[3 * i + 2] = pixels[2 * n + i];
        }
        draw();
        // Goes to mTexture, which createTexture left bound on the active unit 0. Only the top-left
        // picture area is filled, the part the texture coordinates cover.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, mWidth, mHeight, GL_RGB, GL_UNSIGNED_BYTE, mBuffer);
        break;
    }
    case QVGRAPHICS_YUV420:
        // An upload goes to the texture bound on the active unit; Y, U and V were left on units 0,
        // 1 and 2, so the unit must be switched before each.
        glActiveTexture(GL_TEXTURE0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, mWidth, mHeight, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                        pixels);
        glActiveTexture(GL_TEXTURE1);
        // Chroma planes have half the width and height: 320x180 for a 640x360 picture.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, mWidth >> 1, mHeight >> 1, GL_LUMINANCE,
                        GL_UNSIGNED_BYTE, pixels + mOffsetU);
        glActiveTexture(GL_TEXTURE2);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, mWidth >> 1, mHeight >> 1, GL_LUMINANCE,
                        GL_UNSIGNED_BYTE, pixels + mOffsetV);
        draw();
        break;
    case QVGRAPHICS_RGB565:
        // Like mode 1: the draw shows the previous picture.
        draw();
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, mWidth, mHeight, GL_RGB, GL_UNSIGNED_SHORT_5_6_5,
                        pixels);
        break;
    }
    mEGL->UpdateSurface();
    glFlush();
}

unsigned QvGraphics::clz(unsigned x)
{
    // __builtin_clz is undefined for 0, so that case is answered apart.
    return x == 0 ? 32 : __builtin_clz(x);
}

// Rounds up to a power of two. Zero and exact powers come back unchanged, recognised by n & (n -
// 1), which clears the lowest set bit and leaves nothing.
unsigned QvGraphics::GetAlignedSize(unsigned n)
{
    if (n == 0 || (n & (n - 1)) == 0)
        return n;
    // The number of bits n occupies: 640 takes 10, and 1 << 10 is 1024.
    unsigned bits = 32 - clz(n);
    // A shift by 32 gives 0 (n of 2^31 and more).
    return bits >= 32 ? 0 : 1u << bits;
}

GLuint QvGraphics::LoadShader(GLenum type, const char* source)
{
    GLuint shader = glCreateShader(type);
    if (!shader)
        return 0;
    // A null length array means the source is NUL-terminated.
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    glReleaseShaderCompiler();
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        // Deleted here because the caller gets only 0 and could not free it.
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Returns a linked program already in use, or 0 with no program left behind. The shaders stay
// attached until the destructor detaches them.
GLuint QvGraphics::CreateProgram(GLuint vertexShader, GLuint fragmentShader)
{
    if (!vertexShader || !fragmentShader)
        return 0;
    GLuint program = glCreateProgram();
    if (!program)
        return 0;
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        glDeleteProgram(program);
        return 0;
    }
    // It stays current from here on: setting the sampler uniforms and drawing both rely on it.
    glUseProgram(program);
    return program;
}

void QvGraphics::onSizeChange()
{
    int width = 0;
    int height = 0;
    // The locals start at 0, so a size that could not be read counts as zero.
    mEGL->UpdateSize(&width, &height);
    if (width == 0 || height == 0) {
        // Lasting: later UpdateWindow calls return at once, even if the surface gets a size again.
        mFailed = 1;
        return;
    }
    if (width == mSurfaceWidth && height == mSurfaceHeight)
        return;
    mSurfaceWidth = width;
    mSurfaceHeight = height;
    // GL does not adapt the viewport to a resized surface by itself.
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

bool QvGraphics::LoadBuffers()
{
    // The coordinates that reach the texture's far edge are cut back to the
    // picture area in its top-left corner.
    GLfloat vertices[20];
    for (int i = 0; i < 20; i++)
        vertices[i] = kVertices[i];
    // Divided as double, since integer division would give 0. For 640x360 in 1024x512, u is 0.625
    // and v is 0.703125.
    GLfloat u = static_cast<GLfloat>(static_cast<double>(mWidth) / mTextureWidth);
    GLfloat v = static_cast<GLfloat>(static_cast<double>(mHeight) / mTextureHeight);
    // Vertices 0 and 1 are the right edge and take u; 0 and 3 are the bottom edge and take v.
    // Vertex 2 keeps 0, 0.
    vertices[0 * kVertexFloats + 3] = u;
    vertices[0 * kVertexFloats + 4] = v;
    vertices[1 * kVertexFloats + 3] = u;
    vertices[3 * kVertexFloats + 4] = v;

    glGenBuffers(1, &mVertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, mVertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    // The locations come from the linked program, so CreateProgram must have succeeded first.
    GLuint position = glGetAttribLocation(mProgram, "a_position");
    GLuint texCoord = glGetAttribLocation(mProgram, "a_tex_coord_in");
    glEnableVertexAttribArray(position);
    glEnableVertexAttribArray(texCoord);
    const GLsizei stride = kVertexFloats * sizeof(GLfloat);
    // With a buffer bound, the last argument is a byte offset into it: positions start at 0,
    // texture coordinates at 12, and vertices are 20 bytes apart.
    glVertexAttribPointer(position, 3, GL_FLOAT, GL_TRUE, stride, nullptr);
    glVertexAttribPointer(texCoord, 2, GL_FLOAT, GL_TRUE, stride,
                          reinterpret_cast<const void*>(3 * sizeof(GLfloat)));

    glGenBuffers(1, &mIndexBuffer);
    // Left bound on purpose, as draw takes its indices from whatever element buffer is bound.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mIndexBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kIndices), kIndices, GL_STATIC_DRAW);
    return true;
}

bool QvGraphics::LoadShaderData()
{
    if (!mProgram || !LoadBuffers())
        return false;
    // The red, green and blue channels carry Y, U and V, which the fragment shader converts.
    mTexture = createTexture(mProgram, 0, "u_texture_x", GL_LINEAR, true /* repeat */, GL_RGB,
                             GL_UNSIGNED_BYTE, mTextureWidth, mTextureHeight);
    return true;
}

bool QvGraphics::LoadShaderDataYUV420()
{
    if (!mProgram || !LoadBuffers())
        return false;
    mTextureY = createTexture(mProgram, 0, "u_texture_y", GL_LINEAR, false /* repeat */,
                              GL_LUMINANCE, GL_UNSIGNED_BYTE, mTextureWidth, mTextureHeight);
    // Halving both picture and texture keeps their ratio, 320/512 being 0.625 as 640/1024 is, so
    // one set of coordinates serves all three planes.
    mTextureU = createTexture(mProgram, 1, "u_texture_u", GL_NEAREST, false /* repeat */,
                              GL_LUMINANCE, GL_UNSIGNED_BYTE, mTextureWidth >> 1,
                              mTextureHeight >> 1);
    mTextureV = createTexture(mProgram, 2, "u_texture_v", GL_NEAREST, false /* repeat */,
                              GL_LUMINANCE, GL_UNSIGNED_BYTE, mTextureWidth >> 1,
                              mTextureHeight >> 1);
    glActiveTexture(GL_TEXTURE0);
    return true;
}

bool QvGraphics::LoadShaderDataRGB565()
{
    if (!mProgram || !LoadBuffers())
        return false;
    // Each pixel is a single 16-bit value, the form UpdateWindow uploads straight from the
    // picture.
    mTexture = createTexture(mProgram, 0, "u_texture_x", GL_LINEAR, true /* repeat */, GL_RGB,
                             GL_UNSIGNED_SHORT_5_6_5, mTextureWidth, mTextureHeight);
    return true;
}

void QvGraphics::draw()
{
    // Null is offset 0 in the bound index buffer. Program, vertex attributes and textures are also
    // taken as the constructor left them.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, nullptr);
}
