// Decode cost of the two decoders on the 720p H.264 test clip (made by the
// build into <build>/fixtures): per picture for the video decoder (decode
// and conversion to YUV420P, no pacing), per packet for the audio decoder
// (decode and conversion to 16-bit PCM).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "QvDecoder.h"
#include "QvPlayer.h"
#include "QvQueue.h"

namespace {

// <build>/fixtures/<name>, found from this program's place in <build>/bench.
std::string fixturePath(const char* name)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "";
    std::string path(self, n);
    for (int i = 0; i < 2; i++)
        path = path.substr(0, path.rfind('/'));
    return path + "/fixtures/" + name;
}

// The clip prepared on a player, with every packet of one stream read ahead
// and the queues of that stream's decoder.
struct Clip {
    explicit Clip(bool video)
    {
        std::string path = fixturePath("dec_h264_720p.mp4");
        ready = player.setDataSource(path.c_str()) == 0 && player.prepare() == 0;
        if (!ready)
            return;
        int stream = video ? player.mVideoStreamIndex : player.mAudioStreamIndex;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(player.mFormatCtx, packet) == 0) {
            if (packet->stream_index == stream)
                packets.push_back(av_packet_clone(packet));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        // Preparation built the PCM and picture queues the decoders fill.
        ready = player.mVideoFrameQueue && player.mAudioPCMQueue;
        // Every picture is late against this clock, so none is paced.
        player.mCurrentPosition = INT64_MAX / 4;
    }
    ~Clip()
    {
        for (AVPacket* packet : packets)
            av_packet_free(&packet);
        player.reset();
    }

    // Gives back what the decoder queued, as the renderers do.
    static int drain(QvQueue* queue, QvQueue* pool)
    {
        int count = 0;
        while (node* n = queue->get(false /* block */)) {
            pool->put(n);
            count++;
        }
        return count;
    }

    QvPlayer player;
    bool ready = false;
    std::vector<AVPacket*> packets;
};

void BM_VideoDecodePerPicture(benchmark::State& state)
{
    Clip clip(true /* video */);
    if (!clip.ready) {
        state.SkipWithError("no 720p clip; build the fixtures first");
        return;
    }
    QvPlayer& p = clip.player;
    QvDecoderVideo decoder(&p);
    int64_t pictures = 0;
    for (auto _ : state) {
        for (AVPacket* packet : clip.packets) {
            node n = {};
            n.pData = packet;
            decoder.process(&n);
            pictures += Clip::drain(p.mVideoFrameQueue, p.mVideoFramePool);
        }
        // The next pass starts again at the first key frame.
        avcodec_flush_buffers(p.mVideoCodecCtx);
    }
    state.counters["pictures"] = benchmark::Counter((double) pictures, benchmark::Counter::kAvgIterations);
    state.counters["time_per_picture"] =
        benchmark::Counter((double) pictures, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["width"] = p.mVideoWidth;
    state.counters["height"] = p.mVideoHeight;
}
BENCHMARK(BM_VideoDecodePerPicture)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AudioDecodePerPacket(benchmark::State& state)
{
    Clip clip(false /* audio */);
    if (!clip.ready) {
        state.SkipWithError("no 720p clip; build the fixtures first");
        return;
    }
    QvPlayer& p = clip.player;
    QvDecoderAudio decoder(&p);
    int64_t packets = 0;
    for (auto _ : state) {
        for (AVPacket* packet : clip.packets) {
            node n = {};
            n.pData = packet;
            decoder.process(&n);
            Clip::drain(p.mAudioPCMQueue, p.mAudioPCMPool);
            packets++;
        }
        avcodec_flush_buffers(p.mAudioCodecCtx);
    }
    state.counters["time_per_packet"] =
        benchmark::Counter((double) packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AudioDecodePerPacket)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
