// The OpenGL ES 2.0 presenter on the host's headless EGL bridge: wall time
// per YUV420P picture for the three plane uploads, the draw and the present,
// as the video renderer calls it. Without a GPU Mesa renders with llvmpipe
// on the processor, so the process's processor time per picture is reported
// too (llvmpipe rasterises on threads of its own).
//
// Each picture ends with glFinish, so that the time is that of a picture
// fully on the surface, not of a command queue that grows. The second case
// of each size adds the bridge's frame listener, whose readback of the whole
// surface is what the tests and snapshots pay for.
#include <benchmark/benchmark.h>
#include <GLES2/gl2.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QvGraphics.h"
#include "QvHostEGL.h"

namespace {

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Colour {
    uint8_t y, u, v;
};

// Two solid pictures, alternated so that every upload brings new bytes.
const Colour kColours[2] = {{81, 90, 240}, {145, 54, 34}};

std::vector<uint8_t> solidPicture(int width, int height, Colour c)
{
    size_t luma = static_cast<size_t>(width) * height;
    size_t chroma = static_cast<size_t>(width >> 1) * (height >> 1);
    std::vector<uint8_t> bytes(luma + 2 * chroma);
    std::fill(bytes.begin(), bytes.begin() + luma, c.y);
    std::fill(bytes.begin() + luma, bytes.begin() + luma + chroma, c.u);
    std::fill(bytes.begin() + luma + chroma, bytes.end(), c.v);
    return bytes;
}

// BT.601 limited range, as the presenter's shader converts.
bool shows(const uint8_t* rgba, Colour c)
{
    double y = 1.1643 * (c.y / 255.0 - 0.0625);
    double u = c.u / 255.0 - 0.5;
    double v = c.v / 255.0 - 0.5;
    double want[3] = {y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u};
    for (int i = 0; i < 3; i++) {
        long level = lround(std::clamp(want[i], 0.0, 1.0) * 255);
        if (labs(rgba[i] - level) > 3)
            return false;
    }
    return true;
}

void BM_PresentYuv420(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool listen = state.range(2) != 0;
    std::vector<uint8_t> pictures[2] = {solidPicture(width, height, kColours[0]),
                                        solidPicture(width, height, kColours[1])};

    QvHostEGL egl(width, height);
    int64_t frames = 0;
    uint8_t centre[4] = {0, 0, 0, 0};
    if (listen) {
        egl.setFrameListener([&](const QvHostFrame& frame) {
            frames++;
            const uint8_t* p = frame.pixel(frame.width / 2, frame.height / 2);
            std::copy(p, p + 4, centre);
        });
    }
    {
        QvGraphics graphics(&egl, width, height, QVGRAPHICS_YUV420);
        if (graphics.mFailed) {
            state.SkipWithError("the presenter failed to start (no EGL here?)");
            return;
        }
        // The first draws compile llvmpipe's shader code.
        for (int i = 0; i < 4; i++)
            graphics.UpdateWindow(pictures[i & 1].data());
        glFinish();

        int64_t shown = 0;
        double cpu0 = cpuSeconds();
        for (auto _ : state) {
            graphics.UpdateWindow(pictures[shown & 1].data());
            glFinish();
            shown++;
        }
        double cpu = cpuSeconds() - cpu0;

        // The last picture must be what the surface shows.
        Colour last = kColours[(shown - 1) & 1];
        if (!listen)
            glReadPixels(width / 2, height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre);
        if (graphics.mFailed || !shows(centre, last)) {
            state.SkipWithError("the surface does not show the last picture");
            return;
        }
        if (listen && frames != 1 + 4 + shown) {
            state.SkipWithError("the listener missed presentations");
            return;
        }
        state.counters["cpu_ms_per_picture"] = 1000 * cpu / static_cast<double>(shown);
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) +
                   (listen ? " with readback" : ""));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pictures[0].size()));
}

BENCHMARK(BM_PresentYuv420)
    ->ArgNames({"w", "h", "listener"})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({640, 360, 0})
    ->Args({640, 360, 1})
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
