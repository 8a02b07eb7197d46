#include "Terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The settings to put back; written before the handlers are installed and
// read by them, so plain statics are safe here.
struct termios sSaved;
volatile sig_atomic_t sRaw = 0;

void restore()
{
    if (sRaw)
        tcsetattr(0, TCSAFLUSH, &sSaved);
}

void enterRaw()
{
    struct termios raw = sSaved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSAFLUSH, &raw);
}

// A crash: the terminal goes back before the default action runs.
void onFatal(int sig)
{
    restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-Z: back to the shell with a normal terminal; raw again on return.
void onStop(int)
{
    restore();
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
}

void onContinue(int)
{
    if (!sRaw)
        return;
    enterRaw();
    signal(SIGTSTP, onStop);
}

}  // namespace

Terminal::Terminal() : mRaw(false)
{
    if (!isatty(0) || tcgetattr(0, &sSaved) != 0)
        return;
    enterRaw();
    sRaw = 1;
    mRaw = true;
    atexit(restore);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        signal(sig, onFatal);
    signal(SIGTSTP, onStop);
    signal(SIGCONT, onContinue);
}

Terminal::~Terminal()
{
    restore();
    sRaw = 0;
}

std::vector<Key> Terminal::readKeys()
{
    char buf[64];
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0)
        return {Key::Quit};
    std::vector<Key> keys;
    for (ssize_t i = 0; i < n; i++) {
        char c = buf[i];
        if (!mPending.empty()) {
            mPending += c;
            // ESC [ C or ESC O C (application cursor mode): right; D: left.
            if (mPending.size() == 2 && c != '[' && c != 'O')
                mPending.clear();
            else if (mPending.size() == 3) {
                if (c == 'C')
                    keys.push_back(Key::Right);
                else if (c == 'D')
                    keys.push_back(Key::Left);
                mPending.clear();
            }
            continue;
        }
        if (c == '\033')
            mPending = c;
        else if (c == ' ')
            keys.push_back(Key::Space);
        else if (c == 'q' || c == 'Q')
            keys.push_back(Key::Quit);
    }
    return keys;
}
