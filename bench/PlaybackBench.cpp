// Playback of 720p H.264/AAC (bench_720p.mp4) through the whole engine into
// the stand-in's null sink: processor time per second of playback, and the
// time from prepare to the first picture on the surface.
//
// With presentation, the pictures go to the headless EGL bridge, which on a
// machine without a GPU renders with llvmpipe on the processor; without, the
// bridge offers no context, so the presenter draws nothing and the cost is
// the engine's own (demux, decode, conversion, audio).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "QvHostEGL.h"
#include "QvPlayer.h"

using namespace std::chrono;

namespace {

constexpr int kPlaySeconds = 5;

std::string fixture(const char* name)
{
    // <build>/bench/PlaybackBench -> <build>/fixtures/name
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/fixtures/" + name;
}

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Passes everything on to the real bridge (or, without one, offers no
// context) and notes when the first picture is shown: the presenter shows
// one cleared surface when it starts, so that is the second presentation.
class TimingEGL : public IEGL {
public:
    explicit TimingEGL(IEGL* inner) : mInner(inner) {}
    ~TimingEGL() override { delete mInner; }
    bool InitEGL() override { return mInner && mInner->InitEGL(); }
    void ReleaseEGL() override
    {
        if (mInner)
            mInner->ReleaseEGL();
    }
    void UpdateSurface() override
    {
        if (mInner)
            mInner->UpdateSurface();
        if (++mPresented == 2)
            mFirstPicture = steady_clock::now().time_since_epoch().count();
    }
    void UpdateSize(int* width, int* height) override
    {
        if (mInner)
            mInner->UpdateSize(width, height);
    }

    // Shared with the benchmark thread.
    static std::atomic<int64_t> mFirstPicture;

private:
    IEGL* mInner;  // owned
    int mPresented = 0;  // video renderer thread only
};

std::atomic<int64_t> TimingEGL::mFirstPicture{0};

void BM_Playback720p(benchmark::State& state)
{
    const bool present = state.range(0) != 0;
    std::string path = fixture("bench_720p.mp4");
    setenv("QV_AUDIO_SINK", "null", 1);
    double cpuPerSecond = 0;
    double firstPictureMs = 0;
    for (auto _ : state) {
        QvPlayer player;
        TimingEGL::mFirstPicture = 0;
        if (player.setDataSource(path.c_str()) != 0) {
            state.SkipWithError("setDataSource failed");
            break;
        }
        player.setEGL(new TimingEGL(present ? new QvHostEGL(1280, 720) : nullptr));
        auto asked = steady_clock::now();
        if (player.prepare() != 0) {
            state.SkipWithError(("cannot prepare " + path).c_str());
            player.release();
            break;
        }
        double cpu0 = cpuSeconds();
        auto started = steady_clock::now();
        player.start();
        std::this_thread::sleep_for(seconds(kPlaySeconds));
        double cpu = cpuSeconds() - cpu0;
        double wall = duration<double>(steady_clock::now() - started).count();
        int positionMs = 0;
        player.getCurrentPosition(&positionMs);
        player.release();
        if (positionMs < (kPlaySeconds - 1) * 1000) {
            state.SkipWithError("playback did not advance");
            break;
        }
        cpuPerSecond += cpu / wall;
        int64_t first = TimingEGL::mFirstPicture;
        if (present && first == 0) {
            state.SkipWithError("no picture was shown");
            break;
        }
        if (present)
            firstPictureMs += duration<double, std::milli>(steady_clock::duration(first) -
                                                           asked.time_since_epoch()).count();
    }
    if (state.iterations() == 0)
        return;
    // Processor seconds per second of playback; 1.0 is one core busy.
    state.counters["cpu_per_playback_s"] = cpuPerSecond / state.iterations();
    if (present)
        state.counters["prepare_to_first_picture_ms"] = firstPictureMs / state.iterations();
}

BENCHMARK(BM_Playback720p)
    ->ArgName("present")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
