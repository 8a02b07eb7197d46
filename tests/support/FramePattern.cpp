#include "FramePattern.h"

#include <algorithm>

namespace qvtest {

namespace {

// The layout that make-fixtures.sh draws into a 320x240 picture: 20 blocks
// of 16 pixels across the top 40 rows; block 0 white, blocks 1-9 the bits,
// blocks 10-18 the bits inverted, block 19 black.
constexpr int kBlocks = 20;
constexpr int kBits = 9;
constexpr double kBandHeight = 40.0 / 240.0;

// Levels between these two are neither light nor dark: limited-range luma
// (16 and 235) and full-range RGB (0 and 255) both fall clearly outside.
constexpr int kDarkBelow = 96;
constexpr int kLightAbove = 160;

int luma(const PictureView& p, int x, int y)
{
    const uint8_t* row = p.data + static_cast<long>(y) * p.strideBytes;
    if (p.kind == PixelKind::Gray8)
        return row[x];
    const uint8_t* px = row + 4 * x;
    return (px[0] + px[1] + px[2]) / 3;
}

// Mean level of the middle half of a block, so that edges blurred by
// coding or scaling do not count. 1 light, 0 dark, -1 neither.
int blockLevel(const PictureView& p, int block)
{
    double blockWidth = static_cast<double>(p.width) / kBlocks;
    double bandHeight = p.height * kBandHeight;
    int x0 = static_cast<int>(blockWidth * (block + 0.25));
    int x1 = std::max(x0 + 1, static_cast<int>(blockWidth * (block + 0.75)));
    int y0 = static_cast<int>(bandHeight * 0.25);
    int y1 = std::max(y0 + 1, static_cast<int>(bandHeight * 0.75));
    long sum = 0;
    long n = 0;
    for (int y = y0; y < y1 && y < p.height; y++) {
        for (int x = x0; x < x1 && x < p.width; x++) {
            sum += luma(p, x, y);
            n++;
        }
    }
    if (n == 0)
        return -1;
    long mean = sum / n;
    if (mean > kLightAbove)
        return 1;
    if (mean < kDarkBelow)
        return 0;
    return -1;
}

}  // namespace

int frameNumber(const PictureView& picture)
{
    if (!picture.data || picture.width < kBlocks || picture.height < 6)
        return -1;
    if (blockLevel(picture, 0) != 1 || blockLevel(picture, kBlocks - 1) != 0)
        return -1;
    int number = 0;
    for (int i = 0; i < kBits; i++) {
        int bit = blockLevel(picture, 1 + i);
        int inverted = blockLevel(picture, 1 + kBits + i);
        if (bit < 0 || inverted < 0 || bit == inverted)
            return -1;
        number = number * 2 + bit;
    }
    return number;
}

}  // namespace qvtest
