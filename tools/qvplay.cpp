// qvplay: plays a file or stream through the library's engine, with sound
// through the host's audio track stand-in and pictures through the host EGL
// bridge; a status line and keys on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "AudioProbe.h"
#include "QvPlayer.h"
#include "QvPlayerListener.h"
#include "Snapshot.h"
#include "Terminal.h"
#include "VideoOutput.h"

namespace {

// The 5 seconds named here and in the message loop() prints must be changed together with
// kSeekStepMs.
const char kUsage[] =
    "usage: qvplay [OPTIONS] [FILE|URL]\n"
    "Plays FILE or URL (with neither, a sample clip the build made).\n"
    "\n"
    "  --start SECONDS     begin at this position\n"
    "  --snapshot FILE.png write the last picture shown, as PNG, at the end\n"
    "  --quiet             no status line and no event messages; errors only\n"
    "  --help              this text\n"
    "\n"
    "Keys on a terminal: space pauses and resumes, left and right arrows seek\n"
    "by 5 seconds, q quits.\n"
    "Exit status: 0 when playback completed or was quit, 1 when the input\n"
    "could not be opened or played, 2 for a wrong command line.\n";

constexpr int kSeekStepMs = 5000;
// Longest wait of one poll, so the status line and the check for a closed window are never held up
// by a lack of events or keys.
constexpr int kStatusPeriodMs = 250;
constexpr int kPulseProbeMs = 2000;

// An empty snapshotPath means no snapshot, and an empty source makes main() use the sample clip.
struct Options {
    std::string source;
    double startSeconds = 0;
    std::string snapshotPath;
    bool quiet = false;
};

// Fills options from the command line; 0 to go on, else the exit status
// (0 after --help, 2 after a message about a wrong argument).
int parseArguments(int argc, char** argv, Options* options, bool* done)
{
    *done = false;
    // Kept apart from options->source because an empty argument counts as a source too.
    bool sourceSeen = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        // Splits "--start=12.5" into "--start" and "12.5". Only arguments that begin with "--" are
        // split, so a URL with '=' in its query stays whole.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Leaves the option's value in value, either from after the '=' or from the next argument.
        // In the second case it advances i, so the loop does not read the value again as an option
        // or source.
        auto needValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qvplay: %s needs a value (see --help)\n", arg.c_str());
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            *done = true;
            return 0;
        } else if (arg == "--quiet" || arg == "-q") {
            options->quiet = true;
        } else if (arg == "--start") {
            if (!needValue())
                return 2;
            char* end = nullptr;
            // strtod reports a number out of range only through errno and does not clear it on
            // success.
            errno = 0;
            double seconds = std::strtod(value.c_str(), &end);
            // *end rejects trailing text such as "5s". NaN would pass both comparisons, so
            // isfinite is needed. The upper limit becomes 2,000,000,000 ms in onPrepared(), which
            // still fits a 32-bit int.
            if (value.empty() || *end || errno || !std::isfinite(seconds) || seconds < 0 ||
                seconds > 2000000) {
                std::fprintf(stderr, "qvplay: --start takes a number of seconds, not '%s'\n",
                             value.c_str());
                return 2;
            }
            options->startSeconds = seconds;
        } else if (arg == "--snapshot") {
            if (!needValue())
                return 2;
            if (value.empty()) {
                std::fprintf(stderr, "qvplay: --snapshot needs a file name\n");
                return 2;
            }
            options->snapshotPath = value;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            std::fprintf(stderr, "qvplay: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        } else {
            // A lone "-" comes here as a source name. After "--" the next argument is taken as the
            // source even if it begins with '-', and a "--" at the very end adds nothing.
            if (arg == "--") {
                if (++i >= argc)
                    break;
                arg = argv[i];
            }
            if (sourceSeen) {
                std::fprintf(stderr, "qvplay: give one file or URL, not several (see --help)\n");
                return 2;
            }
            options->source = arg;
            sourceSeen = true;
        }
    }
    return 0;
}

// The write end of the pipe that wakes the main loop: events and signals.
int sWakeFd = -1;
// Written by the handler and read by the main loop; this type is one a signal handler may set.
volatile sig_atomic_t sQuitSignal = 0;

// Does only what a signal handler may do: it sets the flag and calls write. The flag is set first,
// so a loop woken by the byte already sees it.
void onQuitSignal(int sig)
{
    sQuitSignal = sig;
    char byte = 's';
    ssize_t ignored = write(sWakeFd, &byte, 1);
    (void)ignored;
}

struct PlayerEvent {
    int msg;
    int ext1;
    int ext2;
};

// Events of the player, from whichever thread sends them, handed to the
// main loop; it never calls back into the player.
class EventQueue {
public:
    // The event is queued before the byte is written, so a woken loop finds it. When the pipe is
    // full the byte is lost, which does no harm: the bytes already there wake the loop, and it
    // pops events until the queue is empty, not one for each byte.
    void push(const PlayerEvent& event)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
        }
        char byte = 'e';
        ssize_t ignored = write(sWakeFd, &byte, 1);
        (void)ignored;
    }
    // Returns false and leaves *event alone when nothing is queued. The lock is released on
    // return, so the caller handles the event without holding up the threads that push.
    bool pop(PlayerEvent* event)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mEvents.empty())
            return false;
        *event = mEvents.front();
        mEvents.pop_front();
        return true;
    }

private:
    std::mutex mMutex;  // guards mEvents
    std::deque<PlayerEvent> mEvents;
};

class QueueListener : public QvPlayerListener {
public:
    explicit QueueListener(EventQueue* queue) : mQueue(queue) {}
    void notify(int msg, int ext1, int ext2) override { mQueue->push({msg, ext1, ext2}); }

private:
    EventQueue* mQueue;  // outlives the player that owns this listener
};

// Cuts off part seconds and shows negative times as zero. 125999 ms becomes 02:05, and 3725000 ms
// becomes 1:02:05 because hours appear from 3600 seconds on.
std::string formatTime(int ms)
{
    int s = ms < 0 ? 0 : ms / 1000;
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d", s / 60, s % 60);
    return buf;
}

const char* stateName(int state)
{
    switch (state) {
    case STATE_ERROR: return "error";
    case STATE_IDLE: return "idle";
    case STATE_INITIALIZED: return "opening";
    case STATE_PREPARING: return "preparing";
    case STATE_PREPARED: return "prepared";
    case STATE_STARTED: return "playing";
    case STATE_PAUSED: return "paused";
    case STATE_STOPPED: return "stopped";
    case STATE_COMPLETED: return "completed";
    default: return "?";
    }
}

// Only looks for "://" and does not check the scheme, so a local path containing it also counts as
// a URL.
bool looksLikeUrl(const std::string& source)
{
    return source.find("://") != std::string::npos;
}

// Why a local file cannot be opened, when the file system can say.
std::string fileProblem(const std::string& path)
{
    // The file system cannot say anything about a URL, and stat would report a misleading missing
    // file.
    if (looksLikeUrl(path))
        return "";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a folder";
    if (access(path.c_str(), R_OK) != 0)
        return std::strerror(errno);
    // The file looks readable, so the caller reports the failure without a reason.
    return "";
}

// Playing also covers opening and preparing: loop() runs as long as it holds. In finish() only
// Failed leads straight to exit status 1.
enum class Outcome { Playing, Completed, Quit, Failed };

// One playback from open to release, driven by the player's events, the
// keys and a periodic status refresh.
class Session {
public:
    // Redirected output gets no status line, since the redraws would fill it with escape
    // sequences. The options and video are not copied and must outlive the session.
    Session(const Options& options, VideoOutput* video, int wakeReadFd)
        : mOptions(options), mVideo(video), mWakeReadFd(wakeReadFd),
          mStatusLine(!options.quiet && isatty(1))
    {
    }

    // Sets the player up, runs the loop until an outcome is known, then releases the player before
    // finish() reads the snapshot. A failed setup skips the loop but still goes through the
    // release.
    int run()
    {
        // Set before prepareAsync(), so that the events of the preparation reach the queue.
        mPlayer.setListener(new QueueListener(&mEvents));
        // The bridge goes in before preparation, as the video renderer made
        // there takes it; it gets the video's size once that is known.
        mPlayer.setEGL(mVideo->createBridge("qvplay: " + mOptions.source,
                                            mOptions.snapshotPath.empty() ? nullptr : &mSnapshot));
        if (mPlayer.setDataSource(mOptions.source.c_str()) != 0)
            fail("cannot use '" + mOptions.source + "' as a source");
        else if (mPlayer.prepareAsync() != 0)
            fail("cannot start preparing " + mOptions.source);
        else
            loop();
        clearStatus();
        // Ends every thread of the player, also in the middle of playback.
        mPlayer.release();
        return finish();
    }

private:
    void loop()
    {
        // Lives only as long as this function, so the terminal is back to normal before run()
        // releases the player and writes the snapshot.
        Terminal terminal;
        if (terminal.hasKeys())
            say("keys: space pause/resume, left/right seek 5 s, q quit");
        while (mOutcome == Outcome::Playing) {
            // The second entry is polled only when the terminal gave its keys; otherwise standard
            // input is left alone.
            struct pollfd fds[2] = {{mWakeReadFd, POLLIN, 0}, {terminal.inputFd(), POLLIN, 0}};
            int n = poll(fds, terminal.hasKeys() ? 2 : 1, kStatusPeriodMs);
            if (n > 0 && (fds[0].revents & POLLIN)) {
                // The bytes carry no information beyond the wake-up. If more than 64 are waiting,
                // the rest make the next poll return at once.
                char buf[64];
                ssize_t ignored = read(mWakeReadFd, buf, sizeof buf);
                (void)ignored;
            }
            // Checked whatever poll returned, since a signal can interrupt it with -1. The quit is
            // an ordinary one, so a requested snapshot is still written.
            if (sQuitSignal) {
                mOutcome = Outcome::Quit;
                break;
            }
            PlayerEvent event;
            // Stops at the first event that settles the outcome, so events queued behind it are
            // not handled.
            while (mOutcome == Outcome::Playing && mEvents.pop(&event))
                onEvent(event);
            // A hangup counts as readable, because readKeys() then sees the end of the input and
            // returns Key::Quit.
            if (n > 0 && terminal.hasKeys() && (fds[1].revents & (POLLIN | POLLHUP)))
                for (Key key : terminal.readKeys())
                    onKey(key);
            if (mOutcome == Outcome::Playing && mVideo->closed()) {
                say("window closed");
                mOutcome = Outcome::Quit;
            }
            if (mOutcome == Outcome::Playing)
                drawStatus();
        }
    }

    // Runs on the main loop's thread, not on the one that sent the event, and may therefore call
    // into the player.
    void onEvent(const PlayerEvent& e)
    {
        switch (e.msg) {
        case EVENT_VIDEO_SIZE:
            // onPrepared() uses this size, so the event has to be queued ahead of EVENT_PREPARED.
            // Without it the size stays 0x0, which setVideoSize() ignores, and the bridge keeps
            // its first size.
            mWidth = e.ext1;
            mHeight = e.ext2;
            break;
        case EVENT_PREPARED:
            onPrepared();
            break;
        case EVENT_OPEN_FAILED: {
            std::string why = fileProblem(mOptions.source);
            fail("cannot open " + mOptions.source + (why.empty() ? "" : ": " + why));
            break;
        }
        case EVENT_PREPARE_FAILED:
            fail("cannot prepare " + mOptions.source +
                 ": it needs an audio and a video stream and a known duration, and a working "
                 "audio output");
            break;
        case EVENT_ERROR:
            // Only a player in the error state ends the session. Otherwise the message is printed
            // and the loop goes on.
            if (mPlayer.mState == STATE_ERROR)
                fail("playback of " + mOptions.source + " could not start");
            else
                say("error: the video output could not be created");
            break;
        case EVENT_BUFFERING_START:
            mBuffering = true;
            say("buffering");
            break;
        case EVENT_BUFFERING_END:
            mBuffering = false;
            say("buffering done");
            break;
        case EVENT_BUFFERING_PERCENT:
            // Only stored; the next drawStatus() shows it.
            mBufferedPercent = e.ext1;
            break;
        case EVENT_SEEK_FAILED:
            say("seek failed");
            break;
        case EVENT_SEEK_COMPLETE:
            say("seek complete");
            break;
        case EVENT_PLAYBACK_COMPLETE:
            say("completed");
            mOutcome = Outcome::Completed;
            break;
        default:
            break;
        }
    }

    void onPrepared()
    {
        mPlayer.getDuration(&mDurationMs);
        say("prepared: " + std::to_string(mWidth) + "x" + std::to_string(mHeight) + ", " +
            formatTime(mDurationMs));
        double startMs = mOptions.startSeconds * 1000.0;
        // With a clip of 60000 ms, --start 90 gives 90000 and fails. The second test lets the
        // default of 0 through even when the duration is 0. Past this point startMs is below
        // mDurationMs, so the cast to int below cannot overflow.
        if (startMs >= mDurationMs && mOptions.startSeconds > 0) {
            fail("--start " + std::to_string(static_cast<int>(mOptions.startSeconds)) +
                 " s is past the end (" + formatTime(mDurationMs) + ")");
            return;
        }
        // The renderer thread sets the bridge up when playback starts.
        mVideo->setVideoSize(mWidth, mHeight);
        // The seek is requested before start(), so that playback begins at the wanted position.
        if (startMs > 0)
            mPlayer.seekTo(static_cast<int>(startMs));
        mPlayer.start();
    }

    void onKey(Key key)
    {
        // Read once, so that the checks below agree even if another thread changes the state
        // meanwhile.
        int state = mPlayer.mState;
        if (key == Key::Quit) {
            mOutcome = Outcome::Quit;
            return;
        }
        // Before playback starts and after it ends only quitting works. This also means
        // onPrepared() has asked for the duration before a seek is limited by it.
        if (state != STATE_STARTED && state != STATE_PAUSED)
            return;
        if (key == Key::Space) {
            if (state == STATE_STARTED)
                mPlayer.pause();
            else
                mPlayer.start();
            return;
        }
        int position = 0;
        mPlayer.getCurrentPosition(&position);
        // The target is kept between 0 and the duration: left at 3000 ms gives -2000 and seeks to
        // 0, and right at 58000 of 60000 ms gives 63000 and seeks to 60000.
        int target = std::max(0, position) + (key == Key::Right ? kSeekStepMs : -kSeekStepMs);
        mPlayer.seekTo(std::min(std::max(target, 0), mDurationMs));
    }

    void drawStatus()
    {
        if (!mStatusLine)
            return;
        int position = 0;
        mPlayer.getCurrentPosition(&position);
        // Goes back to the first column and erases the line, so a shorter status leaves no remains
        // of a longer one. There is no newline to push the text out, hence the flush.
        std::printf("\r\033[K  %s / %s   buffered %3d%%   %s%s", formatTime(position).c_str(),
                    formatTime(mDurationMs).c_str(), mBufferedPercent, stateName(mPlayer.mState),
                    mBuffering ? "   buffering" : "");
        std::fflush(stdout);
        mStatusShown = true;
    }

    void clearStatus()
    {
        // Without this test, redirected output would receive the escape sequence ahead of each
        // message.
        if (!mStatusShown)
            return;
        std::printf("\r\033[K");
        std::fflush(stdout);
        mStatusShown = false;
    }

    // An event as the user would name it, on a line of its own.
    void say(const std::string& line)
    {
        if (mOptions.quiet)
            return;
        clearStatus();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    // Prints even with --quiet. It only records the outcome and does not end the session itself,
    // so the caller has to stop its own work, as onPrepared() does by returning.
    void fail(const std::string& message)
    {
        // The status is erased and flushed on stdout first, or the message on stderr would land
        // behind it on the same line.
        clearStatus();
        std::fprintf(stderr, "qvplay: %s\n", message.c_str());
        mOutcome = Outcome::Failed;
    }

    // Runs after the player is released, so no picture can replace the kept one. A session that
    // was quit writes its snapshot too, and a failed write turns success into exit status 1.
    int finish()
    {
        if (mOutcome == Outcome::Failed)
            return 1;
        if (mOptions.snapshotPath.empty())
            return 0;
        std::string error = mSnapshot.writePng(mOptions.snapshotPath);
        if (!error.empty()) {
            std::fprintf(stderr, "qvplay: no snapshot written to %s: %s\n",
                         mOptions.snapshotPath.c_str(), error.c_str());
            return 1;
        }
        say("snapshot: " + mOptions.snapshotPath);
        return 0;
    }

    const Options& mOptions;
    VideoOutput* mVideo;
    const int mWakeReadFd;
    const bool mStatusLine;

    EventQueue mEvents;  // outlives the player and its listener
    QvPlayer mPlayer;  // released by run()
    Snapshot mSnapshot;
    // Used only on the main loop's thread, like the fields below, and so needs no lock; the
    // player's threads hand their news over through mEvents.
    Outcome mOutcome = Outcome::Playing;
    int mWidth = 0;
    int mHeight = 0;
    int mDurationMs = 0;
    int mBufferedPercent = 0;
    bool mBuffering = false;
    bool mStatusShown = false;
};

// Chooses the sound output once and makes the audio track stand-in take the
// same one; a choice already in the environment is kept.
std::string chooseSound()
{
    // Only the exact values "null" and "pulse" are kept. Anything else leads to the probe, and its
    // result replaces the variable.
    const char* forced = std::getenv("QV_AUDIO_SINK");
    if (forced && std::strcmp(forced, "null") == 0)
        return "sound: null sink (QV_AUDIO_SINK=null)";
    if (forced && std::strcmp(forced, "pulse") == 0)
        return "sound: PulseAudio (QV_AUDIO_SINK=pulse)";
    if (pulseReachable(kPulseProbeMs)) {
        setenv("QV_AUDIO_SINK", "pulse", 1);
        return "sound: PulseAudio";
    }
    setenv("QV_AUDIO_SINK", "null", 1);
    return "sound: no PulseAudio server; playing into the null sink";
}

}  // namespace

// The order matters: the wake pipe exists before the handlers and the player that write to it, and
// the sound is chosen before the session creates its player.
int main(int argc, char** argv)
{
    Options options;
    bool done = false;
    int status = parseArguments(argc, argv, &options, &done);
    // --help returns status 0 as well, so done is what tells it from a command line to go on with.
    if (status != 0 || done)
        return status;
    if (options.source.empty()) {
        options.source = QV_SAMPLE_CLIP;
        if (access(options.source.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "qvplay: the sample clip %s is missing (the build makes it); "
                                 "give a file or URL\n", options.source.c_str());
            return 1;
        }
    }

    int wake[2];
    // Non-blocking, so that neither the signal handler nor a player thread can get stuck on a full
    // pipe.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "qvplay: %s\n", std::strerror(errno));
        return 1;
    }
    sWakeFd = wake[1];
    struct sigaction quit = {};
    quit.sa_handler = onQuitSignal;
    sigemptyset(&quit.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &quit, nullptr);

    // setenv can race with getenv in another thread, so this comes before the player exists.
    std::string sound = chooseSound();
    // Declared before the session, which keeps a pointer to it, and therefore destroyed after it.
    VideoOutput video;
    if (!options.quiet) {
        std::printf("%s\n%s\nplaying %s\n", sound.c_str(), video.description().c_str(),
                    options.source.c_str());
        std::fflush(stdout);
    }
    Session session(options, &video, wake[0]);
    return session.run();
}
