// Runs a program as a child with a few environment variables changed and
// collects everything it prints; for tests that need a process of their
// own (another search path for the libraries the player opens at run
// time, a leak check at exit).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

struct ChildResult {
    bool started = false;
    bool timedOut = false;  // killed at the deadline
    int exitStatus = -1;    // -1 unless it exited by itself
    int signal = 0;         // the signal that ended it, if any
    std::string output;     // standard output and standard error, merged
};

// argv[0] is a path. Standard input is /dev/null.
ChildResult runChild(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::seconds timeout);

// This test executable, to run again in a child.
std::string selfExecutable();

}  // namespace qvtest
