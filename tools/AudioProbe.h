// Whether a PulseAudio server answers, so that qvplay can say where its
// sound goes before the audio track stand-in picks the same output.
#pragma once

// Connects to the default server (PULSE_SERVER and the client configuration
// apply) without spawning one; gives up after timeoutMs.
bool pulseReachable(int timeoutMs);
