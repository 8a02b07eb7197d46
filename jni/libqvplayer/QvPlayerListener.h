// QvPlayerListener: where the player's events go, and the event codes.
//
// Threads: notify() is called from whichever thread detects the event (a
// control thread, the preparation thread, the demux thread, the stall
// detector, the video renderer), possibly at the same time. A listener must
// return without waiting for the player: EVENT_VIDEO_SIZE arrives with the
// player lock held, EVENT_PLAYBACK_COMPLETE while a stop may hold it.
#pragma once

enum {
    EVENT_SEEK_COMPLETE = 4,
    EVENT_PREPARED = 1000,
    EVENT_PLAYBACK_COMPLETE = 1001,
    EVENT_ERROR = 1002,
    EVENT_BUFFERING_START = 1003,
    EVENT_BUFFERING_END = 1004,
    EVENT_OPEN_FAILED = 1006,
    EVENT_PREPARE_FAILED = 1007,
    EVENT_SEEK_FAILED = 1009,
    EVENT_VIDEO_SIZE = 1030,       // ext1 width, ext2 height
    EVENT_BUFFERING_PERCENT = 1031,  // ext1 percentage
};

class QvPlayerListener {
public:
    virtual void notify(int msg, int ext1, int ext2) = 0;
    virtual ~QvPlayerListener() {}
};
