// Binary files: raw descriptors, no user-space buffering, regular files only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/binary/binary_internal.h"
#include "modules/task_identity/task_identity.h"

namespace zarno_binary {

namespace {

// Positions and sizes are returned as signed 64-bit INTEGERs, so this is the last one that can be
// reported.
constexpr int64_t kMaxPosition = INT64_MAX;

// One row ties a mode text to the flags for open and to what the file may do later. readable and
// writable restate the flags so that reads and writes can be refused before a system call is made.
struct open_mode {
    const char *text;
    int flags;
    bool readable;
    bool writable;
    bool truncate;
};

// "w" opens without O_TRUNC: a FIFO or device must be refused before anything is cut.
const open_mode kModes[] = {
    {"r", O_RDONLY, true, false, false},
    {"rw", O_RDWR, true, true, false},
    {"w", O_WRONLY | O_CREAT, false, true, true},
    {"x", O_WRONLY | O_CREAT | O_EXCL, false, true, false},
    {"x+", O_RDWR | O_CREAT | O_EXCL, true, true, false},
};

// A descriptor of -1 means that zb_close has already closed it. Otherwise the resource was dropped
// while open, and its descriptor is closed here with no way to report an error.
void zb_file_finalizer(void *payload, void *) {
    auto *state = static_cast<zb_file_state *>(payload);
    if (state->descriptor >= 0) {
        ::close(state->descriptor);
    }
    std::free(state);
}

// The size of a descriptor that must still be a regular file; false with errno set.
bool regular_size(int descriptor, int64_t *size) {
    // Asking the descriptor and not the path means that the answer is about the open file, even if
    // its name has since been moved or reused.
    struct stat info;
    if (::fstat(descriptor, &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < 0) {
        // fstat succeeded, so errno says nothing about this refusal and has to be set by hand.
        errno = EINVAL;
        return false;
    }
    *size = info.st_size;
    return true;
}

// Callers clear errno before the step that may fail. If it is still 0 afterwards, EINVAL is used,
// so a failure is not reported with error number 0.
int errno_or_einval() {
    return errno != 0 ? errno : EINVAL;
}

zb_file_state *file_argument(const zb_call &call) {
    return static_cast<zb_file_state *>(zb_payload(call, &call.arguments[0], kFileType));
}

}  // namespace

bool zb_open(const zb_call &call) {
    const char *path = nullptr;
    const char *mode_text = nullptr;
    uint64_t path_length = 0;
    uint64_t mode_length = 0;
    // The limit of 2 bytes fits the longest mode texts, "rw" and "x+"; longer ones are refused
    // before the table is searched.
    if (!zb_text(&call.arguments[0], kMaxPathBytes, &path, &path_length) ||
        !zb_text(&call.arguments[1], 2, &mode_text, &mode_length)) {
        return fail(call, "ZBY1000", "BINOPEN requires a nonempty UTF-8 path and supported mode.");
    }
    const open_mode *mode = nullptr;
    for (const open_mode &row : kModes) {
        // The lengths must match first, because comparing bytes alone would let "r" match the
        // start of "rw".
        if (std::strlen(row.text) == mode_length && std::memcmp(row.text, mode_text, mode_length) == 0) {
            mode = &row;
        }
    }
    if (mode == nullptr) {
        return fail(call, "ZBY1000", "BINOPEN mode must be r, w, rw, x or x+.");
    }
    auto *state = static_cast<zb_file_state *>(std::calloc(1, sizeof(zb_file_state)));
    if (state == nullptr) {
        return fail(call, "ZBY1900", "Cannot allocate binary file state.");
    }
    // The STRING holds no NUL (checked above), so its bytes end at its terminator.
    int descriptor;
    do {
        errno = 0;
        // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, so that it can be
        // refused below. O_NOFOLLOW refuses a symbolic link as the last part of the path. The
        // permission 0600, less the umask, applies just to a file created here.
        descriptor = ::open(path, mode->flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    int64_t size = 0;
    bool opened = descriptor >= 0;
    if (opened) {
        errno = 0;
        // The size is not kept; the call serves as the regular-file test. The && makes ftruncate
        // depend on it, so a refused file keeps its contents.
        opened = regular_size(descriptor, &size) && (!mode->truncate || ::ftruncate(descriptor, 0) == 0);
    }
    if (!opened) {
        // The number is saved first, because close and free may change errno.
        const int error = errno_or_einval();
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        std::free(state);
        return fail(call, "ZBY1001", "Cannot open a regular binary file with the requested mode.",
                    error);
    }
    state->descriptor = descriptor;
    state->readable = mode->readable;
    state->writable = mode->writable;
    // The file is tied to the task that opened it; zb_payload compares this id on later calls.
    state->execution_id = zarno_task_current_execution_id();
    // On failure the descriptor and the state still belong to this function, and both are released
    // here. On success the finalizer takes over.
    if (!zb_make_resource(call, kFileType, state, zb_file_finalizer)) {
        ::close(descriptor);
        std::free(state);
        return false;
    }
    return true;
}

bool zb_read(const zb_call &call) {
    zb_file_state *state = file_argument(call);
    if (state == nullptr) {
        return false;
    }
    const ov_value &count_value = call.arguments[1];
    // A file opened with "w" or "x" is refused here too. As a count of 0 is not allowed, an empty
    // Bytes array in a result means the end of the file.
    if (!state->readable || count_value.kind != OV_VALUE_INTEGER || count_value.as.integer < 1 ||
        static_cast<uint64_t>(count_value.as.integer) > kMaxOctets) {
        return fail(call, "ZBY1000", "BINREAD requires a readable file and count within 1..1048576.");
    }
    const auto count = static_cast<size_t>(count_value.as.integer);
    auto *buffer = static_cast<unsigned char *>(std::malloc(count));
    if (buffer == nullptr) {
        return fail(call, "ZBY1900", "Cannot allocate bounded binary read buffer.");
    }
    size_t received = 0;
    bool eof = false;
    // Short reads are repeated, so fewer octets than asked for come back only at the end of the
    // file. With 10 bytes left and a count of 16, the reads give 10 and then 0, and Eof is true.
    // With a count of 10 the loop ends full and Eof is false; the next call then returns no octets
    // and Eof true.
    while (received < count) {
        const ssize_t got = ::read(state->descriptor, buffer + received, count - received);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Octets received before the failure are dropped and the position is not moved back,
            // so the caller cannot simply repeat the read.
            const int error = errno;
            zb_free_wiped(buffer, count);
            return fail(call, "ZBY1003", "Binary read failed; the position may have advanced.", error);
        }
        if (got == 0) {
            eof = true;
            break;
        }
        received += static_cast<size_t>(got);
    }
    ov_value bytes = ov_value_array();
    bool built = bytes.kind == OV_VALUE_ARRAY;
    // The first failed append ends the loop, and the partial array is released below.
    for (size_t i = 0; built && i < received; ++i) {
        built = ov_array_append(&bytes, ov_value_integer(buffer[i]));
    }
    // The raw copy is wiped before the outcome is looked at, so both paths are covered.
    zb_free_wiped(buffer, count);
    if (!built) {
        ov_value_release(&bytes);
        return fail(call, "ZBY1900", "Cannot allocate binary read result; position has advanced.");
    }
    ov_value result = ov_value_map();
    if (result.kind != OV_VALUE_MAP || !ov_map_set(&result, ov_value_string("Bytes"), bytes) ||
        !ov_map_set(&result, ov_value_string("Eof"), ov_value_logical(eof ? 1 : 0))) {
        ov_value_release(&result);
        return fail(call, "ZBY1900", "Cannot allocate binary read result.");
    }
    *call.out = result;
    return true;
}

bool zb_write(const zb_call &call) {
    zb_file_state *state = file_argument(call);
    if (state == nullptr) {
        return false;
    }
    if (!state->writable) {
        return fail(call, "ZBY1000", "BINWRITE requires a writable binary file.");
    }
    unsigned char *bytes = nullptr;
    size_t length = 0;
    if (!zb_bytes(call, &call.arguments[1], &bytes, &length)) {
        return false;
    }
    errno = 0;
    const off_t position = ::lseek(state->descriptor, 0, SEEK_CUR);
    // The position is known not to be negative before the cast, and length is at most 1048576, so
    // the unsigned sum cannot wrap. At 5 bytes below the maximum, 5 octets pass and 6 are refused
    // with EOVERFLOW. The test comes before the first write, so a refusal leaves the file
    // unchanged.
    if (position < 0 || static_cast<uint64_t>(position) + length > static_cast<uint64_t>(kMaxPosition)) {
        const int error = position < 0 ? errno : EOVERFLOW;
        zb_free_wiped(bytes, length);
        return fail(call, "ZBY1005", "Binary write would exceed the signed 64-bit file position.",
                    error);
    }
    size_t written = 0;
    // write may accept less than it was given, so the rest is offered again from where it stopped.
    // An empty array skips the loop and answers 0.
    while (written < length) {
        const ssize_t put = ::write(state->descriptor, bytes + written, length - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 sets no errno, so EIO is reported. Treating it as a failure also keeps the
        // loop from spinning without progress.
        if (put <= 0) {
            const int error = put < 0 ? errno : EIO;
            zb_free_wiped(bytes, length);
            return fail(call, "ZBY1004", "Binary write failed; a prefix may already have been written.",
                        error);
        }
        written += static_cast<size_t>(put);
    }
    zb_free_wiped(bytes, length);
    *call.out = ov_value_integer(static_cast<int64_t>(length));
    return true;
}

bool zb_seek(const zb_call &call) {
    zb_file_state *state = file_argument(call);
    if (state == nullptr) {
        return false;
    }
    const ov_value &offset_value = call.arguments[1];
    // These defaults hold when no third argument is given; zb_text replaces both when there is
    // one.
    const char *origin = "start";
    uint64_t origin_length = 5;
    // The limit of 7 bytes is the length of "current", the longest origin.
    if (offset_value.kind != OV_VALUE_INTEGER ||
        (call.count == 3 && !zb_text(&call.arguments[2], 7, &origin, &origin_length))) {
        return fail(call, "ZBY1000",
                    "BINSEEK requires an INTEGER offset and start, current or end origin.");
    }
    const auto is = [&](const char *word) {
        return std::strlen(word) == origin_length && std::memcmp(word, origin, origin_length) == 0;
    };
    const bool from_start = is("start");
    const bool from_current = is("current");
    const bool from_end = is("end");
    if (!from_start && !from_current && !from_end) {
        return fail(call, "ZBY1000", "BINSEEK origin must be start, current or end.");
    }
    // Each origin is turned into an absolute base, 0 for the start, so the target can be checked
    // before the position moves.
    int64_t base = 0;
    errno = 0;
    bool have_base = true;
    if (from_current) {
        const off_t position = ::lseek(state->descriptor, 0, SEEK_CUR);
        have_base = position >= 0;
        base = position;
    } else if (from_end) {
        have_base = regular_size(state->descriptor, &base);
    }
    const int64_t offset = offset_value.as.integer;
    // The checks avoid the addition that could overflow. INT64_MIN is refused by itself because it
    // has no positive counterpart in 64 bits, so negating it would overflow. With a base of 100,
    // an offset of -100 gives position 0 and -101 is refused.
    const bool in_range = have_base && base >= 0 &&
                          (offset >= 0 ? offset <= kMaxPosition - base
                                       : offset != INT64_MIN && -offset <= base);
    if (!in_range) {
        // Without a base, the number is that of the failed lookup; with one, the target itself was
        // out of range and EINVAL is reported.
        return fail(call, "ZBY1005", "BINSEEK target is outside the signed 64-bit nonnegative range.",
                    have_base ? EINVAL : errno_or_einval());
    }
    // The sum fits after the check above. A target past the end of the file is accepted, and the
    // file does not grow until something is written there.
    const off_t target = ::lseek(state->descriptor, base + offset, SEEK_SET);
    if (target < 0) {
        return fail(call, "ZBY1005", "Cannot seek binary file.", errno);
    }
    *call.out = ov_value_integer(target);
    return true;
}

bool zb_tell(const zb_call &call) {
    zb_file_state *state = file_argument(call);
    if (state == nullptr) {
        return false;
    }
    // Moving by 0 from the current position reports it without changing it.
    const off_t position = ::lseek(state->descriptor, 0, SEEK_CUR);
    if (position < 0) {
        return fail(call, "ZBY1005", "Cannot obtain signed 64-bit binary file position or size.",
                    errno);
    }
    *call.out = ov_value_integer(position);
    return true;
}

bool zb_size(const zb_call &call) {
    zb_file_state *state = file_argument(call);
    if (state == nullptr) {
        return false;
    }
    int64_t size = 0;
    errno = 0;
    // The size is asked of the system on each call, so it reflects writes made through other
    // descriptors as well. The position stays where it is.
    if (!regular_size(state->descriptor, &size)) {
        return fail(call, "ZBY1005", "Cannot obtain signed 64-bit binary file position or size.",
                    errno_or_einval());
    }
    *call.out = ov_value_integer(size);
    return true;
}

bool zb_flush(const zb_call &call) {
    zb_file_state *state = file_argument(call);
    if (state == nullptr) {
        return false;
    }
    if (call.count == 2 && call.arguments[1].kind != OV_VALUE_LOGICAL) {
        return fail(call, "ZBY1000", "Durable option must be LOGICAL.");
    }
    // Only a true option reaches fsync. Otherwise there is nothing to push out, since zb_write
    // holds no data back, and the call answers true even for a file opened for reading.
    if (call.count == 2 && zb_truth(&call.arguments[1])) {
        if (!state->writable) {
            return fail(call, "ZBY1000", "Durable BINFLUSH requires a writable file.");
        }
        if (zb_fsync(state->descriptor) != 0) {
            return fail(call, "ZBY1006", "Binary file durability could not be confirmed.", errno);
        }
    }
    *call.out = ov_value_logical(1);
    return true;
}

bool zb_file_close(const zb_call &call) {
    return zb_close(call, &call.arguments[0], kFileType);
}

}  // namespace zarno_binary
