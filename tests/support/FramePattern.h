// Reads the frame number that the e2e_frames.mp4 fixture draws into the top
// of every picture, from a decoded picture or a readback of the surface, at
// any size the picture was scaled to.
#pragma once

#include <stdint.h>

namespace qvtest {

enum class PixelKind {
    Gray8,  // one byte per pixel, e.g. the Y plane of a YUV picture
    Rgba8,  // four bytes per pixel, R G B A
};

// Rows top first. A bottom-up buffer (a GL readback) is given with data at
// its last row and a negative stride.
struct PictureView {
    const uint8_t* data;
    int width;
    int height;
    int strideBytes;
    PixelKind kind;
};

// The number drawn in the picture, or -1 when it carries none: a marker
// block is wrong, a block is neither clearly light nor clearly dark, or a
// bit and its inverted copy agree.
int frameNumber(const PictureView& picture);

// The largest number the pattern can carry.
constexpr int kMaxFrameNumber = 511;

}  // namespace qvtest
