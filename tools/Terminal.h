// The controlling terminal of qvplay: keys read one at a time without echo,
// and the settings put back on every way out, signals and crashes included.
#pragma once

#include <string>
#include <vector>

enum class Key { Space, Left, Right, Quit };

class Terminal {
public:
    // Takes the keys of standard input when it is a terminal.
    Terminal();
    // Puts the terminal back as it was.
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool hasKeys() const { return mRaw; }
    int inputFd() const { return 0; }
    // Reads what standard input holds and returns its whole keys, in order;
    // call when poll reports it readable. Quit when the terminal hung up.
    std::vector<Key> readKeys();

private:
    // Bytes of an escape sequence begun in an earlier read.
    std::string mPending;
    bool mRaw;
};
