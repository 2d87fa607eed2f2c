// The room the process has left, and the charge a large allocation makes against it.
//
// Under an address-space limit (RLIMIT_AS) the kernel refuses a mapping that would pass it, so
// the room is the limit less what is mapped now (/proc/self/statm's first field, the figure the
// limit is held to); without one it is the machine's memory. A value that may grow large (a
// text, a table, a decoded document) asks before it takes its memory, so that what would not
// fit fails where its owner can report it, rather than in the next small allocation of a
// constructor that cannot report anything.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/platform/platform.h"

namespace {

// The process's mapped bytes; 0 when unknown (the room is then taken as the whole limit).
uint64_t mapped_bytes() {
    FILE *statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    const long page = sysconf(_SC_PAGESIZE);
    return read && page > 0 ? pages * static_cast<uint64_t>(page) : 0;
}

}  // namespace

uint64_t ov_memory_room(void) {
    uint64_t room = UINT64_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        room = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    }
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const uint64_t mapped = mapped_bytes();
        const uint64_t left = space.rlim_cur > mapped ? space.rlim_cur - mapped : 0;
        if (left < room) {
            room = left;
        }
    }
    return room;
}

bool ov_memory_room_holds(uint64_t bytes) {
    const uint64_t room = ov_memory_room();
    return bytes <= room && room - bytes >= OV_MEMORY_RESERVE;
}
