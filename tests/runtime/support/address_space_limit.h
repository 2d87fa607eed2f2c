// Running a process short of address space on purpose, in a child process so that the test
// process keeps its own: lowering the address-space limit to what the process has mapped plus
// some room.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace zt {

// Sets RLIMIT_AS (soft and hard) of this process to its mapped bytes, read from
// /proc/self/statm, plus `room`. False when that failed.
inline bool limit_address_space(uint64_t room) {
    unsigned long long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return false;
    }
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    if (!read) {
        return false;
    }
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    const rlimit space{limit, limit};
    return setrlimit(RLIMIT_AS, &space) == 0;
}

}  // namespace zt
