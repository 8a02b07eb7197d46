// QvDecoder: base of the two decoder threads. QvDecoderAudio ("audio
// decoder") turns audio packets into PCM chunks and advances the playback
// clock; QvDecoderVideo ("video decoder") turns video packets into YUV420P
// pictures, paced against that clock.
//
// Life: constructed by the player's preparation once the codecs, the scaler
// and the buffers exist (no thread yet); started by the player's start;
// stopped by its stop (mStopped raised first); deleted by reset.
//
// Threads: decode() and everything it calls run on the decoder's own
// thread, which shares the player's fields without the player lock; stop()
// runs on the thread that stops the player, with that lock held. Neither
// takes any lock but the queues' own.
#pragma once

#include <stdint.h>

#include <atomic>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "QvThread.h"

class QvPlayer;
struct node;
struct AVFrame;
struct SwrContext;

// Lateness level of a paced picture.
enum QVPLAYER_SKIP_FRAME {
    QVPLAYER_SKIP_FRAME_NONE = 0,    // late by 600 ms or less
    QVPLAYER_SKIP_FRAME_LEVEL1 = 1,  // up to 800 ms
    QVPLAYER_SKIP_FRAME_LEVEL2 = 2,  // up to 1000 ms
    QVPLAYER_SKIP_FRAME_LEVEL3 = 3,  // up to 1200 ms
    QVPLAYER_SKIP_FRAME_LEVEL4 = 4,  // up to 1500 ms
    QVPLAYER_SKIP_FRAME_LEVEL5 = 5,  // more
};

// The player deletes each decoder through its own class (there is no
// virtual destructor), so the two decoder classes are final.
class QvDecoder : public QvThread {
public:
    // name is stored, not copied.
    QvDecoder(char* name, QvPlayer* player);

    void handleRun() override;  // runs decode()
    virtual void decode() = 0;

    QvPlayer* mPlayer;  // not owned
};

// Blocks on mAudioPacketQueue and mAudioPCMPool. Every packet becomes at
// most one PCM chunk of no more than mAudioBufferSize bytes, interleaved, in
// the form the audio renderer plays: unsigned 8-bit when the stream's
// sample format is unsigned 8-bit, signed 16-bit otherwise; one channel for
// a mono stream, two for anything else (more are mixed down).
class QvDecoderAudio final : public QvDecoder {
public:
    // Needs the open audio codec and the stream's parameters (mChannels,
    // mSampleRate, mSampleFormat): sets up the conversion once.
    explicit QvDecoderAudio(QvPlayer* player);
    ~QvDecoderAudio();

    void stop() override;
    void decode() override;

    // Advances the clock from every second packet of this decoder.
    void updateCurrentPosition(node* packet);
    // Decodes one packet and queues its PCM; may block for a free PCM node.
    void process(node* packet);

    // Inverted by every updateCurrentPosition; starts true. Each decoder
    // keeps its own: counted over every player of the process, the turns of
    // two players in step would all go to one and the other's clock would
    // stand still. Written on the decoder thread only; atomic for readers.
    std::atomic<bool> mUpdateNext;

private:
    // Converts one decoded frame into mAudioBuffer at offset writtenBytes;
    // returns the bytes added.
    int convert(AVFrame* frame, int writtenBytes);
    // Points the converter at a new input form; when it cannot convert
    // from it, mResampler is left null and such frames are dropped.
    void configure(int format, int sampleRate, const AVChannelLayout* layout);

    // --- decoder thread only (set up by the constructor) ---
    AVFrame* mFrame;          // each frame the codec gives back
    SwrContext* mResampler;   // null when the input form is unusable
    AVSampleFormat mOutFormat;
    int mOutChannels;
    int mOutFrameBytes;       // bytes of one sample of every channel
    // The input form mResampler was last set up for.
    int mInFormat;
    int mInSampleRate;
    AVChannelLayout mInLayout;
};

// Blocks on mVideoPacketQueue, mVideoFramePool and its pacing sleep. Each
// of the two picture nodes carries its own picture buffer: the first the
// player's mPictureBuffer (mPicture), the second one this decoder
// allocates at construction. A picture is converted into the buffer of
// the node it will travel in (through a private aligned picture when the
// packed rows are not aligned), so a conversion never touches a picture the
// renderer may still be reading.
class QvDecoderVideo final : public QvDecoder {
public:
    // Needs the prepared picture (mPicture, mPictureSize, mVideoWidth,
    // mVideoHeight) and the open video codec.
    explicit QvDecoderVideo(QvPlayer* player);
    ~QvDecoderVideo();

    void stop() override;
    void decode() override;

    // Decodes one packet; each picture it completes is converted, timed,
    // paced and queued. May block for a free picture node and sleep.
    void process(node* packet);
    // Sleeps as long as the picture of packet must wait.
    void synchronize(node* packet);
    // Receives every paced picture's level; pictures are never dropped.
    void skipFrame(QVPLAYER_SKIP_FRAME level);

    // The pacing of a picture of packet against the clock: false when the
    // packet has no pts (no level, no sleep); otherwise its level and the
    // sleep in microseconds (0 or less: none).
    bool pacing(node* packet, QVPLAYER_SKIP_FRAME* level, int* waitUs);

private:
    // Takes a free picture node and converts the decoded frame into its
    // buffer; false when the pool was aborted.
    bool queuePicture(node* packet, int64_t decodeUs);
    // The planes of the buffer that travels with frame; false when it has
    // none.
    bool planesOf(node* frame, uint8_t* const** data, const int** linesize);

    // --- set by the constructor, read on the decoder thread ---
    uint8_t* mSecondBuffer;  // av_malloc'd, mPictureSize bytes
    uint8_t* mSecondData[4];
    int mSecondLinesize[4];
    // Set when the packed rows are not aligned for the scaler's vector
    // code: it then converts into mAligned (null if its allocation failed,
    // and then nothing is converted), which is copied into the node's buffer.
    AVFrame* mAligned;
    bool mConvertAligned;
    // What the scaler was made for; other frames are not converted.
    int mSourceWidth;
    int mSourceHeight;
    int mSourceFormat;
};
