// What the test process holds right now, read from /proc/self: for checks
// that a player leaves no thread, descriptor or memory behind.
#pragma once

#include <stdint.h>

namespace qvtest {

// Threads of this process, the calling one included.
int threadCount();
// Makes and joins one thread. ThreadSanitizer's runtime starts a helper
// thread of its own with the first thread a process makes; called before
// a count is taken, it keeps that helper out of the difference.
void settleThreadCount();
// Open file descriptors of this process.
int openFdCount();
// Resident memory in bytes; 0 when it cannot be read.
int64_t residentBytes();
// Bytes the C allocator has handed out and not had back, over all arenas.
int64_t heapInUseBytes();

}  // namespace qvtest
