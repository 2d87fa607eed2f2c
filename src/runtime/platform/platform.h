// Platform layer: the one place where the runtime core and the modules meet the
// operating system. Every other file calls these functions instead of the system
// where a function exists here; sockets and the browser launch are in
// runtime/socket.h, the per-user environment helpers in runtime/system_env.h.
//
// Conventions of this interface:
// - Paths are NUL-terminated byte strings; a NULL path gives false or NULL.
// - Functions that fail leave errno as the system set it, unless the comment
//   names the errno they set themselves.
// - Heap blocks returned here are freed with the system free().
// - The layer keeps almost no state: a fallback thread-id counter and the id
//   each thread drew from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// System names (static texts of the running build).

const char *ov_platform_os_name(void);        // "Linux"
const char *ov_platform_os_id(void);          // "linux": compared with bundle targets
const char *ov_platform_arch_name(void);      // "x86_64" or "arm64", from the compile target
const char *ov_platform_compiler_name(void);  // "GCC" or "Clang"

// ---------------------------------------------------------------------------
// Environment and process.

// The value of `name` when it is set (an empty value counts as set and hides the
// fallback), else the value of `fallback` when given, else NULL. Used for every
// ZARNO_ variable that has an ORVEL_ twin. The result is borrowed from the
// environment and lives until the variable changes.
const char *ov_platform_getenv_compat(const char *name, const char *fallback);

// The number that variable holds (looked up as above) when it is decimal digits alone, within
// [low, high] (high below UINT64_MAX / 10); `otherwise` when it is unset, empty, or anything else
// (a sign, a space, too large).
uint64_t ov_platform_getenv_number(const char *name, const char *fallback, uint64_t low,
                                   uint64_t high, uint64_t otherwise);

// Takes LC_CTYPE from the environment and ignores SIGPIPE. Called once on the
// main thread at start-up, before any other thread exists.
void ov_platform_process_initialize(void);
void ov_platform_process_shutdown(void);

// ---------------------------------------------------------------------------
// Time.

// Nanoseconds of CLOCK_MONOTONIC; 0 when the clock fails; UINT64_MAX on overflow.
uint64_t ov_platform_monotonic_time_ns(void);
// Milliseconds since the Unix epoch; 0 when the clock fails or is before 1970.
uint64_t ov_platform_wall_time_ms(void);
// Sleeps `ms` milliseconds; an interrupted sleep goes on with the time remaining.
void ov_platform_sleep_ms(uint64_t ms);

// A process-unique, non-zero id of the calling thread, kept for the thread's life.
// Kernel thread ids are reused, so ids are drawn from a process-wide counter.
// They are not unique across processes: temporary names add random suffixes.
uint64_t ov_platform_current_thread_id(void);

// ---------------------------------------------------------------------------
// Mutexes (error-checking: a second lock by the holder fails with EDEADLK instead
// of deadlocking; unlocking a mutex the thread does not hold fails with EPERM).

typedef struct ov_platform_mutex ov_platform_mutex;

ov_platform_mutex *ov_platform_mutex_create(void);         // NULL when memory or init fails
void ov_platform_mutex_destroy(ov_platform_mutex *mutex);  // NULL ignored
// Both return the system's result code (0 success); NULL does nothing and gives
// EINVAL. Callers normally ignore the result.
int ov_platform_mutex_lock(ov_platform_mutex *mutex);
int ov_platform_mutex_unlock(ov_platform_mutex *mutex);

// ---------------------------------------------------------------------------
// Condition variables. Waits measure time on the monotonic clock, so a change of
// the wall clock neither shortens nor stretches a time-out. Every waiter of one
// condition must use the same mutex.

typedef struct ov_platform_condition ov_platform_condition;

ov_platform_condition *ov_platform_condition_create(void);             // NULL on failure
void ov_platform_condition_destroy(ov_platform_condition *condition);  // NULL ignored
// Waits until signalled; `mutex` must be held. Does nothing when either is NULL.
void ov_platform_condition_wait(ov_platform_condition *condition, ov_platform_mutex *mutex);
// Waits at most `ms` milliseconds. True when woken (callers re-check their
// predicate: wake-ups may be spurious); false on time-out, on an error, on a
// NULL argument, or when `ms` has its top bit set (no wait at all).
[[nodiscard]] bool ov_platform_condition_wait_ms(ov_platform_condition *condition,
                                                 ov_platform_mutex *mutex, uint64_t ms);
void ov_platform_condition_signal(ov_platform_condition *condition);     // NULL ignored
void ov_platform_condition_broadcast(ov_platform_condition *condition);  // NULL ignored

// ---------------------------------------------------------------------------
// Threads.

// Thread entry: takes the user data given at creation; its result is handed
// back by the join.
typedef void *(*ov_thread_main)(void *user);

typedef struct ov_platform_thread ov_platform_thread;

// Starts a thread running main(user) with default attributes. NULL when main is
// NULL, memory fails or the thread cannot start.
ov_platform_thread *ov_platform_thread_create(ov_thread_main main, void *user);
// As ov_platform_thread_create with a native stack of `stack_bytes` (0: the default; smaller
// sizes are raised to the system minimum). Threads that run VM code use it, because each VM
// call nests native frames: OV_VM_THREAD_STACK_BYTES fits the default call-depth limit.
ov_platform_thread *ov_platform_thread_create_with_stack(ov_thread_main main, void *user,
                                                         size_t stack_bytes);
inline constexpr size_t OV_VM_THREAD_STACK_BYTES = 16u * 1024u * 1024u;
// Joins once: true on success with main's result in *result_out (when given);
// false for NULL, for a thread already joined, or when the join fails.
[[nodiscard]] bool ov_platform_thread_join(ov_platform_thread *thread, void **result_out);
// Frees the record; a thread never joined is detached first so that its
// resources are released when it ends. NULL ignored.
void ov_platform_thread_destroy(ov_platform_thread *thread);

// ---------------------------------------------------------------------------
// Dynamic libraries. Messages are written with "%s" into message[size] when a
// buffer is given (cut to the buffer).

typedef struct ov_platform_library ov_platform_library;

// Opens with immediate binding and local symbol scope. NULL with "empty
// dynamic-library path", the loader's text (or "unknown Linux platform error"),
// or "out of memory".
ov_platform_library *ov_platform_library_open(const char *path, char *message, size_t size);
// Address of the symbol, or NULL with "invalid dynamic-library symbol request"
// (NULL library or name, empty name) or the loader's text. A symbol whose
// address is NULL gives NULL without a message.
void *ov_platform_library_symbol(ov_platform_library *library, const char *name, char *message,
                                 size_t size);
void ov_platform_library_close(ov_platform_library *library);  // NULL ignored

// ---------------------------------------------------------------------------
// Files and directories.

FILE *ov_platform_fopen(const char *path, const char *mode);  // fopen; NULL for a NULL argument
bool ov_platform_file_exists(const char *path);               // a regular file (links followed)
bool ov_platform_directory_exists(const char *path);          // a directory (links followed)
// *size_out is 0 first; true with the size when path names a regular file.
[[nodiscard]] bool ov_platform_file_size(const char *path, uint64_t *size_out);

// Durably renames `temporary` over `target`: the temporary is flushed to disk
// first, then renamed, then the directory is flushed (best effort). When the
// flush of the temporary fails, the target keeps its old content, the temporary
// is removed and errno is the flush's error. Readers therefore see either the
// old or the new content, never a mix.
[[nodiscard]] bool ov_platform_atomic_replace(const char *temporary, const char *target);
// Removes a file or an empty directory.
[[nodiscard]] bool ov_platform_remove_file(const char *path);
// Creates the directory and every missing parent with mode 0775 (less umask).
// True when the directory exists afterwards; an existing entry on the way that
// is not a directory fails with ENOTDIR.
[[nodiscard]] bool ov_platform_create_directories(const char *path);
// Canonical path of the running executable into buffer[size]. False when the
// buffer is NULL, size < 2, the path cannot be had or does not fit (the buffer
// then holds an empty text).
[[nodiscard]] bool ov_platform_executable_path(char *buffer, size_t size);
// When source is a regular file, gives target source's nine rwx permission bits.
[[nodiscard]] bool ov_platform_copy_file_mode(const char *source, const char *target);
// When path is a regular file, adds the execute bit wherever the read bit is set
// (owner, group, others); the set-id and sticky bits are dropped.
[[nodiscard]] bool ov_platform_make_executable(const char *path);
// New heap text left + right with exactly one '/' between two non-empty parts
// when either side had one or none; "a//" + "//b" keeps the rest: "a///b". A
// NULL part counts as empty. NULL when memory fails (system allocator).
[[nodiscard]] char *ov_platform_path_join(const char *left, const char *right);

// Creates and opens (mode "w+b") a new file named path + "." + tag + a random
// suffix, with mode 0600, beside `path`. The new path goes to *path_out (caller
// frees). NULL with EINVAL for an empty path or NULL path_out, ENAMETOOLONG when
// the name cannot be formed; an empty tag becomes "tmp".
[[nodiscard]] FILE *ov_file_create_sibling_temporary(const char *path, const char *tag,
                                                     char **path_out);
// Seeks to an absolute offset; false with EINVAL for NULL or a top-bit offset.
[[nodiscard]] bool ov_file_seek_u64(FILE *stream, uint64_t offset);
// Flushes the stream's buffer, then fsync of its descriptor; false with EINVAL
// for NULL.
[[nodiscard]] bool ov_file_flush_durable(FILE *stream);
[[nodiscard]] bool ov_file_set_mode(const char *path, uint32_t mode);  // masked to 07777
[[nodiscard]] bool ov_file_set_private_mode(const char *path);         // 0600
int ov_file_process_id(void);

// ---------------------------------------------------------------------------
// Memory room. Memory one value may take (a text, a container's table, a decoded
// document, the text of a value's printing, a block of node slots) is charged before
// it is taken, where the code taking it can report the failure: what would not fit
// fails there, with its owner's error, and not in a later allocation that cannot
// report one. A block that grows charges what it adds, as the kernel counts a mapping
// that grows.

// The memory the process may still take: under an address-space limit the limit less
// what it holds (what it has mapped, less what its allocator keeps free), and at most
// what the system has available (a memory cgroup's limit included) and the machine's
// memory. Read without opening or allocating anything (see memory_room.cpp).
uint64_t ov_memory_room(void);
// Opens what the room is read through and maps the reserve (below). Process start-up
// calls it; the first look-up does it otherwise.
void ov_memory_room_open(void);
// Tests: pretend the room is `bytes` (0: the room as measured again).
void ov_memory_room_set(uint64_t bytes);
// Requests below this size are not charged (the room is not looked up for them).
inline constexpr uint64_t OV_MEMORY_CHARGE_FLOOR = uint64_t{1} << 20;
// What a charge leaves for everything that cannot report a failure: the nodes and
// messages of the failing call's own error among them.
inline constexpr uint64_t OV_MEMORY_RESERVE = uint64_t{8} << 20;
// ov_memory_fits at or above the floor: the room is looked up; before refusing, the
// allocator gives back what it can and what it keeps free counts as free.
[[nodiscard]] bool ov_memory_room_holds(uint64_t bytes);
// True when `bytes` more may be taken: below the floor always (without a look, so
// small requests cost a compare); otherwise when they fit in the room with the
// reserve left over.
[[nodiscard]] inline bool ov_memory_fits(uint64_t bytes) {
    return bytes < OV_MEMORY_CHARGE_FLOOR || ov_memory_room_holds(bytes);
}
// Memory taken a little at a time (blocks of node slots, small texts and tables counted
// together) is paced rather than refused outright: a program that builds node after node
// is failed once when the room comes within OV_MEMORY_RESERVE (SHORT: the operation that
// takes `bytes` now is to fail), and the margin then serves what comes next (the failing
// call's error, the handler that catches it, the release of what the program drops) without
// failing it again (OK), until the room is down to a quarter of the margin (EXHAUSTED: refused)
// or back to twice the margin (the next shortage fails an operation again).
enum ov_memory_pace : uint32_t {
    OV_MEMORY_PACE_OK = 0,
    OV_MEMORY_PACE_SHORT = 1,
    OV_MEMORY_PACE_EXHAUSTED = 2,
};
[[nodiscard]] ov_memory_pace ov_memory_room_pace(uint64_t bytes);
// Resizes a block of the system allocator (NULL: a new one) that holds `held` bytes
// to `wanted` bytes, charging what it adds: the new block (free() it), or NULL with
// the block untouched when the room or the allocator refuses.
[[nodiscard]] void *ov_memory_resize(void *block, uint64_t held, uint64_t wanted);

// The reserve: address space taken at start-up and given back when an allocation is
// refused, so that the operation that met the refusal can finish and report it.
// ov_memory_reserve_spend gives it back: true when it was held (a refused request may
// then be tried once more). ov_memory_reserve_renew takes it again, once the failure
// was reported and what the operation built released (a no-op while it is held).
bool ov_memory_reserve_spend(void);
void ov_memory_reserve_renew(void);
[[nodiscard]] bool ov_memory_reserve_held(void);

// ---------------------------------------------------------------------------
// Libraries loaded at their first use. An executable may leave OpenSSL, PCRE2 and the C
// math library unloaded until a call needs them (src/cli/lazy_libraries.cpp). A call that
// needs one asks here first, so that a library that cannot be loaded then (memory or address
// space short, a file missing or damaged) fails that call, with a message that names the
// library, and the process goes on; a later call tries again.

enum ov_platform_lazy_library : uint32_t {
    OV_LAZY_NONE = 0,
    OV_LAZY_OPENSSL = 1,
    OV_LAZY_PCRE2 = 2,
    OV_LAZY_LIBM = 3,
    OV_LAZY_LIBRARY_COUNT = 4,
};
// True when the library's functions may be called: it is loaded (now, if it was not), or the
// executable was linked against it. False with "cannot load <file>: <reason>" in
// message[capacity] (cut to fit).
[[nodiscard]] bool ov_platform_lazy_library_ready(ov_platform_lazy_library library,
                                                  char *message, size_t capacity);
// Whether the library is known to be loaded (or linked), without loading it.
[[nodiscard]] bool ov_platform_lazy_library_loaded(ov_platform_lazy_library library);
// The loader of an executable that loads the libraries lazily, installed before any call:
// loads one (once; again after a failure), true when it is loaded, else false with the
// message as above.
using ov_platform_lazy_loader = bool (*)(ov_platform_lazy_library library, char *message,
                                         size_t capacity);
void ov_platform_set_lazy_loader(ov_platform_lazy_loader loader);

// ---------------------------------------------------------------------------
// Allocation helpers for memory that no runtime owns. They never return NULL:
// when memory runs out they print "fatal: ..." to standard error and end the
// process with status 2. Blocks are freed with free().

void *ov_xmalloc(size_t size);                // size < 2 becomes 1
void *ov_xcalloc(size_t count, size_t size);  // zeroed; overflow of count*size is fatal
void *ov_xrealloc(void *block, size_t size);  // size < 2 becomes 1
char *ov_xstrdup(const char *text);           // NULL gives NULL
// Copies exactly `length` bytes (embedded NULs included) and appends a NUL.
char *ov_xstrndup(const char *bytes, size_t length);

// ---------------------------------------------------------------------------
// ASCII helpers. Only A-Z and a-z are letters; no call depends on the process
// locale (which start-up takes from the environment), and bytes above 127 are
// never letters, digits or space. Use these instead of <cctype>. The byte
// parameters are unsigned char so that a plain char converts safely.

inline bool ov_ascii_is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool ov_ascii_is_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
inline bool ov_ascii_is_alpha(unsigned char c) {
    return ov_ascii_is_upper(c) || ov_ascii_is_lower(c);
}
inline bool ov_ascii_is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool ov_ascii_is_alnum(unsigned char c) {
    return ov_ascii_is_alpha(c) || ov_ascii_is_digit(c);
}
inline bool ov_ascii_is_xdigit(unsigned char c) {
    return ov_ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Space, \t, \n, \v, \f, \r (the "C" locale's isspace).
inline bool ov_ascii_is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline unsigned char ov_ascii_to_upper(unsigned char c) {
    return ov_ascii_is_lower(c) ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
inline unsigned char ov_ascii_to_lower(unsigned char c) {
    return ov_ascii_is_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// True for the same pointer, or texts of equal length whose upper-cased bytes
// are equal; false when either is NULL.
bool ov_ascii_iequal(const char *a, const char *b);
// The counted forms, for bytes that are no NUL-terminated text (a token of a source, a header
// of a request) or texts whose length is known. True when the `a_length` bytes at `a` and the
// `b_length` bytes at `b` are as many and equal but for the case of ASCII letters (a NUL byte
// compares like any other).
bool ov_ascii_iequal_bytes(const char *a, size_t a_length, const char *b, size_t b_length);
// True when the `length` bytes at `bytes` spell `text` but for the case of ASCII letters; false
// when `text` is NULL or `bytes` is NULL while `length` is not 0. No byte past the end of `text`
// is read, and a NUL among `bytes` never matches.
bool ov_ascii_iequal_text(const char *bytes, size_t length, const char *text);
// True when `text` begins with `prefix` but for the case of ASCII letters; false when either is
// NULL. No byte past the end of `text` is read.
bool ov_ascii_istarts_with(const char *text, const char *prefix);
// -1, 0 or 1 by the upper-cased bytes; NULL sorts before any text, a text that
// ends first sorts first.
int ov_ascii_casecmp(const char *a, const char *b);
// New upper-cased copy (fatal on memory failure); NULL gives NULL.
char *ov_ascii_upper_dup(const char *text);
// FNV-1a over the upper-cased bytes, so that names equal under ov_ascii_iequal hash alike;
// `seed` mixes in whatever else a table keys on.
uint64_t ov_ascii_folded_hash(const char *bytes, size_t length, uint64_t seed = 0);

// ---------------------------------------------------------------------------
// Whole-file reader: the bytes of the regular file at `path` in a new NUL-terminated
// buffer (free()), the count in *length_out when given. A FIFO, a device, a directory
// or a pseudo-file whose content is not its size is refused (ov_platform_read_regular).
// On failure prints one "error: cannot ..." line to standard error and returns NULL.
[[nodiscard]] char *ov_read_file(const char *path, size_t *length_out);
