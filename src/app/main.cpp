#include <malloc.h>

#include "app/lib.hpp"

int main(int argc, char** argv) {
    // glibc gives each thread that allocates under contention an arena of its own, up to eight a
    // core, and keeps what was freed in it for that arena's next allocations. The program's pool
    // threads and the push's packing threads (one a core) each left megabytes behind after a
    // burst of commits, scattered so thinly that even a trim gave little back; two arenas serve
    // the threads as fast and keep a burst's garbage in two places.
    mallopt(M_ARENA_MAX, 2);
    // A block of 128 KiB or more (an index file read or written whole, a packing buffer) is mapped
    // on its own and unmapped when freed. glibc starts there but raises the bound after each such
    // free, up to 32 MiB, after which those blocks are cut from the arenas and leave holes in them
    // that outlive the burst; a fixed bound keeps them out.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return pelko::lib::run(argc, argv);
}
