// The room the process has left, the charge a large allocation makes against it, and the
// reserve that lets an operation refused in the middle of its work end with an error.
//
// The room is what can still be had: under an address-space limit (RLIMIT_AS) the limit less
// what the process holds, and in any case what the system has available (/proc/meminfo's
// MemAvailable, and a memory cgroup's limit less its usage), at most the machine's memory. What
// the process holds is what it has mapped (/proc/self/statm's first field, the figure the limit
// is held to) less what the allocator keeps free for its next requests. A value that may grow
// large (a text, a table, a decoded document, a block of node slots) asks before it takes its
// memory, so that what would not fit fails where its owner can report it, rather than in the
// next small allocation of a constructor.
//
// The room matters most when memory or descriptors are short, so the look-up neither opens nor
// allocates: the files are opened once (at process start, else at the first look-up; a forked
// child opens its own statm) and read with pread into a buffer on the stack. A figure that
// cannot be read is taken from the last look-up that read it, less what was charged since.
//
// The reserve is address space mapped without access at start-up and given back when an
// allocation is refused, so that the operation that met the refusal can still finish, release
// what it built and report the failure; it is taken again once that has happened.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/platform/platform.h"

namespace {

constexpr uint64_t kReserveBytes = uint64_t{8} << 20;
constexpr uint64_t kUnlimited = UINT64_MAX;
// A cgroup's "no limit" is written as a huge number (v1) or "max" (v2).
constexpr uint64_t kNoCgroupLimit = uint64_t{1} << 60;
constexpr int kCgroupLevels = 4;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSystemAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif
#else
constexpr bool kSystemAllocator = true;
#endif

// A cgroup level with a limit: its limit and usage files.
struct cgroup_level {
    int limit = -1;
    int usage = -1;
};

struct room_files {
    int statm = -1;
    int meminfo = -1;
    cgroup_level cgroups[kCgroupLevels];
    int cgroup_count = 0;
    uint64_t machine = kUnlimited;  // the machine's memory
    uint64_t page = 4096;
};

room_files g_files;
std::once_flag g_opened;
std::atomic<uint64_t> g_override{0};
// The last figures read, and what the charges approved since then took.
std::atomic<uint64_t> g_last_mapped{0};
std::atomic<uint64_t> g_last_available{kUnlimited};
std::atomic<uint64_t> g_charged_since{0};
// The reserve: mapped, or NULL once given back (and not yet taken again).
std::atomic<void *> g_reserve{nullptr};
// Memory taken a little at a time ran short (ov_memory_room_pace): the operation that met it
// was failed, and the margin serves the next ones until the room is back.
std::atomic<bool> g_short{false};
std::mutex g_reserve_mutex;

int open_read(const char *path) {
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// The file's text from its start into buffer[capacity] (NUL-terminated); false when it cannot
// be read.
bool read_text(int fd, char *buffer, size_t capacity) {
    if (fd < 0) {
        return false;
    }
    const ssize_t got = ::pread(fd, buffer, capacity - 1, 0);
    if (got <= 0) {
        return false;
    }
    buffer[got] = '\0';
    return true;
}

// The decimal number at *p (blanks skipped), *p moved past it; false when there is none.
bool parse_number(const char **p, uint64_t *out) {
    const char *s = *p;
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    if (*s < '0' || *s > '9') {
        return false;
    }
    uint64_t value = 0;
    while (*s >= '0' && *s <= '9') {
        const uint64_t digit = static_cast<uint64_t>(*s - '0');
        value = value > (kUnlimited - digit) / 10 ? kUnlimited : value * 10 + digit;
        ++s;
    }
    *p = s;
    *out = value;
    return true;
}

// The figure of one file holding a number ("max" is no limit).
bool read_number_file(int fd, uint64_t *out) {
    char text[64];
    if (!read_text(fd, text, sizeof text)) {
        return false;
    }
    if (std::strncmp(text, "max", 3) == 0) {
        *out = kUnlimited;
        return true;
    }
    const char *p = text;
    return parse_number(&p, out);
}

// Opens the cgroup files of every level of `path` (a directory under the controller's mount)
// that has a limit, innermost first.
void open_cgroup_levels(char *path, const char *limit_name, const char *usage_name) {
    char file[512];
    for (;;) {
        if (g_files.cgroup_count == kCgroupLevels) {
            return;
        }
        std::snprintf(file, sizeof file, "%s/%s", path, limit_name);
        const int limit = open_read(file);
        uint64_t figure = kUnlimited;
        if (limit >= 0 && read_number_file(limit, &figure) && figure < kNoCgroupLimit) {
            std::snprintf(file, sizeof file, "%s/%s", path, usage_name);
            const int usage = open_read(file);
            if (usage >= 0) {
                g_files.cgroups[g_files.cgroup_count++] = {limit, usage};
            } else {
                ::close(limit);
            }
        } else if (limit >= 0) {
            ::close(limit);
        }
        char *slash = std::strrchr(path, '/');
        if (slash == nullptr || slash == path || std::strcmp(slash, "/") == 0) {
            return;
        }
        // Stop at the mount point itself (its parent is no cgroup).
        if (std::strcmp(path, "/sys/fs/cgroup") == 0 ||
            std::strcmp(path, "/sys/fs/cgroup/memory") == 0) {
            return;
        }
        *slash = '\0';
    }
}

// The process's memory cgroup (v2 "0::PATH", or v1 "N:...memory...:PATH") and its levels.
void open_cgroups() {
    const int fd = open_read("/proc/self/cgroup");
    char text[2048];
    const bool read = read_text(fd, text, sizeof text);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!read) {
        return;
    }
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *end = std::strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        char *first = std::strchr(line, ':');
        char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
        if (second != nullptr) {
            *second = '\0';
            const char *controllers = first + 1;
            const char *where = second + 1;
            char path[512];
            if (std::strcmp(line, "0") == 0 && *controllers == '\0') {
                std::snprintf(path, sizeof path, "/sys/fs/cgroup%s",
                              std::strcmp(where, "/") == 0 ? "" : where);
                open_cgroup_levels(path, "memory.max", "memory.current");
            } else if (std::strstr(controllers, "memory") != nullptr) {
                std::snprintf(path, sizeof path, "/sys/fs/cgroup/memory%s",
                              std::strcmp(where, "/") == 0 ? "" : where);
                if (::access(path, F_OK) != 0) {
                    // Inside a container the mount shows the container's own group.
                    std::snprintf(path, sizeof path, "/sys/fs/cgroup/memory");
                }
                open_cgroup_levels(path, "memory.limit_in_bytes", "memory.usage_in_bytes");
            }
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
}

// A forked child reads its own statm (the parent's descriptor names the parent).
void reopen_statm_in_child() {
    // Closed first, so that a child of a parent without a free descriptor still gets one.
    if (g_files.statm >= 0) {
        ::close(g_files.statm);
    }
    g_files.statm = open_read("/proc/self/statm");
}

void take_reserve() {
    void *block = ::mmap(nullptr, kReserveBytes, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    g_reserve.store(block != MAP_FAILED ? block : nullptr, std::memory_order_release);
}

void open_files() {
    const long page = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (page > 0) {
        g_files.page = static_cast<uint64_t>(page);
    }
    if (pages > 0) {
        g_files.machine = static_cast<uint64_t>(pages) * g_files.page;
    }
    g_files.statm = open_read("/proc/self/statm");
    g_files.meminfo = open_read("/proc/meminfo");
    open_cgroups();
    take_reserve();
    pthread_atfork(nullptr, nullptr, reopen_statm_in_child);
}

void ensure_open() {
    std::call_once(g_opened, open_files);
}

// Bytes mapped by the process now; the last figure read when it cannot be read.
uint64_t mapped_bytes() {
    char text[128];
    const char *p = text;
    uint64_t pages = 0;
    if (read_text(g_files.statm, text, sizeof text) && parse_number(&p, &pages)) {
        const uint64_t mapped = pages * g_files.page;
        g_last_mapped.store(mapped, std::memory_order_relaxed);
        return mapped;
    }
    return g_last_mapped.load(std::memory_order_relaxed) +
           g_charged_since.load(std::memory_order_relaxed);
}

// What the system has available to this process: MemAvailable, and each limited cgroup
// level's limit less its usage. The last figure (less what was charged since) when none can be
// read.
uint64_t system_available(bool *read_out) {
    uint64_t available = kUnlimited;
    bool read = false;
    char text[4096];
    if (read_text(g_files.meminfo, text, sizeof text)) {
        const char *line = std::strstr(text, "MemAvailable:");
        const char *p = line != nullptr ? line + 13 : nullptr;
        uint64_t kib = 0;
        if (p != nullptr && parse_number(&p, &kib)) {
            available = kib > kUnlimited / 1024 ? kUnlimited : kib * 1024;
            read = true;
        }
    }
    for (int i = 0; i < g_files.cgroup_count; ++i) {
        uint64_t limit = 0;
        uint64_t usage = 0;
        if (read_number_file(g_files.cgroups[i].limit, &limit) &&
            read_number_file(g_files.cgroups[i].usage, &usage)) {
            const uint64_t left = limit > usage ? limit - usage : 0;
            available = left < available ? left : available;
            read = true;
        }
    }
    *read_out = read;
    return available;
}

// What the allocator keeps free for the process's next requests (glibc's arenas); 0 where
// another allocator serves (the sanitizers').
uint64_t allocator_free_bytes() {
    if constexpr (!kSystemAllocator) {
        return 0;
    }
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks;
}

// The room as measured; `counting_free` also counts what the allocator keeps as free (which
// costs a walk of its free lists, so only a refusal pays for it).
uint64_t measure(bool counting_free) {
    ensure_open();
    uint64_t room = g_files.machine;
    bool read = false;
    const uint64_t available = system_available(&read);
    if (read) {
        g_last_available.store(available, std::memory_order_relaxed);
        g_charged_since.store(0, std::memory_order_relaxed);
    } else {
        const uint64_t last = g_last_available.load(std::memory_order_relaxed);
        const uint64_t since = g_charged_since.load(std::memory_order_relaxed);
        if (last != kUnlimited) {
            room = last > since ? last - since : 0;
        }
    }
    if (read && available < room) {
        room = available;
    }
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        uint64_t held = mapped_bytes();
        if (counting_free) {
            const uint64_t kept = allocator_free_bytes();
            held = held > kept ? held - kept : 0;
        }
        const uint64_t left = space.rlim_cur > held ? space.rlim_cur - held : 0;
        room = left < room ? left : room;
    }
    return room;
}

bool room_holds(uint64_t room, uint64_t bytes) {
    return bytes <= room && room - bytes >= OV_MEMORY_RESERVE;
}

}  // namespace

void ov_memory_room_open(void) {
    ensure_open();
}

uint64_t ov_memory_room(void) {
    const uint64_t set = g_override.load(std::memory_order_relaxed);
    return set != 0 ? set : measure(false);
}

void ov_memory_room_set(uint64_t bytes) {
    g_override.store(bytes, std::memory_order_relaxed);
}

bool ov_memory_room_holds(uint64_t bytes) {
    const uint64_t set = g_override.load(std::memory_order_relaxed);
    bool holds = false;
    if (set != 0) {
        holds = room_holds(set, bytes);
    } else {
        holds = room_holds(measure(false), bytes);
        if (!holds) {
            // Memory freed earlier may still be the allocator's: give back what it can and count
            // the rest as free before refusing.
            if constexpr (kSystemAllocator) {
                malloc_trim(0);
            }
            holds = room_holds(measure(true), bytes);
        }
    }
    if (holds) {
        g_charged_since.fetch_add(bytes, std::memory_order_relaxed);
        // The reserve given back for an earlier refusal is taken again once there is room.
        if (!ov_memory_reserve_held()) {
            ov_memory_reserve_renew();
        }
    }
    return holds;
}

ov_memory_pace ov_memory_room_pace(uint64_t bytes) {
    const uint64_t set = g_override.load(std::memory_order_relaxed);
    uint64_t room = set != 0 ? set : measure(false);
    if (set == 0 && room < bytes + 2 * OV_MEMORY_RESERVE) {
        if constexpr (kSystemAllocator) {
            malloc_trim(0);
        }
        room = measure(true);
    }
    const uint64_t left = room > bytes ? room - bytes : 0;
    if (left >= OV_MEMORY_RESERVE) {
        // Out of the short state only with room to spare, so that it is not entered again at
        // the next block.
        if (left >= 2 * OV_MEMORY_RESERVE) {
            g_short.store(false, std::memory_order_relaxed);
        }
        return OV_MEMORY_PACE_OK;
    }
    if (left >= OV_MEMORY_RESERVE / 4) {
        return g_short.exchange(true, std::memory_order_relaxed) ? OV_MEMORY_PACE_OK
                                                                  : OV_MEMORY_PACE_SHORT;
    }
    return OV_MEMORY_PACE_EXHAUSTED;
}

void *ov_memory_resize(void *block, uint64_t held, uint64_t wanted) {
    if (wanted > SIZE_MAX || (wanted > held && !ov_memory_fits(wanted - held))) {
        return nullptr;
    }
    return std::realloc(block, wanted == 0 ? 1 : static_cast<size_t>(wanted));
}

bool ov_memory_reserve_spend(void) {
    ensure_open();
    void *block = g_reserve.exchange(nullptr, std::memory_order_acq_rel);
    if (block == nullptr) {
        return false;
    }
    ::munmap(block, kReserveBytes);
    return true;
}

bool ov_memory_reserve_held(void) {
    return g_reserve.load(std::memory_order_acquire) != nullptr;
}

void ov_memory_reserve_renew(void) {
    if (g_reserve.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    // Only with room to spare: the reserve must not take what the next operation, or a library
    // loaded at its first use, needs.
    if (ov_memory_room() < 4 * kReserveBytes + OV_MEMORY_RESERVE) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_reserve_mutex);
    if (g_reserve.load(std::memory_order_acquire) == nullptr) {
        take_reserve();
    }
}
