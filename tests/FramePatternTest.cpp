// The frame-number reader of the end-to-end tests, checked on pictures that
// FFmpeg decodes and scales, so that a readback it cannot read means a fault
// of the player, not of the reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "Fixtures.h"
#include "FramePattern.h"
#include "TestPaths.h"

using qvtest::frameNumber;
using qvtest::PictureView;
using qvtest::PixelKind;

namespace {

// Calls onFrame with every decoded picture of the first video stream, in
// presentation order; the number of pictures, or -1 when the file can't be
// decoded.
int decodeVideo(const std::string& path, const std::function<void(const AVFrame*)>& onFrame)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    int count = -1;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0)
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream >= 0) {
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
        dec = avcodec_alloc_context3(codec);
        if (codec && dec && avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(dec, codec, nullptr) == 0)
            count = 0;
    }
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            onFrame(frame);
            count++;
        }
    };
    while (count >= 0 && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream && avcodec_send_packet(dec, pkt) == 0)
            drain();
        av_packet_unref(pkt);
    }
    if (count >= 0) {
        avcodec_send_packet(dec, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return count;
}

PictureView lumaOf(const AVFrame* f)
{
    return PictureView{f->data[0], f->width, f->height, f->linesize[0], PixelKind::Gray8};
}

// An RGBA copy of a picture scaled to width x height, stored bottom-up when
// asked, as glReadPixels returns it.
struct RgbaPicture {
    std::vector<uint8_t> pixels;
    int width;
    int height;
    bool bottomUp;

    PictureView view() const
    {
        int stride = 4 * width;
        if (!bottomUp)
            return PictureView{pixels.data(), width, height, stride, PixelKind::Rgba8};
        return PictureView{pixels.data() + static_cast<size_t>(height - 1) * stride, width, height,
                           -stride, PixelKind::Rgba8};
    }
};

RgbaPicture toRgba(const AVFrame* f, int width, int height, bool bottomUp)
{
    RgbaPicture out{std::vector<uint8_t>(static_cast<size_t>(4) * width * height), width, height,
                    bottomUp};
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                     width, height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {4 * width, 0, 0, 0};
    if (bottomUp) {
        dst[0] = out.pixels.data() + static_cast<size_t>(height - 1) * 4 * width;
        dstStride[0] = -4 * width;
    }
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

TEST(FramePatternTest, ReadsEveryDecodedFrameInOrder)
{
    std::string path = qvtest::fixture("e2e_frames.mp4");
    ASSERT_FALSE(path.empty());
    std::vector<int> numbers;
    int count = decodeVideo(path, [&](const AVFrame* f) { numbers.push_back(frameNumber(lumaOf(f))); });
    ASSERT_EQ(count, 100);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(numbers[i], i) << "picture " << i;
}

struct ScaleCase {
    int width;
    int height;
    bool bottomUp;
};

class FramePatternScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(FramePatternScaleTest, ReadsScaledRgbaReadbacks)
{
    const ScaleCase c = GetParam();
    std::string path = qvtest::fixture("e2e_frames.mp4");
    ASSERT_FALSE(path.empty());
    int index = 0;
    int count = decodeVideo(path, [&](const AVFrame* f) {
        // Every seventh picture covers all bit positions at both levels.
        if (index % 7 == 0 || index == 99) {
            RgbaPicture rgba = toRgba(f, c.width, c.height, c.bottomUp);
            EXPECT_EQ(frameNumber(rgba.view()), index) << "picture " << index;
        }
        index++;
    });
    EXPECT_EQ(count, 100);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramePatternScaleTest,
                         ::testing::Values(ScaleCase{320, 240, false}, ScaleCase{320, 240, true},
                                           ScaleCase{160, 120, true}, ScaleCase{1280, 720, true},
                                           ScaleCase{853, 480, false}, ScaleCase{100, 60, false}));

// Pictures that carry no number, or a damaged one, give -1 rather than a
// wrong number.
TEST(FramePatternTest, RefusesPicturesWithoutAValidPattern)
{
    std::string path = qvtest::fixture("e2e_frames.mp4");
    ASSERT_FALSE(path.empty());
    int index = 0;
    RgbaPicture rgba;
    decodeVideo(path, [&](const AVFrame* f) {
        if (index == 37)
            rgba = toRgba(f, 320, 240, false);
        if (index == 38) {
            // Half of picture 37 over half of 38, as a blend of two frames
            // would be: the bits that differ turn grey.
            RgbaPicture blend = toRgba(f, 320, 240, false);
            for (size_t i = 0; i < blend.pixels.size(); i++)
                blend.pixels[i] = static_cast<uint8_t>((blend.pixels[i] + rgba.pixels[i]) / 2);
            EXPECT_EQ(frameNumber(blend.view()), -1) << "blend";
        }
        index++;
    });
    EXPECT_EQ(index, 100);
    ASSERT_EQ(frameNumber(rgba.view()), 37);

    RgbaPicture mirrored = rgba;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            for (int k = 0; k < 4; k++)
                mirrored.pixels[(y * 320 + x) * 4 + k] = rgba.pixels[(y * 320 + 319 - x) * 4 + k];
    EXPECT_EQ(frameNumber(mirrored.view()), -1) << "mirrored";

    // Top-first rows read as if they were bottom-up: upside down.
    PictureView upsideDown = rgba.view();
    upsideDown.data += static_cast<size_t>(239) * 4 * 320;
    upsideDown.strideBytes = -4 * 320;
    EXPECT_EQ(frameNumber(upsideDown), -1) << "upside down";

    // One bit block painted over: it then agrees with its inverted copy.
    RgbaPicture damaged = rgba;
    int bitBlock = 4;  // 37 = 000100101: this block is the white bit 5
    for (int y = 0; y < 40; y++)
        for (int x = 16 * bitBlock; x < 16 * bitBlock + 16; x++)
            for (int k = 0; k < 3; k++)
                damaged.pixels[(y * 320 + x) * 4 + k] = 0;
    EXPECT_EQ(frameNumber(damaged.view()), -1) << "one bit damaged";
    EXPECT_EQ(index, 100);

    std::vector<uint8_t> flat(320 * 240, 128);
    EXPECT_EQ(frameNumber(PictureView{flat.data(), 320, 240, 320, PixelKind::Gray8}), -1);
    std::vector<uint8_t> black(320 * 240, 0);
    EXPECT_EQ(frameNumber(PictureView{black.data(), 320, 240, 320, PixelKind::Gray8}), -1);
    EXPECT_EQ(frameNumber(PictureView{nullptr, 320, 240, 320, PixelKind::Gray8}), -1);
    EXPECT_EQ(frameNumber(PictureView{flat.data(), 10, 10, 10, PixelKind::Gray8}), -1);
}

// Real pictures (a test card, camera footage) never read as a number.
TEST(FramePatternTest, OtherMediaCarryNoNumber)
{
    std::vector<std::string> paths{qvtest::fixture("sample_20s.mp4")};
    for (const char* name : {"mp4_h264_aac.mp4", "avi_mpeg4_mp3.avi", "webm_vp9_vorbis6ch.webm"}) {
        std::string shared = qvtest::sharedMedia(name);
        if (!shared.empty())
            paths.push_back(shared);
    }
    for (const std::string& path : paths) {
        int readable = 0;
        int count = decodeVideo(path, [&](const AVFrame* f) { readable += frameNumber(lumaOf(f)) >= 0; });
        EXPECT_GT(count, 0) << path;
        EXPECT_EQ(readable, 0) << path;
    }
}

}  // namespace
