// qvplay: plays a file or stream through the library's engine.
#include <cstdio>

int main(int, char**)
{
    std::fprintf(stderr,
                 "qvplay: playback is not built yet. The pipeline infrastructure "
                 "(threads, queues, allocators) is in place; the player engine, "
                 "demuxer, decoders and renderers are still to come.\n");
    return 1;
}
