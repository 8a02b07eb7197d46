/*
 * Holds one RGBA picture behind a mutex and turns it into a PNG file on request. The thread that
 * shows pictures overwrites the copy through keep(), while writePng() may be called from another
 * thread. Encoding happens entirely in memory, and the file is opened only once that has
 * succeeded, so a failed encode leaves an existing file untouched.
 */
#include "Snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

void Snapshot::keep(int width, int height, const std::vector<uint8_t>& rgba)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWidth = width;
    mHeight = height;
    mRgba = rgba;
}

bool Snapshot::empty() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRgba.empty();
}

namespace {

// Encodes one RGBA picture as PNG into out; "" or the reason it failed.
std::string encodePng(int width, int height, const uint8_t* rgba, std::vector<uint8_t>* out)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec)
        return "this FFmpeg has no PNG encoder";
    std::string error;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (!ctx || !frame || !packet) {
        error = "out of memory";
    } else {
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = AV_PIX_FMT_RGBA;
        ctx->time_base = AVRational{1, 25};
        frame->width = width;
        frame->height = height;
        frame->format = AV_PIX_FMT_RGBA;
        // The encoder only reads the picture; it stays in the caller's buffer.
        frame->data[0] = const_cast<uint8_t*>(rgba);
        // Rows are tightly packed at four bytes a pixel: a width of 640 gives 2560 bytes a row.
        frame->linesize[0] = 4 * width;
        // The null frame marks the end of input, so the encoder hands out the picture instead of
        // asking for more.
        if (avcodec_open2(ctx, codec, nullptr) != 0 || avcodec_send_frame(ctx, frame) != 0 ||
            avcodec_send_frame(ctx, nullptr) != 0 || avcodec_receive_packet(ctx, packet) != 0)
            error = "the PNG encoder failed";
        else
            out->assign(packet->data, packet->data + packet->size);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return error;
}

}  // namespace

std::string Snapshot::writePng(const std::string& path) const
{
    std::vector<uint8_t> png;
    {
        // The lock covers the encoding, which reads mRgba in place, but ends before the file is
        // written, so a slow disk does not hold up keep().
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRgba.empty())
            return "no picture was shown";
        std::string error = encodePng(mWidth, mHeight, mRgba.data(), &png);
        if (!error.empty())
            return error;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return std::strerror(errno);
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // Buffered bytes may reach the disk only here, so a full disk can show up in fclose after
    // fwrite succeeded.
    if (std::fclose(file) != 0)
        written = false;
    return written ? "" : "write failed";
}
