// The latency the audio track adds: how long a frame waits between the
// track taking it in a write and the output consuming it, with the renderer
// fed faster than real time (as the decoder does), through the null sink.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "../host/media/MediaStandIn.h"
#include "QvPlayer.h"
#include "QvQueue.h"
#include "QvRendererAudioTrack.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Each run pushes two seconds of tone through the renderer from a feeder thread, while this thread
// polls the track's counters and timestamps fixed frame positions twice, once when written and
// once when played. The difference per position is the latency.
void BM_TrackLatency(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    // Two channels of 16-bit samples make one frame, which turns bytesWritten into frames below.
    const int frameBytes = 4;
    const double seconds = 2.0;
    setenv("QV_AUDIO_SINK", "null", 1);

    for (auto _ : state) {
        QvPlayer player;
        QvQueue pool(QVQUEUE_FREE, 2, QVQUEUE_AUDIO_PCM);
        QvQueue queue(QVQUEUE_AUDIO_PCM, 0, QVQUEUE_AUDIO_PCM);
        player.mAudioPCMPool = &pool;
        player.mAudioPCMQueue = &queue;
        player.mStopped = false;
        player.mState = STATE_STARTED;

        QvRendererAudioTrack renderer(&player, 2, rate, 1);
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so the lookup
        // comes after the renderer is built and never loads a copy by itself.
        void* lib = dlopen("libmedia.so", RTLD_NOW | RTLD_NOLOAD);
        auto info = lib ? reinterpret_cast<qvmedia_get_track_info_fn>(
                              dlsym(lib, "qvmedia_get_track_info"))
                        : nullptr;
        if (!renderer.mReady || !info) {
            state.SkipWithError("no audio track");
            if (lib)
                dlclose(lib);
            return;
        }
        qvmedia_track_info track = {};
        info(renderer.mTrack, &track);

        std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds) * 2);
        // The integer division i / 2 gives both samples of a frame the same value, so left and
        // right carry the same 1 kHz tone.
        for (size_t i = 0; i < pcm.size(); i++)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (i / 2) / rate));
        std::thread feeder([&] {
            const int chunk = 4096;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
            int total = static_cast<int>(pcm.size() * 2);
            for (int off = 0; off < total; off += chunk) {
                node* n = pool.get(true /* block */);
                if (!n)
                    return;
                // The node points straight into pcm, so pcm has to outlive both the feeder and the
                // renderer's playback.
                n->pData = const_cast<uint8_t*>(bytes + off);
                n->nSize = std::min(chunk, total - off);
                queue.put(n);
            }
        });
        renderer.start();

        // Marks every 50 ms of audio, after the first half second: when the
        // track had taken the mark's frame, and when the output consumed it.
        const int64_t step = rate / 20;
        // At 48000 Hz the step is 2400 frames and the marks run from 24000 to 86400, which makes
        // 27. The final fifth of a second carries none.
        const int64_t first = rate / 2;
        const int64_t last = static_cast<int64_t>(rate * seconds) - rate / 5;
        std::vector<Clock::time_point> taken, played;
        while (static_cast<int64_t>(played.size()) * step + first <= last) {
            info(renderer.mTrack, &track);
            Clock::time_point now = Clock::now();
            int64_t written = track.bytesWritten / frameBytes;
            // One poll can pass several marks, which then share a timestamp. The vector's size is
            // the number of the next mark.
            while (static_cast<int64_t>(taken.size()) * step + first <= written &&
                   static_cast<int64_t>(taken.size()) * step + first <= last)
                taken.push_back(now);
            // Capping played at taken's size keeps the indexes paired, so played[i] has its
            // taken[i].
            while (static_cast<int64_t>(played.size()) * step + first <= track.framesPlayed &&
                   played.size() < taken.size())
                played.push_back(now);
            // The poll interval limits how finely both timestamps resolve.
            usleep(250);
        }

        player.mStopped = true;
        renderer.stop();
        // The pool is aborted before the join, because the feeder may still be blocked waiting for
        // a free node.
        pool.abort();
        feeder.join();
        dlclose(lib);

        double sum = 0;
        double worst = 0;
        for (size_t i = 0; i < played.size(); i++) {
            double ms = msBetween(taken[i], played[i]);
            sum += ms;
            worst = std::max(worst, ms);
        }
        state.counters["frame_count"] = track.frameCount;
        state.counters["buffer_ms"] = 1000.0 * track.frameCount / rate;
        state.counters["latency_ms"] = played.empty() ? 0 : sum / played.size();
        state.counters["latency_max_ms"] = worst;
    }
}

BENCHMARK(BM_TrackLatency)->Arg(44100)->Arg(48000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
