// A PulseAudio playback stream driven from one thread through libpulse's
// threaded main loop.
//
// Threads: play runs on the track's output thread; flush and interrupt may
// come from any other. The main loop's lock guards the stream and the
// fields below it.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvmedia {

class PulseOutput {
public:
    // Connects to the default server (PULSE_SERVER and the client
    // configuration apply) without spawning one. Null when no server is
    // reachable or the stream is refused.
    static std::unique_ptr<PulseOutput> open(int sampleRate, int channels, bool eightBit,
                                             size_t periodBytes);
    ~PulseOutput();

    // Plays whole frames, blocking while the server's buffer is full. A chunk
    // taken from the ring before a later flush is dropped. False when the
    // stream failed or interrupt() was called.
    bool play(const uint8_t* data, size_t bytes, uint64_t generation);
    // Drops what the server holds; chunks older than generation are dropped.
    void flush(uint64_t generation);
    // Makes a blocked play return, for good.
    void interrupt();

private:
    PulseOutput();
    bool connect(int sampleRate, int channels, bool eightBit, size_t periodBytes);
    bool waitReady();
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onStreamWrite(pa_stream* stream, size_t bytes, void* self);

    pa_threaded_mainloop* mLoop;
    pa_context* mContext;
    pa_stream* mStream;
    size_t mFrameBytes;
    bool mLoopRunning;

    bool mQuit;                 // main loop lock
    uint64_t mFlushGeneration;  // main loop lock
};

}  // namespace qvmedia
