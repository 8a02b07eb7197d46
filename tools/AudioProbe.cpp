/*
 * Drives a private PulseAudio main loop on the calling thread until the context is ready, fails or
 * runs out of time. The context uses the loop's API, so it is released before the loop is freed.
 */
#include "AudioProbe.h"

#include <pulse/pulseaudio.h>

#include <chrono>

bool pulseReachable(int timeoutMs)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "qvplay probe");
    bool ready = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state))
                break;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            // Leaving here also keeps a negative timeout from pa_mainloop_prepare, which would
            // take it as wait without limit.
            if (left.count() <= 0)
                break;
            // One pass of the loop, waiting at most until the deadline.
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
        pa_context_disconnect(context);
    }
    if (context)
        pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}
