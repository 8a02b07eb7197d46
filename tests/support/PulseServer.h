// A private PulseAudio server for tests (its own runtime folder, one null
// sink, no autospawn, stopped by the destructor) and a recorder of that
// sink's monitor. Works whether or not the machine runs a server of its own,
// and as root. The server and the recorder die with the thread that started
// them (see spawnTied), so start them from the test's own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class PulseServer {
public:
    PulseServer() = default;
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server with a stereo null sink at sinkRateHz and waits until
    // it accepts clients. False, with the reason in error(), when pulseaudio
    // cannot run here.
    bool start(int sinkRateHz);
    const std::string& error() const { return mError; }

    // For PULSE_SERVER: "unix:<folder>/native".
    std::string address() const;
    // A client configuration file that forbids autospawn (PULSE_CLIENTCONFIG).
    std::string clientConfig() const;
    std::string monitorName() const { return "qvtest.monitor"; }

private:
    void stop();

    std::string mDir;
    pid_t mPid = -1;
    std::string mError;
};

// Records the monitor as interleaved signed 16-bit stereo with parec.
class MonitorRecorder {
public:
    MonitorRecorder(const PulseServer& server, int rateHz);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Starts parec and waits until the first samples arrive.
    bool start();
    // Ends the recording; returns every sample recorded.
    std::vector<int16_t> stop();

private:
    void readAll(int fd);

    const PulseServer& mServer;
    int mRateHz;
    pid_t mPid = -1;
    std::thread mReader;
    std::mutex mMutex;
    std::vector<int16_t> mSamples;  // guarded by mMutex
    std::atomic<size_t> mBytes{0};
};

}  // namespace qvtest
