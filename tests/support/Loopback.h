// The listening socket of the tests' servers: 127.0.0.1 only, on a free port.
#pragma once

namespace qvtest {

// A listening socket on a free loopback port, its number in *port; -1 on
// failure.
int listenOnLoopback(int* port);

}  // namespace qvtest
