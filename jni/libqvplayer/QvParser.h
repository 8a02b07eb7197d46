// QvParser: the demux thread ("qvparser"). Reads packets from the input,
// routes the selected streams' packets into their queues, carries out seek
// requests and reports buffering percentages and the end of the input.
//
// One run of parse() per start of the player. It ends when mStopped is set,
// or after a failed read (end of input or read error) once both packet
// queues have drained; either way it sets STATE_COMPLETED and, unless the
// player is resetting, sends EVENT_PLAYBACK_COMPLETE.
//
// Threads: parse() and seek() run on the demux thread, which reads the
// player's flags, state and seek target without the lock, writes mState
// once at the end, and keeps mBufferedTimestamp. stop() runs on a control
// thread.
#pragma once

#include "QvThread.h"

class QvPlayer;
class netblock_detector_t;
struct AVPacket;

class QvParser final : public QvThread {
public:
    QvParser(char* name, QvPlayer* player);

    // Control thread: aborts the packet pools and raises the player's abort
    // flag, so a wait for a node or a hanging read returns, then joins.
    void stop() override;
    void handleRun() override;

    // The parse loop; returns when the run ends.
    void parse();
    // Carries out the pending seek request (every request that arrives while
    // it seeks), with one flush and one EVENT_SEEK_COMPLETE. Called by parse.
    void seek();

    QvPlayer* mPlayer;  // not owned

private:
    // Reads one packet into the record, watched by the detector. After a
    // failed read it waits for the packet queues to drain, still watched,
    // and returns false.
    bool read(netblock_detector_t& detector, AVPacket* packet);
    // Hands a read packet to its stream's queue, waiting for an empty node,
    // or frees it. Leaves the record blank.
    void route(AVPacket* packet);
    // Sleeps in 400 ms steps while a packet queue still links a node.
    void drainWait();
};
