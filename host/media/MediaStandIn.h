// Inspection entry points of the libmedia.so stand-in, for tests. The
// renderer never uses them; a test finds them with dlsym on the handle of
// the library it loaded.
#pragma once

#include <stdint.h>

extern "C" {

struct qvmedia_track_info {
    int streamType;
    int sampleRate;
    int format;
    int channels;     // as passed to the constructor: a mask or a count
    int frameCount;   // the ring buffer's size in frames
    int ctorParams;   // 10 or 9: the constructor that built the track
    int status;       // what initCheck reports
    int playing;      // started and not stopped since
    int writes;       // write calls
    int64_t bytesWritten;
    int64_t framesPlayed;  // consumed by the output
    int bufferedBytes;     // in the ring now
    char sink[8];          // "pulse" or "null"
};

// Fills info for a constructed track (also one that failed its check);
// returns 0, or -1 for a null argument.
int qvmedia_get_track_info(const void* track, qvmedia_track_info* info);
typedef int (*qvmedia_get_track_info_fn)(const void*, qvmedia_track_info*);

// The entry points called since the library was loaded, in order, as
// space-separated names (write is counted per track instead). Copies at most
// size - 1 characters and a terminating zero; returns the full length.
int qvmedia_calls(char* dst, int size);
typedef int (*qvmedia_calls_fn)(char*, int);

// Copies the first bytes a track took in its writes, in order (only the
// capturing build keeps them); returns how many were copied.
int qvmedia_capture(const void* track, void* dst, int size);
typedef int (*qvmedia_capture_fn)(const void*, void*, int);

}
