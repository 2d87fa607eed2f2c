// Running a server out of file descriptors on purpose, in a child process so that the test
// process keeps its own: lowering a process's descriptor limit just above what it holds, and
// reading how much processor time a process has used (a server that spins on a listener it
// cannot accept from shows up there).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zt {

// Sets the soft RLIMIT_NOFILE of `pid` (0: this process) so that it can open exactly
// `headroom` more descriptors. Descriptors it holds above the new limit stay open; new ones take
// the lowest free numbers below it. False when that failed.
inline bool limit_descriptors(pid_t pid, int headroom) {
    const std::string folder =
        "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
    std::set<int> held;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        held.insert(std::atoi(entry.path().filename().c_str()));
    if (error)
        return false;
    int limit = 0;
    for (int free = 0; free < headroom; ++limit)
        free += held.count(limit) == 0 ? 1 : 0;
    struct rlimit values;
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &values) != 0)
        return false;
    values.rlim_cur = static_cast<rlim_t>(limit);
    return prlimit(pid, RLIMIT_NOFILE, &values, nullptr) == 0;
}

// User and system processor time of `pid`, all threads, in seconds; -1 when unreadable.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields counted here follow its closing parenthesis.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3 to 13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (!(fields >> user >> system))
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zt
