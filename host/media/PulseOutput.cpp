/*
 * Plays PCM through libpulse's threaded main loop: a loop thread runs the callbacks, and callers
 * work under the loop's lock. The three callbacks carry no data; they signal the loop so that
 * waitReady and play look at the state again. play copies a chunk into the server's buffer as room
 * appears, while flush and interrupt change a field under the lock and signal, which ends a
 * waiting play. The caller numbers its flushes, and a chunk numbered below the latest one is
 * abandoned.
 */
#include "PulseOutput.h"

#include <algorithm>

namespace qvmedia {

PulseOutput::PulseOutput()
    : mLoop(nullptr), mContext(nullptr), mStream(nullptr), mFrameBytes(1), mLoopRunning(false),
      mQuit(false), mFlushGeneration(0)
{
}

std::unique_ptr<PulseOutput> PulseOutput::open(int sampleRate, int channels, bool eightBit,
                                               size_t periodBytes)
{
    std::unique_ptr<PulseOutput> output(new PulseOutput());
    // A connect that fails halfway leaves later members null or unset; the destructor tests for
    // that, so dropping output is the whole cleanup.
    if (!output->connect(sampleRate, channels, eightBit, periodBytes))
        return nullptr;
    return output;
}

bool PulseOutput::connect(int sampleRate, int channels, bool eightBit, size_t periodBytes)
{
    pa_sample_spec spec;
    spec.format = eightBit ? PA_SAMPLE_U8 : PA_SAMPLE_S16NE;
    spec.rate = static_cast<uint32_t>(sampleRate);
    spec.channels = static_cast<uint8_t>(channels);
    if (!pa_sample_spec_valid(&spec))
        return false;
    mFrameBytes = pa_frame_size(&spec);

    mLoop = pa_threaded_mainloop_new();
    if (!mLoop)
        return false;
    mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "qvmedia");
    if (!mContext)
        return false;
    pa_context_set_state_callback(mContext, onContextState, this);
    if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    if (pa_threaded_mainloop_start(mLoop) < 0)
        return false;
    mLoopRunning = true;

    // The loop thread runs by now, so the stream is built under its lock. A state change that came
    // earlier isn't lost, as waitReady reads the state before it sleeps.
    pa_threaded_mainloop_lock(mLoop);
    bool ready = waitReady();
    if (ready) {
        mStream = pa_stream_new(mContext, "playback", &spec, nullptr);
        ready = mStream != nullptr;
    }
    if (ready) {
        pa_stream_set_state_callback(mStream, onStreamState, this);
        pa_stream_set_write_callback(mStream, onStreamWrite, this);
        // Two periods on the server: small, like a device's own buffer.
        pa_buffer_attr attr;
        // -1 leaves a field to the server. At 48000 Hz, stereo, 16 bits, a 20 ms period is 3840
        // bytes, so tlength is 7680 and minreq 3840.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(2 * periodBytes);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(periodBytes);
        attr.fragsize = static_cast<uint32_t>(-1);
        ready = pa_stream_connect_playback(mStream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                           nullptr, nullptr) == 0 &&
                waitReady();
    }
    pa_threaded_mainloop_unlock(mLoop);
    return ready;
}

// Waits, with the main loop locked, until the context and the stream (once
// there is one) are ready or one of them failed.
bool PulseOutput::waitReady()
{
    for (;;) {
        pa_context_state_t contextState = pa_context_get_state(mContext);
        if (!PA_CONTEXT_IS_GOOD(contextState))
            return false;
        if (contextState == PA_CONTEXT_READY) {
            if (!mStream)
                return true;
            pa_stream_state_t streamState = pa_stream_get_state(mStream);
            if (!PA_STREAM_IS_GOOD(streamState))
                return false;
            if (streamState == PA_STREAM_READY)
                return true;
        }
        // Sleeping gives up the lock, which lets the loop thread run the state callbacks that
        // signal.
        pa_threaded_mainloop_wait(mLoop);
    }
}

PulseOutput::~PulseOutput()
{
    // The loop thread is stopped first, so nothing runs the callbacks while
    // the objects go.
    if (mLoopRunning)
        pa_threaded_mainloop_stop(mLoop);
    if (mStream) {
        pa_stream_disconnect(mStream);
        pa_stream_unref(mStream);
    }
    if (mContext) {
        pa_context_disconnect(mContext);
        pa_context_unref(mContext);
    }
    if (mLoop)
        pa_threaded_mainloop_free(mLoop);
}

bool PulseOutput::play(const uint8_t* data, size_t bytes, uint64_t generation)
{
    pa_threaded_mainloop_lock(mLoop);
    bool ok = true;
    size_t done = 0;
    // A flush during the wait below ends the loop with ok still true: a chunk of generation 3
    // stops after flush(4), and the caller carries on with newer data.
    while (done < bytes && generation >= mFlushGeneration) {
        if (mQuit || pa_stream_get_state(mStream) != PA_STREAM_READY) {
            ok = false;
            break;
        }
        size_t writable = pa_stream_writable_size(mStream);
        if (writable == static_cast<size_t>(-1)) {
            ok = false;
            break;
        }
        // Whole frames: with 4-byte frames and 1003 writable bytes, 1000 are written. bytes must
        // itself be a multiple of the frame size, since a leftover fraction would round to 0 and
        // keep waiting.
        size_t n = std::min(writable, bytes - done) / mFrameBytes * mFrameBytes;
        if (n == 0) {
            // Woken by the write request, a state change or interrupt().
            pa_threaded_mainloop_wait(mLoop);
            continue;
        }
        // Without a free callback libpulse copies the data, so the caller may reuse its chunk
        // after play returns.
        if (pa_stream_write(mStream, data + done, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            ok = false;
            break;
        }
        done += n;
    }
    pa_threaded_mainloop_unlock(mLoop);
    return ok;
}

void PulseOutput::flush(uint64_t generation)
{
    pa_threaded_mainloop_lock(mLoop);
    // Track::flush calls this after releasing its own lock, so two flushes can arrive out of
    // order; the maximum keeps the number from going back.
    mFlushGeneration = std::max(mFlushGeneration, generation);
    if (pa_stream_get_state(mStream) == PA_STREAM_READY) {
        pa_operation* op = pa_stream_flush(mStream, nullptr, nullptr);
        if (op)
            pa_operation_unref(op);
    }
    pa_threaded_mainloop_signal(mLoop, 0);
    pa_threaded_mainloop_unlock(mLoop);
}

void PulseOutput::interrupt()
{
    pa_threaded_mainloop_lock(mLoop);
    mQuit = true;
    pa_threaded_mainloop_signal(mLoop, 0);
    pa_threaded_mainloop_unlock(mLoop);
}

void PulseOutput::onContextState(pa_context*, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->mLoop, 0);
}

void PulseOutput::onStreamState(pa_stream*, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->mLoop, 0);
}

void PulseOutput::onStreamWrite(pa_stream*, size_t, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->mLoop, 0);
}

}  // namespace qvmedia
