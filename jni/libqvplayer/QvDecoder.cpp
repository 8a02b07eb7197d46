#include "QvDecoder.h"

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "IRendererAudio.h"
#include "QvPlayer.h"
#include "QvQueue.h"

namespace {

// A packet's time in milliseconds from its dts, else its pts, in the time
// base given. The caller has checked that pts is set.
double packetMs(const AVPacket* packet, AVRational timeBase)
{
    int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    return ((double) timeBase.num / (double) timeBase.den) * 1000.0 * (double) ts;
}

// Whether every plane of a YUV420P picture starts and steps on the alignment
// FFmpeg's vector code may rely on with this processor.
bool simdAligned(uint8_t* const* data, const int* linesize)
{
    const uintptr_t align = (uintptr_t) av_cpu_max_align();
    for (int i = 0; i < 3; i++) {
        if (((uintptr_t) data[i] | (uintptr_t) linesize[i]) % align != 0)
            return false;
    }
    return true;
}

}  // namespace

// --- base ---

QvDecoder::QvDecoder(char* name, QvPlayer* player) : QvThread(name), mPlayer(player)
{
}

void QvDecoder::handleRun()
{
    decode();
}

// --- audio ---

QvDecoderAudio::QvDecoderAudio(QvPlayer* player)
    : QvDecoder(const_cast<char*>("audio decoder"), player),
      mUpdateNext(true),
      mFrame(av_frame_alloc()),
      mResampler(nullptr),
      mOutFormat(player->mSampleFormat == AV_SAMPLE_FMT_U8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16),
      mOutChannels(player->mChannels == 1 ? 1 : 2),
      mOutFrameBytes(av_get_bytes_per_sample(mOutFormat) * mOutChannels),
      mInFormat(AV_SAMPLE_FMT_NONE),
      mInSampleRate(0),
      mInLayout()
{
    // Set up for the form the codec announces, so the first packet pays
    // nothing; a frame in another form sets it up again.
    AVCodecContext* codec = player->mAudioCodecCtx;
    if (codec)
        configure(codec->sample_fmt, codec->sample_rate, &codec->ch_layout);
}

QvDecoderAudio::~QvDecoderAudio()
{
    swr_free(&mResampler);
    av_channel_layout_uninit(&mInLayout);
    av_frame_free(&mFrame);
}

void QvDecoderAudio::stop()
{
    if (!mRunning)
        return;
    // The two queues this thread blocks on.
    if (mPlayer) {
        if (mPlayer->mAudioPacketQueue)
            mPlayer->mAudioPacketQueue->abort();
        if (mPlayer->mAudioPCMPool)
            mPlayer->mAudioPCMPool->abort();
    }
    wait();
}

void QvDecoderAudio::decode()
{
    QvPlayer* p = mPlayer;
    while (!p->mStopped) {
        if (p->mState == STATE_PAUSED) {
            usleep(100000);
            continue;
        }
        // null: aborted by stop.
        node* packet = p->mAudioPacketQueue->get(true /* block */);
        if (!packet)
            continue;
        updateCurrentPosition(packet);
        process(packet);
        p->mAudioPacketPool->put(packet);
    }
}

void QvDecoderAudio::updateCurrentPosition(node* packet)
{
    bool update = mUpdateNext;
    mUpdateNext = !update;
    if (!update)
        return;
    QvPlayer* p = mPlayer;
    const AVPacket* pkt = static_cast<const AVPacket*>(packet->pData);
    double position = 0.0;
    if (pkt->pts != AV_NOPTS_VALUE)
        position = packetMs(pkt, p->mTimeBases[p->mAudioStreamIndex]);
    if (p->mSeeking)
        return;
    p->setCurrentPosition(position);
}

void QvDecoderAudio::process(node* packet)
{
    QvPlayer* p = mPlayer;
    int size = 0;
    // An error leaves whatever the codec still holds to the frames below.
    avcodec_send_packet(p->mAudioCodecCtx, static_cast<const AVPacket*>(packet->pData));
    while (avcodec_receive_frame(p->mAudioCodecCtx, mFrame) == 0) {
        size += convert(mFrame, size);
        av_frame_unref(mFrame);
    }
    if (size <= 0)
        return;
    // null: aborted by stop; the PCM is dropped.
    node* pcm = p->mAudioPCMPool->get(true /* block */);
    if (!pcm)
        return;
    pcm->pData = p->mAudioBuffer;
    pcm->nSize = size;
    // The PCM queue copies the chunk, so the buffer is free again at once.
    p->mAudioPCMQueue->put(pcm);
}

int QvDecoderAudio::convert(AVFrame* frame, int writtenBytes)
{
    if (frame->format != mInFormat || frame->sample_rate != mInSampleRate
        || av_channel_layout_compare(&frame->ch_layout, &mInLayout) != 0)
        configure(frame->format, frame->sample_rate, &frame->ch_layout);
    if (!mResampler)
        return 0;
    uint8_t* out = mPlayer->mAudioBuffer + writtenBytes;
    // What does not fit stays in the converter and leads the next chunk.
    int room = (mPlayer->mAudioBufferSize - writtenBytes) / mOutFrameBytes;
    int samples = swr_convert(mResampler, &out, room,
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    return samples > 0 ? samples * mOutFrameBytes : 0;
}

void QvDecoderAudio::configure(int format, int sampleRate, const AVChannelLayout* layout)
{
    // Remembered even when unusable, so that only a change tries again.
    mInFormat = format;
    mInSampleRate = sampleRate;
    av_channel_layout_uninit(&mInLayout);
    av_channel_layout_copy(&mInLayout, layout);

    // Channels without positions are taken in the usual order for their
    // count, so that they can be mixed down.
    AVChannelLayout in = {};
    if (layout->order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, layout->nb_channels);
    else
        av_channel_layout_copy(&in, layout);
    AVChannelLayout out = {};
    av_channel_layout_default(&out, mOutChannels);
    int ret = -1;
    if (in.nb_channels > 0 && sampleRate > 0 && mPlayer->mSampleRate > 0) {
        // Frees the context and clears it on failure.
        // At the rate the track will play, or a rate beyond its range would
        // play at the wrong speed.
        ret = swr_alloc_set_opts2(&mResampler, &out, mOutFormat, rendererRate(mPlayer->mSampleRate), &in,
                                  static_cast<AVSampleFormat>(format), sampleRate, 0, nullptr);
        if (ret >= 0)
            ret = swr_init(mResampler);
    }
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (ret < 0)
        swr_free(&mResampler);
}

// --- video ---

QvDecoderVideo::QvDecoderVideo(QvPlayer* player)
    : QvDecoder(const_cast<char*>("video decoder"), player),
      mSecondBuffer(nullptr),
      mSecondData(),
      mSecondLinesize(),
      mAligned(nullptr),
      mConvertAligned(false),
      mSourceWidth(player->mVideoWidth),
      mSourceHeight(player->mVideoHeight),
      mSourceFormat(player->mVideoCodecCtx ? player->mVideoCodecCtx->pix_fmt : AV_PIX_FMT_NONE)
{
    // The second picture node's buffer, laid out like the player's.
    int w = player->mVideoWidth;
    int h = player->mVideoHeight;
    int needed = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
    if (needed <= 0 || needed > player->mPictureSize)
        return;
    mSecondBuffer = static_cast<uint8_t*>(av_malloc(player->mPictureSize));
    if (mSecondBuffer)
        av_image_fill_arrays(mSecondData, mSecondLinesize, mSecondBuffer, AV_PIX_FMT_YUV420P, w, h, 1);
    // The scaler's vector code stores whole aligned blocks: into packed rows
    // that are not a multiple of them it faults (NV12, NV21 on x86) or writes
    // past a row and the buffer's end (YUV410P). Such pictures are converted
    // into a padded aligned one and copied row by row into the node's buffer.
    mConvertAligned = (player->mPicture && !simdAligned(player->mPicture->data, player->mPicture->linesize))
                      || (mSecondBuffer && !simdAligned(mSecondData, mSecondLinesize));
    if (!mConvertAligned)
        return;
    mAligned = av_frame_alloc();
    if (!mAligned)
        return;
    mAligned->format = AV_PIX_FMT_YUV420P;
    mAligned->width = w;
    mAligned->height = h;
    // 64: the widest alignment of any of FFmpeg's vector code.
    if (av_frame_get_buffer(mAligned, 64) < 0)
        av_frame_free(&mAligned);
}

QvDecoderVideo::~QvDecoderVideo()
{
    av_frame_free(&mAligned);
    av_free(mSecondBuffer);
}

void QvDecoderVideo::stop()
{
    if (!mRunning)
        return;
    // The two queues this thread blocks on.
    if (mPlayer) {
        if (mPlayer->mVideoPacketQueue)
            mPlayer->mVideoPacketQueue->abort();
        if (mPlayer->mVideoFramePool)
            mPlayer->mVideoFramePool->abort();
    }
    wait();
}

void QvDecoderVideo::decode()
{
    QvPlayer* p = mPlayer;
    while (!p->mStopped) {
        if (p->mState == STATE_PAUSED) {
            usleep(25000);
            continue;
        }
        // null: aborted by stop.
        node* packet = p->mVideoPacketQueue->get(true /* block */);
        if (!packet)
            continue;
        process(packet);
        p->mVideoPacketPool->put(packet);
    }
}

void QvDecoderVideo::process(node* packet)
{
    QvPlayer* p = mPlayer;
    int64_t startUs = av_gettime();
    // An error leaves whatever the codec still holds to the frames below.
    avcodec_send_packet(p->mVideoCodecCtx, static_cast<const AVPacket*>(packet->pData));
    while (avcodec_receive_frame(p->mVideoCodecCtx, p->mDecodedFrame) == 0) {
        bool queued = queuePicture(packet, av_gettime() - startUs);
        av_frame_unref(p->mDecodedFrame);
        if (!queued)
            return;
        startUs = av_gettime();
    }
}

bool QvDecoderVideo::queuePicture(node* packet, int64_t decodeUs)
{
    QvPlayer* p = mPlayer;
    AVFrame* frame = p->mDecodedFrame;
    // The scaler reads the rows and planes of the form it was made for; a
    // frame of another size or format would be read past its end.
    if (frame->width != mSourceWidth || frame->height != mSourceHeight
        || frame->format != mSourceFormat)
        return true;
    // Unaligned rows with no aligned picture to convert into: the scaler
    // cannot write them safely.
    if (mConvertAligned && !mAligned)
        return true;
    // null: aborted by stop; the picture is not passed on.
    node* picture = p->mVideoFramePool->get(true /* block */);
    if (!picture)
        return false;
    uint8_t* const* data;
    const int* linesize;
    if (!planesOf(picture, &data, &linesize)) {
        p->mVideoFramePool->put(picture);
        return true;
    }
    // The wait for the node is no part of the work the pacing subtracts.
    int64_t convertStartUs = av_gettime();
    if (mConvertAligned) {
        sws_scale(p->mSwsCtx, frame->data, frame->linesize, 0, p->mVideoHeight, mAligned->data, mAligned->linesize);
        const int w = p->mVideoWidth;
        const int h = p->mVideoHeight;
        av_image_copy_plane(data[0], linesize[0], mAligned->data[0], mAligned->linesize[0], w, h);
        for (int i = 1; i < 3; i++)
            av_image_copy_plane(data[i], linesize[i], mAligned->data[i], mAligned->linesize[i], (w + 1) / 2,
                                (h + 1) / 2);
    } else {
        sws_scale(p->mSwsCtx, frame->data, frame->linesize, 0, p->mVideoHeight, data, linesize);
    }
    p->mScaleTime = decodeUs + (av_gettime() - convertStartUs);
    synchronize(packet);
    picture->pData = data[0];
    picture->nSize = p->mPictureSize;
    p->mVideoFrameQueue->put(picture);
    return true;
}

bool QvDecoderVideo::planesOf(node* frame, uint8_t* const** data, const int** linesize)
{
    QvQueue* pool = mPlayer->mVideoFramePool;
    ptrdiff_t index = frame - pool->mNodes;
    if (index == 0) {
        *data = mPlayer->mPicture->data;
        *linesize = mPlayer->mPicture->linesize;
        return true;
    }
    if (index == 1 && mSecondBuffer) {
        *data = mSecondData;
        *linesize = mSecondLinesize;
        return true;
    }
    return false;
}

void QvDecoderVideo::synchronize(node* packet)
{
    QVPLAYER_SKIP_FRAME level;
    int waitUs;
    if (!pacing(packet, &level, &waitUs))
        return;
    skipFrame(level);
    if (waitUs > 0)
        usleep(waitUs);
}

bool QvDecoderVideo::pacing(node* packet, QVPLAYER_SKIP_FRAME* level, int* waitUs)
{
    QvPlayer* p = mPlayer;
    const AVPacket* pkt = static_cast<const AVPacket*>(packet->pData);
    if (pkt->pts == AV_NOPTS_VALUE)
        return false;
    // Positive: the picture is late by d ms; negative: early.
    double d = (double) p->mCurrentPosition - packetMs(pkt, p->mTimeBases[p->mVideoStreamIndex]);
    if (d > 1500.0)
        *level = QVPLAYER_SKIP_FRAME_LEVEL5;
    else if (d > 1200.0)
        *level = QVPLAYER_SKIP_FRAME_LEVEL4;
    else if (d > 1000.0)
        *level = QVPLAYER_SKIP_FRAME_LEVEL3;
    else if (d > 800.0)
        *level = QVPLAYER_SKIP_FRAME_LEVEL2;
    else if (d > 600.0)
        *level = QVPLAYER_SKIP_FRAME_LEVEL1;
    else
        *level = QVPLAYER_SKIP_FRAME_NONE;
    *waitUs = 0;
    if (d > 400.0)
        return true;
    // The frame period less the last presentation and this picture's work.
    int w = (int) (1000000.0f / p->mFrameRate - (float) p->mRenderTime - (float) p->mScaleTime);
    if (d >= 300.0)
        w -= w / 2;
    else if (d > 150.0)
        w -= w / 4;
    else if (d <= -300.0)
        w += w / 2;
    else if (d < -150.0)
        w += w / 4;
    *waitUs = w;
    return true;
}

void QvDecoderVideo::skipFrame(QVPLAYER_SKIP_FRAME)
{
}
