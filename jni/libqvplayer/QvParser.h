// QvParser: the demux thread ("qvparser"). Reads packets from the input,
// routes the selected streams' packets into their queues, carries out seek
// requests and reports buffering percentages and the end of the input.
#pragma once

#include "QvThread.h"

class QvPlayer;

class QvParser : public QvThread {
public:
    QvParser(char* name, QvPlayer* player);

    // Control thread: aborts the packet pools and joins the thread.
    void stop() override;
    void handleRun() override;

    QvPlayer* mPlayer;  // not owned
};
