// QvGraphics: the presenter on the host's headless EGL bridge, checked pixel
// by pixel against the BT.601 limited-range conversion, and its set-up,
// size tracking, failure and release orders.
#include <gtest/gtest.h>

#include <GLES3/gl31.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Fixtures.h"
#include "QvGraphics.h"
#include "QvHostEGL.h"
#include "RecordingEGL.h"
#include "TestPaths.h"

namespace {

using qvtest::RecordingEGL;
using Rgb = std::array<int, 3>;

// Picture bytes that end right before an unreadable page, so that an upload
// reading past the end faults whatever library does the read.
class GuardedBytes {
public:
    // Rounds the size up to whole pages, adds one more page as the guard and places the data so
    // that its last byte touches that guard. With 4096-byte pages and 6144 bytes, two data pages
    // and a guard make 12288 bytes mapped, and the data starts at offset 8192 - 6144 = 2048. A
    // read before the start is not caught when it falls in that slack.
    explicit GuardedBytes(size_t size) : mSize(size)
    {
        size_t page = sysconf(_SC_PAGESIZE);
        size_t dataPages = (size + page - 1) / page;
        mMapSize = (dataPages + 1) * page;
        void* map = mmap(nullptr, mMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A failed mapping leaves both pointers null, so data() returns null and the destructor
        // has nothing to unmap.
        if (map == MAP_FAILED)
            return;
        mMap = static_cast<uint8_t*>(map);
        mprotect(mMap + dataPages * page, page, PROT_NONE);
        // Counted back from the guard page, so the start has whatever alignment the size gives it:
        // an even size gives an even address.
        mData = mMap + dataPages * page - size;
    }
    ~GuardedBytes()
    {
        if (mMap)
            munmap(mMap, mMapSize);
    }
    // The destructor unmaps the range, so a copy would unmap the same pages a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }

private:
    size_t mSize;
    size_t mMapSize = 0;
    // mMap is the start of the mapping, which munmap needs; mData is the first picture byte,
    // usually some way into it.
    uint8_t* mMap = nullptr;
    uint8_t* mData = nullptr;
};

// A planar 4:2:0 picture in the presenter's layout (rows packed).
class Yuv420 {
public:
    // Y comes first, then U, then V, without row padding. For 320 x 240, U starts at 76800, V at
    // 76800 * 5 / 4 = 96000, and the total is 96000 + 160 * 120 = 115200 bytes. The initialiser of
    // mBytes reads mOffsetV, so mOffsetV must stay declared before it.
    Yuv420(int width, int height)
        : mWidth(width),
          mHeight(height),
          mOffsetU(width * height),
          mOffsetV((width * height * 5) >> 2),
          mBytes(mOffsetV + static_cast<size_t>(width >> 1) * (height >> 1))
    {
    }

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    int chromaWidth() const { return mWidth >> 1; }
    uint8_t* data() const { return mBytes.data(); }
    // The three accessors take plane coordinates and check no bounds. Chroma coordinates are half
    // the pixel's: pixel (5, 3) has its U and V at (2, 1).
    uint8_t& y(int x, int row) { return mBytes.data()[row * mWidth + x]; }
    uint8_t& u(int cx, int crow) { return mBytes.data()[mOffsetU + crow * chromaWidth() + cx]; }
    uint8_t& v(int cx, int crow) { return mBytes.data()[mOffsetV + crow * chromaWidth() + cx]; }

    // Every pixel's own Y and the U, V of its 2 x 2 block.
    void fill(const std::function<void(int x, int y, uint8_t& Y)>& luma,
              const std::function<void(int cx, int cy, uint8_t& U, uint8_t& V)>& chroma)
    {
        // The whole luma plane is filled before any chroma, row by row from the top. Callbacks
        // that carry state, such as the noise generator, depend on this order to give the same
        // picture for the same seed.
        for (int row = 0; row < mHeight; row++)
            for (int x = 0; x < mWidth; x++)
                luma(x, row, y(x, row));
        for (int crow = 0; crow < (mHeight >> 1); crow++)
            for (int cx = 0; cx < chromaWidth(); cx++)
                chroma(cx, crow, u(cx, crow), v(cx, crow));
    }

    void fillNoise(uint32_t seed)
    {
        // A linear congruential generator; the unsigned product wraps modulo 2^32 by definition.
        // The byte is taken from the top because the low bits of such a generator repeat after
        // short periods.
        uint32_t state = seed;
        auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return static_cast<uint8_t>(state >> 24);
        };
        fill([&](int, int, uint8_t& Y) { Y = next(); },
             [&](int, int, uint8_t& U, uint8_t& V) {
                 U = next();
                 V = next();
             });
    }

    void fillSolid(uint8_t Y, uint8_t U, uint8_t V)
    {
        // The lambdas' lower-case parameters are references into the picture; the captured
        // capitals are the constant values written there.
        fill([=](int, int, uint8_t& y) { y = Y; },
             [=](int, int, uint8_t& u, uint8_t& v) {
                 u = U;
                 v = V;
             });
    }

private:
    int mWidth;
    int mHeight;
    int mOffsetU;
    int mOffsetV;
    GuardedBytes mBytes;
};

// What the mode-2 fragment shader computes: BT.601, limited range.
Rgb bt601(int Y, int U, int V)
{
    // Red as Y, U, V = 81, 90, 240 gives y = 0.297, u = -0.147, v = 0.441, so R = 1.001, G =
    // -0.004 and B = 0.000, which clamp and round to 255, 0, 0. Neutral chroma 128 is not quite
    // zero here: 128 / 255 - 0.5 is about 0.002, which tints greys by up to a level.
    double y = 1.1643 * (Y / 255.0 - 0.0625);
    double u = U / 255.0 - 0.5;
    double v = V / 255.0 - 0.5;
    double rgb[3] = {y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u};
    Rgb out;
    // The clamp must come before the scaling to 255: saturated colours land slightly outside 0 to
    // 1, as the 1.001 and -0.004 of pure red do.
    for (int i = 0; i < 3; i++)
        out[i] = static_cast<int>(lround(std::clamp(rgb[i], 0.0, 1.0) * 255));
    return out;
}

// Pixels of a frame the size of the picture that differ from its conversion
// by more than tolerance in some channel; describes the first in *first.
int pixelsOffFromPicture(const QvHostFrame& frame, Yuv420& picture, int tolerance, std::string* first)
{
    // The loops run over the frame's size and index the picture with the same coordinates, so the
    // caller must first check that both sizes agree.
    int off = 0;
    for (int row = 0; row < frame.height; row++) {
        for (int x = 0; x < frame.width; x++) {
            // Halving the coordinates gives all four pixels of a 2 x 2 block the same U and V,
            // with no interpolation. This matches the nearest filtering of the chroma textures.
            Rgb want = bt601(picture.y(x, row), picture.u(x >> 1, row >> 1), picture.v(x >> 1, row >> 1));
            const uint8_t* got = frame.pixel(x, row);
            bool bad = false;
            for (int c = 0; c < 3; c++)
                bad |= abs(got[c] - want[c]) > tolerance;
            // The counter moves only for a bad pixel, because && stops early. The text is
            // therefore built once, for the first bad pixel in row order, and *first stays
            // untouched when nothing differs.
            if (bad && off++ == 0) {
                std::ostringstream text;
                text << "(" << x << ", " << row << "): got " << int(got[0]) << " " << int(got[1]) << " "
                     << int(got[2]) << ", want " << want[0] << " " << want[1] << " " << want[2];
                *first = text.str();
            }
        }
    }
    return off;
}

// Compares red, green and blue; alpha is left out, so callers that care about opacity check byte 3
// themselves.
bool near(const uint8_t* got, const Rgb& want, int tolerance)
{
    for (int c = 0; c < 3; c++)
        if (abs(got[c] - want[c]) > tolerance)
            return false;
    return true;
}

std::string describe(const uint8_t* p)
{
    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
}

// A headless surface with a recorder in front of it; keeps every frame.
struct Stage {
    // The recorder keeps the address of egl and the listener captures this, so a Stage must stay
    // where it was built. A presenter on it must be declared after it, so that the presenter is
    // destroyed first and its ReleaseEGL still finds the recorder alive.
    explicit Stage(int width, int height) : egl(width, height), recorder(&egl)
    {
        egl.setFrameListener([this](const QvHostFrame& frame) { frames.push_back(frame); });
    }

    QvHostEGL egl;
    RecordingEGL recorder;
    // In the order handed out: a successful construction of the presenter adds frame 0, and the
    // first picture is frame 1.
    std::vector<QvHostFrame> frames;
};

// Levels per channel allowed for rounding. The grey band of the colour bar picture shows why some
// room is needed: Y = 50 with neutral chroma works out as 40, 39, 41, while the table says 39, 39,
// 39.
const int kTolerance = 3;

// --- pixels ---

struct PictureSize {
    int width;
    int height;
};

class QvGraphicsPixelsTest : public ::testing::TestWithParam<PictureSize> {};

// Noise in every plane: a wrong plane offset, row stride, flip, texture
// coordinate or chroma position shows in some pixel, and an upload that
// reads past the picture faults on the guard page.
TEST_P(QvGraphicsPixelsTest, EveryPixelIsTheConversionOfItsPicture)
{
    const PictureSize size = GetParam();
    Stage stage(size.width, size.height);
    Yuv420 picture(size.width, size.height);
    // The seed depends on the size alone, so each size gets its own noise and a failure repeats
    // with the same bytes. For 2 x 2 it is 2 * 7919 + 2 = 15840.
    picture.fillNoise(size.width * 7919u + size.height);
    {
        // The inner block ends the presenter's life before the recorder is asked about ReleaseEGL
        // below.
        QvGraphics graphics(&stage.recorder, size.width, size.height, QVGRAPHICS_YUV420);
        ASSERT_EQ(graphics.mFailed, 0);
        ASSERT_EQ(stage.frames.size(), 1u);
        // Construction shows the cleared surface: opaque black.
        EXPECT_TRUE(near(stage.frames[0].pixel(0, 0), {0, 0, 0}, 0));
        // The opposite corner is checked for alpha, as near() does not look at it.
        EXPECT_EQ(stage.frames[0].pixel(size.width - 1, size.height - 1)[3], 255);

        graphics.UpdateWindow(picture.data());
        ASSERT_EQ(stage.frames.size(), 2u);
        // Surface and picture have the same size, so each surface pixel falls on one luma texel's
        // centre and linear filtering has nothing to blend.
        const QvHostFrame& frame = stage.frames[1];
        ASSERT_EQ(frame.width, size.width);
        ASSERT_EQ(frame.height, size.height);
        std::string first;
        EXPECT_EQ(pixelsOffFromPicture(frame, picture, kTolerance, &first), 0) << "first: " << first;
    }
    EXPECT_EQ(stage.recorder.count("ReleaseEGL"), 1);
}

// 256 x 256 fills its textures exactly, while 320 x 240 and others leave padding. 854 and its
// chroma width 427 are not multiples of 4, so rows would skew under GL's default unpack alignment.
// 2 x 2 has a single chroma sample. The names hold only letters and digits because gtest rejects
// other characters except the underscore.
INSTANTIATE_TEST_SUITE_P(Sizes, QvGraphicsPixelsTest,
                         ::testing::Values(PictureSize{320, 240}, PictureSize{256, 256},
                                           PictureSize{854, 480}, PictureSize{176, 144},
                                           PictureSize{2, 2}, PictureSize{1280, 720}),
                         [](const ::testing::TestParamInfo<PictureSize>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// The 100% colour bars in limited-range BT.601 come out as full-range RGB;
// a black band in the last rows must land at the bottom of the surface.
TEST(QvGraphicsTest, ColourBarsComeOutAsBt601AndTheFirstRowIsAtTheTop)
{
    struct Bar {
        const char* name;
        uint8_t y, u, v;
        Rgb rgb;
    };
    const Bar bars[] = {
        {"white", 235, 128, 128, {255, 255, 255}}, {"yellow", 210, 16, 146, {255, 255, 0}},
        {"cyan", 170, 166, 16, {0, 255, 255}},     {"green", 145, 54, 34, {0, 255, 0}},
        {"magenta", 106, 202, 222, {255, 0, 255}}, {"red", 81, 90, 240, {255, 0, 0}},
        {"blue", 41, 240, 110, {0, 0, 255}},       {"black", 16, 128, 128, {0, 0, 0}},
    };
    const int width = 320;
    const int height = 240;
    // 40 pixels, an even number, so bar edges fall between 2 x 2 blocks and no chroma sample is
    // shared by two bars.
    const int barWidth = width / 8;
    // Even for the same reason: the band's chroma starts at row 90, exactly where cy * 2 reaches
    // 180.
    const int bandTop = 180;  // rows from here on are a dark grey band
    const Bar band = {"band", 50, 128, 128, {39, 39, 39}};
    Yuv420 picture(width, height);
    picture.fill([&](int x, int y, uint8_t& Y) { Y = y >= bandTop ? band.y : bars[x / barWidth].y; },
                 [&](int cx, int cy, uint8_t& U, uint8_t& V) {
                     // Chroma coordinates are doubled back to pixels before choosing the bar:
                     // column 20 becomes pixel 40, the first of bar 1, in step with the luma.
                     const Bar& bar = cy * 2 >= bandTop ? band : bars[cx * 2 / barWidth];
                     U = bar.u;
                     V = bar.v;
                 });

    Stage stage(width, height);
    QvGraphics graphics(&stage.recorder, width, height, QVGRAPHICS_YUV420);
    ASSERT_EQ(graphics.mFailed, 0);
    graphics.UpdateWindow(picture.data());
    ASSERT_EQ(stage.frames.size(), 2u);
    const QvHostFrame& frame = stage.frames[1];
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(bars[i].name);
        // Samples the centre of each bar, 20 pixels in, away from the neighbours. Row 0 and the
        // last row are both read, so an upside-down picture would show the grey band here and a
        // bar at the bottom.
        const uint8_t* top = frame.pixel(i * barWidth + barWidth / 2, 0);
        const uint8_t* middle = frame.pixel(i * barWidth + barWidth / 2, bandTop / 2);
        EXPECT_TRUE(near(top, bars[i].rgb, kTolerance)) << describe(top);
        EXPECT_TRUE(near(middle, bars[i].rgb, kTolerance)) << describe(middle);
    }
    const uint8_t* bottom = frame.pixel(width / 2, height - 1);
    EXPECT_TRUE(near(bottom, band.rgb, kTolerance)) << describe(bottom);
}

// --- set-up ---

TEST(QvGraphicsTest, AlignedSizesAreThePowersOfTwoNotBelow)
{
    // 427 is the chroma width of an 854 pixel picture. Above 0x80000000 the next power of two is
    // 2^32, which does not fit in 32 bits, and the expected result is 0; zero itself also stays 0.
    const struct {
        unsigned n;
        unsigned aligned;
    } cases[] = {
        {0, 0},       {1, 1},       {2, 2},       {3, 4},           {176, 256},       {256, 256},
        {320, 512},   {427, 512},   {720, 1024},  {1080, 2048},     {0x40000001u, 0x80000000u},
        {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {0xffffffffu, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvGraphics::GetAlignedSize(c.n), c.aligned) << c.n;
    // Zero has no set bit, so all 32 count as leading zeros. Compiler built-ins for this leave
    // zero undefined, so a replacement has to handle it separately.
    EXPECT_EQ(QvGraphics::clz(0), 32u);
    EXPECT_EQ(QvGraphics::clz(1), 31u);
    EXPECT_EQ(QvGraphics::clz(0x80000000u), 0u);
}

// Reads level 0 of the texture bound to the given unit and leaves that unit active. The -1
// survives if GL rejects the query, so an error cannot pass for a real size. The query needs
// OpenGL ES 3.1.
GLint textureLevelParameter(int unit, GLenum name)
{
    glActiveTexture(GL_TEXTURE0 + unit);
    GLint value = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
    return value;
}

// Like textureLevelParameter, this changes the active unit, so code that checks the unit left by
// the set-up must run before it.
GLint textureParameter(int unit, GLenum name)
{
    glActiveTexture(GL_TEXTURE0 + unit);
    GLint value = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
    return value;
}

// The GL objects as the driver holds them: texture storage, filters, and the
// quad's texture coordinates in the vertex buffer.
TEST(QvGraphicsTest, TexturesAreAlignedAndCoordinatesReachOnlyThePicture)
{
    // The coordinates are picture size over texture size: 320 / 512 = 0.625 and 240 / 256 =
    // 0.9375. The divisors are powers of two, so these fractions are exact in a float and can be
    // compared for equality later on.
    const struct {
        int width, height;
        int textureWidth, textureHeight;
        float u, v;
        int offsetU, offsetV;
    } cases[] = {
        {320, 240, 512, 256, 0.625f, 0.9375f, 76800, 96000},
        {256, 256, 256, 256, 1.0f, 1.0f, 65536, 81920},
        {854, 480, 1024, 512, 854.0f / 1024, 0.9375f, 409920, 512400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The surface is deliberately unlike the picture: texture sizes and plane offsets must
        // come from the picture's size alone. No picture is uploaded here.
        Stage stage(64, 64);
        QvGraphics graphics(&stage.recorder, c.width, c.height, QVGRAPHICS_YUV420);
        ASSERT_EQ(graphics.mFailed, 0);
        EXPECT_EQ(graphics.mTextureWidth, c.textureWidth);
        EXPECT_EQ(graphics.mTextureHeight, c.textureHeight);
        EXPECT_EQ(graphics.mOffsetU, c.offsetU);
        EXPECT_EQ(graphics.mOffsetV, c.offsetV);
        // Three bytes a pixel, which is what a full 4:4:4 picture needs; 4:2:0 takes half of that.
        EXPECT_EQ(graphics.mBufferSize, c.width * c.height * 3);

        // The set-up leaves unit 0 active.
        GLint active = 0;
        // Has to be read before the loop below, which switches units itself.
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        EXPECT_EQ(active, GL_TEXTURE0);
        const GLuint textures[3] = {graphics.mTextureY, graphics.mTextureU, graphics.mTextureV};
        for (int unit = 0; unit < 3; unit++) {
            SCOPED_TRACE(unit);
            // The U and V textures are half the luma texture in both directions: 512 x 256 becomes
            // 256 x 128.
            int shift = unit == 0 ? 0 : 1;
            glActiveTexture(GL_TEXTURE0 + unit);
            GLint bound = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            EXPECT_EQ(static_cast<GLuint>(bound), textures[unit]);
            EXPECT_EQ(textureLevelParameter(unit, GL_TEXTURE_WIDTH), c.textureWidth >> shift);
            EXPECT_EQ(textureLevelParameter(unit, GL_TEXTURE_HEIGHT), c.textureHeight >> shift);
            // Luma is interpolated when the picture is scaled; chroma takes the nearest sample, so
            // colours change in steps of a whole block.
            GLint filter = unit == 0 ? GL_LINEAR : GL_NEAREST;
            EXPECT_EQ(textureParameter(unit, GL_TEXTURE_MIN_FILTER), filter);
            EXPECT_EQ(textureParameter(unit, GL_TEXTURE_MAG_FILTER), filter);
        }
        // 80 bytes are four vertices of five floats. This reads whatever buffer is bound to
        // GL_ARRAY_BUFFER, so it relies on the set-up leaving the quad's buffer bound.
        const float* vertices = static_cast<const float*>(
            glMapBufferRange(GL_ARRAY_BUFFER, 0, 80, GL_MAP_READ_BIT));
        ASSERT_NE(vertices, nullptr);
        // Each row is x, y, z and then the texture coordinates. The vertical coordinate is 0 at y
        // = 1, the top of the surface, which puts the first uploaded row at the top.
        const float want[20] = {
            1, -1, 0, c.u, c.v,
            1, 1, 0, c.u, 0,
            -1, 1, 0, 0, 0,
            -1, -1, 0, 0, c.v,
        };
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(vertices[i], want[i]) << "float " << i;
        // GL does not allow drawing from a buffer while it is mapped this way, so the mapping must
        // end here.
        glUnmapBuffer(GL_ARRAY_BUFFER);
    }
}

// --- surface size ---

// A picture whose left half is one colour and right half another.
void fillHalves(Yuv420& picture)
{
    // Both planes split at the same place: for a width of 32, luma changes at column 16 and chroma
    // at column 8, which covers pixels 16 and 17. The values are those of the red and blue colour
    // bars.
    picture.fill([&](int x, int, uint8_t& Y) { Y = x < picture.width() / 2 ? 81 : 41; },
                 [&](int cx, int, uint8_t& U, uint8_t& V) {
                     bool left = cx < picture.chromaWidth() / 2;
                     U = left ? 90 : 240;
                     V = left ? 240 : 110;
                 });
}

TEST(QvGraphicsTest, ViewportFollowsANewSurfaceSize)
{
    Yuv420 picture(32, 32);
    fillHalves(picture);
    Stage stage(32, 32);
    QvGraphics graphics(&stage.recorder, 32, 32, QVGRAPHICS_YUV420);
    ASSERT_EQ(graphics.mFailed, 0);
    graphics.UpdateWindow(picture.data());

    // Resizes the real surface without telling the presenter, which has to notice through
    // UpdateSize on its next picture.
    stage.egl.resize(96, 48);
    graphics.UpdateWindow(picture.data());
    EXPECT_EQ(graphics.mSurfaceWidth, 96);
    EXPECT_EQ(graphics.mSurfaceHeight, 48);
    GLint viewport[4] = {-1, -1, -1, -1};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 96);
    EXPECT_EQ(viewport[3], 48);
    // One frame from the construction and one from each of the two pictures.
    ASSERT_EQ(stage.frames.size(), 3u);
    const QvHostFrame& frame = stage.frames[2];
    ASSERT_EQ(frame.width, 96);
    ASSERT_EQ(frame.height, 48);
    // Stretched over the whole surface: red left half, blue right half.
    const Rgb red = bt601(81, 90, 240);
    const Rgb blue = bt601(41, 240, 110);
    // (The outermost columns blend with the far edge: the luminance
    // texture wraps.)
    for (int y : {0, 24, 47}) {
        // The halves meet at x = 48, with each texel three pixels wide. Near the edge, linear
        // filtering mixes red and blue luma, so the samples stay clear of it: x = 44 maps to 14.8,
        // between the centres of texels 14 and 15, both still red.
        for (int x : {4, 44})
            EXPECT_TRUE(near(frame.pixel(x, y), red, kTolerance)) << x << ": " << describe(frame.pixel(x, y));
        for (int x : {52, 90})
            EXPECT_TRUE(near(frame.pixel(x, y), blue, kTolerance)) << x << ": " << describe(frame.pixel(x, y));
    }
}

// With blending that keeps the destination, the draw changes nothing: what
// the surface shows is what the presenter's clear (or no clear) left.
TEST(QvGraphicsTest, AChangedSizeClearsToOpaqueBlackAndTheSameSizeDoesNothing)
{
    Yuv420 picture(32, 32);
    picture.fillSolid(235, 128, 128);
    Stage stage(32, 32);
    QvGraphics graphics(&stage.recorder, 32, 32, QVGRAPHICS_YUV420);
    ASSERT_EQ(graphics.mFailed, 0);
    graphics.UpdateWindow(picture.data());
    ASSERT_TRUE(near(stage.frames.back().pixel(16, 16), {255, 255, 255}, kTolerance));
    // The result is source times zero plus destination times one. glClear is not affected by
    // blending, so a clear stays visible while the quad does not. The white of the first picture
    // has to survive in the surface from frame to frame for this to work.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ZERO, GL_ONE);

    // The same size again: the viewport and clear colour this test set stay,
    // and the white picture is not cleared away.
    glViewport(0, 0, 8, 8);
    // Values the presenter would not set itself, so any reset of the viewport or clear colour
    // shows up in the queries below.
    glClearColor(1, 0, 1, 0.5f);
    graphics.UpdateWindow(picture.data());
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 8);
    EXPECT_EQ(viewport[3], 8);
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[0], 1.0f);
    EXPECT_EQ(clear[3], 0.5f);
    // This pixel lies outside the 8 x 8 viewport, but a clear ignores the viewport, so an unwanted
    // one would have turned it magenta.
    EXPECT_TRUE(near(stage.frames.back().pixel(30, 30), {255, 255, 255}, kTolerance));

    // A new size (reported only; the surface stays): viewport, then a clear
    // to opaque black.
    stage.recorder.overrideSize(40, 32);
    // The reported size differs from the last one in width alone, 40 against 32, and that must be
    // enough to trigger both steps.
    graphics.UpdateWindow(picture.data());
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 40);
    EXPECT_EQ(viewport[3], 32);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[0], 0.0f);
    EXPECT_EQ(clear[1], 0.0f);
    EXPECT_EQ(clear[2], 0.0f);
    EXPECT_EQ(clear[3], 1.0f);
    const uint8_t* cleared = stage.frames.back().pixel(30, 30);
    EXPECT_TRUE(near(cleared, {0, 0, 0}, 0)) << describe(cleared);
    EXPECT_EQ(cleared[3], 255);
    glDisable(GL_BLEND);
}

TEST(QvGraphicsTest, AZeroSizeStillShowsThatPictureThenNothingMore)
{
    Yuv420 first(16, 16);
    first.fillSolid(81, 90, 240);
    Yuv420 second(16, 16);
    second.fillSolid(41, 240, 110);
    Stage stage(16, 16);
    QvGraphics graphics(&stage.recorder, 16, 16, QVGRAPHICS_YUV420);
    ASSERT_EQ(graphics.mFailed, 0);

    // The surface itself stays 16 x 16 and only the report says zero, so the picture drawn in this
    // call can still be read back.
    stage.recorder.overrideSize(0, 0);
    graphics.UpdateWindow(first.data());
    // The failure is set during the same call that still presents a frame: it takes effect from
    // the next picture on.
    EXPECT_EQ(graphics.mFailed, 1);
    ASSERT_EQ(stage.frames.size(), 2u);
    EXPECT_TRUE(near(stage.frames[1].pixel(8, 8), bt601(81, 90, 240), kTolerance));

    // The size comes back: the presenter stays failed and calls nothing.
    stage.recorder.overrideSize(16, 16);
    // Empties the record, so that the check below covers just the two calls made after the
    // failure.
    stage.recorder.clear();
    graphics.UpdateWindow(second.data());
    graphics.UpdateWindow(second.data());
    EXPECT_TRUE(stage.recorder.names().empty());
    EXPECT_EQ(stage.frames.size(), 2u);
}

// --- failures ---

TEST(QvGraphicsTest, BadArgumentsFailBeforeTheBridgeIsAsked)
{
    // A null bridge, zero or negative sizes and modes outside 1 to 3 are refused. 100000 x 100000
    // is 10^10 pixels, more than a 32-bit int holds, so a size check must not rely on a plain int
    // product.
    const struct {
        const char* name;
        bool bridge;
        int width, height, mode;
    } cases[] = {
        {"null bridge", false, 64, 64, QVGRAPHICS_YUV420},
        {"width 0", true, 0, 64, QVGRAPHICS_YUV420},
        {"height 0", true, 64, 0, QVGRAPHICS_YUV420},
        {"mode 0", true, 64, 64, 0},
        {"mode 4", true, 64, 64, 4},
        {"negative width", true, -64, 64, QVGRAPHICS_YUV420},
        {"too large", true, 100000, 100000, QVGRAPHICS_YUV420},
    };
    Yuv420 picture(64, 64);
    picture.fillSolid(128, 128, 128);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage(64, 64);
        {
            QvGraphics graphics(c.bridge ? &stage.recorder : nullptr, c.width, c.height, c.mode);
            EXPECT_EQ(graphics.mFailed, 1);
            if (c.mode == 0 || c.mode == 4) {
                EXPECT_EQ(graphics.mMode, 0);
            }
            // Zero is the name of no texture object, so a failed construction must leave the field
            // at zero for the destructor to read.
            EXPECT_EQ(graphics.mTextureY, 0u);
            // Must return without effect; with the null bridge there is nothing it could call.
            graphics.UpdateWindow(picture.data());
        }
        // Destruction still releases the bridge (and deletes no texture).
        std::vector<std::string> want;
        // The exact list also rules out InitEGL. With a null bridge the recorder is not connected
        // to the presenter, so its list stays empty.
        if (c.bridge)
            want.push_back("ReleaseEGL");
        EXPECT_EQ(stage.recorder.names(), want);
        EXPECT_TRUE(stage.frames.empty());
    }
}

TEST(QvGraphicsTest, BridgeFailuresFailTheConstructionAndStillRelease)
{
    Yuv420 picture(64, 64);
    picture.fillSolid(128, 128, 128);
    {
        SCOPED_TRACE("InitEGL fails");
        // With nothing to forward to, InitEGL reports failure but is still recorded. ReleaseEGL is
        // expected even so: the presenter releases after a failed start too, which a bridge has to
        // tolerate.
        RecordingEGL recorder;  // no bridge behind it
        {
            QvGraphics graphics(&recorder, 64, 64, QVGRAPHICS_YUV420);
            EXPECT_EQ(graphics.mFailed, 1);
            graphics.UpdateWindow(picture.data());
        }
        EXPECT_EQ(recorder.names(), (std::vector<std::string>{"InitEGL", "ReleaseEGL"}));
    }
    {
        SCOPED_TRACE("zero surface");
        Stage stage(64, 64);
        // One zero dimension is enough to fail, even with a valid width.
        stage.recorder.overrideSize(64, 0);
        {
            QvGraphics graphics(&stage.recorder, 64, 64, QVGRAPHICS_YUV420);
            EXPECT_EQ(graphics.mFailed, 1);
            // The size is checked before any shader is built, so there is no program yet.
            EXPECT_EQ(graphics.mProgram, 0u);
            graphics.UpdateWindow(picture.data());
        }
        EXPECT_EQ(stage.recorder.names(),
                  (std::vector<std::string>{"InitEGL", "UpdateSize", "ReleaseEGL"}));
        EXPECT_TRUE(stage.frames.empty());
        // Here the real bridge did start, so this shows that the release reached it through the
        // recorder.
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    }
}

TEST(QvGraphicsTest, APictureCallsUpdateSizeThenUpdateSurface)
{
    Yuv420 picture(16, 16);
    picture.fillSolid(128, 128, 128);
    Stage stage(16, 16);
    {
        QvGraphics graphics(&stage.recorder, 16, 16, QVGRAPHICS_YUV420);
        // The size is asked once during construction, and the swap that follows shows the cleared
        // surface.
        EXPECT_EQ(stage.recorder.names(),
                  (std::vector<std::string>{"InitEGL", "UpdateSize", "UpdateSurface"}));
        stage.recorder.clear();
        graphics.UpdateWindow(picture.data());
        graphics.UpdateWindow(picture.data());
        // The exact list shows that each picture asks for the size before it swaps and that the
        // bridge is not initialised again.
        EXPECT_EQ(stage.recorder.names(), (std::vector<std::string>{"UpdateSize", "UpdateSurface",
                                                                    "UpdateSize", "UpdateSurface"}));
        // Cleared while the presenter still lives, so what remains after the block comes from its
        // destructor.
        stage.recorder.clear();
    }
    EXPECT_EQ(stage.recorder.names(), (std::vector<std::string>{"ReleaseEGL"}));
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

// --- the other two modes: the draw samples the texture before the upload ---

TEST(QvGraphicsTest, Rgb565ShowsThePreviousPicture)
{
    const int width = 20;
    const int height = 10;
    struct Colour {
        uint16_t pixel;
        Rgb rgb;
    };
    // Five bits of red at the top, six of green in the middle and five of blue at the bottom; each
    // colour sets all the bits of one channel.
    const Colour colours[] = {{0xf800, {255, 0, 0}}, {0x07e0, {0, 255, 0}}, {0x001f, {0, 0, 255}}};
    Stage stage(width, height);
    QvGraphics graphics(&stage.recorder, width, height, QVGRAPHICS_RGB565);
    ASSERT_EQ(graphics.mFailed, 0);
    for (const Colour& colour : colours) {
        // The buffer is unmapped at the end of each round, so the presenter must have copied the
        // pixels before UpdateWindow returns. Its size is even, which keeps the 16-bit pixels
        // aligned.
        GuardedBytes picture(width * height * 2);
        uint16_t* pixels = reinterpret_cast<uint16_t*>(picture.data());
        std::fill(pixels, pixels + width * height, colour.pixel);
        graphics.UpdateWindow(picture.data());
    }
    // Frame 0 is the clear and frame 1 the first draw, made before anything was uploaded and
    // therefore not checked. Frame 2 shows the first colour and frame 3 the second; the third is
    // uploaded but does not appear.
    ASSERT_EQ(stage.frames.size(), 4u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const QvHostFrame& frame = stage.frames[2 + i];
        for (int y : {0, height - 1})
            for (int x : {0, width / 2, width - 1}) {
                // A channel with all its bits set expands to 255 and an empty one to 0, so one
                // level of tolerance is enough.
                EXPECT_TRUE(near(frame.pixel(x, y), colours[i].rgb, 1)) << describe(frame.pixel(x, y));
            }
    }
}

// Mode 1 repacks the three full planes into one RGB texture; its shader's
// own matrix gives R = Y + 1.4075 (U - 0.5), G = Y - 0.3455 (U - 0.5) -
// 0.7169 (V - 0.5), B = Y + 1.779 (U - 0.5).
TEST(QvGraphicsTest, Yuv444RepacksThePlanesAndShowsThePreviousPicture)
{
    const int width = 24;
    const int height = 12;
    const struct {
        // The first two differ in Y alone; the third moves U up and V down, so swapped planes
        // would show. The last serves to bring the third onto the surface, as each draw shows the
        // picture before it.
        uint8_t y, u, v;
    } pictures[] = {{100, 128, 128}, {200, 128, 128}, {100, 160, 100}, {0, 0, 0}};
    Stage stage(width, height);
    QvGraphics graphics(&stage.recorder, width, height, QVGRAPHICS_YUV444);
    ASSERT_EQ(graphics.mFailed, 0);
    for (const auto& p : pictures) {
        // Three full planes one after the other: for 24 x 12, Y starts at 0, U at 288 and V at
        // 576, 864 bytes in all.
        GuardedBytes picture(width * height * 3);
        std::fill(picture.data(), picture.data() + width * height, p.y);
        std::fill(picture.data() + width * height, picture.data() + 2 * width * height, p.u);
        std::fill(picture.data() + 2 * width * height, picture.data() + 3 * width * height, p.v);
        graphics.UpdateWindow(picture.data());
    }
    ASSERT_EQ(stage.frames.size(), 5u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        double y = pictures[i].y / 255.0;
        double u = pictures[i].u / 255.0 - 0.5;
        double v = pictures[i].v / 255.0 - 0.5;
        // For the third picture, 100, 160, 100, this gives 146, 108, 158 after rounding.
        double rgb[3] = {y + 1.4075 * u, y - 0.3455 * u - 0.7169 * v, y + 1.779 * u};
        Rgb want;
        for (int c = 0; c < 3; c++)
            want[c] = static_cast<int>(lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
        // Picture i is seen in frame 2 + i, after the clear and the draw that had no picture yet.
        const QvHostFrame& frame = stage.frames[2 + i];
        EXPECT_TRUE(near(frame.pixel(0, 0), want, kTolerance)) << describe(frame.pixel(0, 0));
        EXPECT_TRUE(near(frame.pixel(width - 1, height - 1), want, kTolerance));
    }
}

// --- real pictures ---

// The first picture of a file's video stream, converted by FFmpeg to
// YUV420P in the presenter's layout, and to RGB24 by FFmpeg's own BT.601
// conversion for comparison. False when the file cannot be decoded.
bool decodeFirstPicture(const std::string& path, std::unique_ptr<Yuv420>* yuv, std::vector<uint8_t>* rgb)
{
    // The outputs are written only after a frame has been decoded. Once the file is open, success
    // and failure both run through the clean-up at the end, so an early return added in between
    // would leak.
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return false;
    bool ok = false;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int stream = -1;
    if (avformat_find_stream_info(format, nullptr) >= 0)
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream >= 0) {
        const AVCodec* decoder = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (codec && avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(codec, decoder, nullptr) >= 0) {
            bool got = false;
            // One packet need not yield a frame: a decoder may ask for more input first, and
            // receive then returns a negative code. Packets of other streams are skipped, yet each
            // one read has to be unreferenced.
            while (!got && av_read_frame(format, packet) >= 0) {
                if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0)
                    got = avcodec_receive_frame(codec, frame) >= 0;
                av_packet_unref(packet);
            }
            // At the end of the file, a null packet tells the decoder to hand out the frames it
            // still holds. Without it a very short file could seem to have no picture.
            if (!got && avcodec_send_packet(codec, nullptr) >= 0)
                got = avcodec_receive_frame(codec, frame) >= 0;
            ok = got;
        }
    }
    if (ok) {
        int width = frame->width;
        int height = frame->height;
        // FFmpeg's converters may read past a row's end: they work on a
        // padded frame, and only the copy goes into the guarded picture.
        AVFrame* planar = av_frame_alloc();
        // The format and both dimensions must be set before av_frame_get_buffer, which computes
        // the plane sizes from them.
        planar->format = AV_PIX_FMT_YUV420P;
        planar->width = width;
        planar->height = height;
        av_frame_get_buffer(planar, 64);
        // The size stays the same and only the pixel format changes, so whatever layout the
        // decoder delivers ends up as 8-bit planar 4:2:0.
        SwsContext* toYuv = sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format),
                                           width, height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
        sws_scale(toYuv, frame->data, frame->linesize, 0, height, planar->data, planar->linesize);
        sws_freeContext(toYuv);
        *yuv = std::make_unique<Yuv420>(width, height);
        uint8_t* planes[3] = {(*yuv)->data(), &(*yuv)->u(0, 0), &(*yuv)->v(0, 0)};
        int strides[3] = {width, width >> 1, width >> 1};
        for (int p = 0; p < 3; p++) {
            int rows = p == 0 ? height : height >> 1;
            // Copied row by row because the two strides differ: FFmpeg's linesize includes
            // padding, while the presenter's rows are packed.
            for (int row = 0; row < rows; row++)
                memcpy(planes[p] + row * strides[p], planar->data[p] + row * planar->linesize[p], strides[p]);
        }

        // The 64 extra bytes give the converter room past the last row; the comparison reads just
        // the first width * height * 3.
        rgb->assign(static_cast<size_t>(width) * height * 3 + 64, 0);
        // Converts the same planes the presenter receives, not the decoder's frame, so any
        // difference comes from the colour conversion and not from the step to 4:2:0.
        SwsContext* toRgb = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGB24,
                                           SWS_POINT, nullptr, nullptr, nullptr);
        uint8_t* to[1] = {rgb->data()};
        int toStride[1] = {width * 3};
        sws_scale(toRgb, planar->data, planar->linesize, 0, height, to, toStride);
        sws_freeContext(toRgb);
        av_frame_free(&planar);
    }
    // These free functions accept null, which covers a codec that was not found or could not be
    // allocated.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return ok;
}

class QvGraphicsMediaTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QvGraphicsMediaTest, ARealPictureMatchesItsConversionAndFfmpegs)
{
    std::string name = GetParam();
    std::string path;
    // rfind with position 0 tests for a prefix. Names marked this way come from an optional
    // folder, and its absence skips the case, whereas a missing fixture is a failure. The prefix
    // is 7 characters long.
    if (name.rfind("shared:", 0) == 0) {
        path = qvtest::sharedMedia(name.substr(7));
        if (path.empty())
            GTEST_SKIP() << "no shared media folder";
    } else {
        path = qvtest::fixture(name);
        ASSERT_FALSE(path.empty());
    }
    std::unique_ptr<Yuv420> picture;
    std::vector<uint8_t> ffmpegRgb;
    ASSERT_TRUE(decodeFirstPicture(path, &picture, &ffmpegRgb)) << path;
    const int width = picture->width();
    const int height = picture->height();

    // The surface gets the picture's size, so both comparisons below work pixel for pixel.
    Stage stage(width, height);
    QvGraphics graphics(&stage.recorder, width, height, QVGRAPHICS_YUV420);
    ASSERT_EQ(graphics.mFailed, 0);
    graphics.UpdateWindow(picture->data());
    ASSERT_EQ(stage.frames.size(), 2u);
    const QvHostFrame& frame = stage.frames[1];
    std::string first;
    EXPECT_EQ(pixelsOffFromPicture(frame, *picture, kTolerance, &first), 0) << "first: " << first;

    // FFmpeg's own BT.601 conversion of the same planes: the same picture,
    // up to its fixed-point rounding (a wrong matrix or range is off by
    // tens of levels).
    double totalError = 0;
    int worst = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t* ours = frame.pixel(x, y);
            // The reference rows are packed at three bytes a pixel. The cast makes the index
            // arithmetic run in size_t.
            const uint8_t* theirs = &ffmpegRgb[(static_cast<size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; c++) {
                int error = abs(ours[c] - theirs[c]);
                totalError += error;
                worst = std::max(worst, error);
            }
        }
    }
    // Averaged over all channels of all pixels. The mean exposes a small shift across the whole
    // picture, while the worst value exposes a few bad pixels that the mean would hide.
    double meanError = totalError / (3.0 * width * height);
    EXPECT_LT(meanError, 2.5);
    EXPECT_LE(worst, 8);
    // Stored in gtest's XML report, so the value can be followed even while it stays under the
    // limit.
    RecordProperty("mean_error_vs_ffmpeg", std::to_string(meanError));
}

INSTANTIATE_TEST_SUITE_P(Files, QvGraphicsMediaTest,
                         ::testing::Values("av_h264_aac.mp4", "shared:mp4_h264_aac.mp4",
                                           "shared:webm_vp9_vorbis6ch.webm", "shared:avi_mpeg4_mp3.avi"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // shared:mp4_h264_aac.mp4 becomes shared_mp4_h264_aac_mp4. The cast
                             // to unsigned char is needed because isalnum is undefined for
                             // negative values.
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

}  // namespace
