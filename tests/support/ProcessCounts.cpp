#include "ProcessCounts.h"

#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

namespace qvtest {

namespace {

// Entries of a folder other than "." and ".."; -1 when it cannot be read.
int entries(const char* path)
{
    DIR* dir = opendir(path);
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(dir);
    return n;
}

}  // namespace

int threadCount()
{
    return entries("/proc/self/task");
}

void settleThreadCount()
{
    std::thread([] {}).join();
}

int openFdCount()
{
    // The listing's own descriptor is counted too, the same every time.
    return entries("/proc/self/fd");
}

int64_t residentBytes()
{
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    long long size = 0, resident = 0;
    int got = fscanf(f, "%lld %lld", &size, &resident);
    fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

int64_t heapInUseBytes()
{
    struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace qvtest
