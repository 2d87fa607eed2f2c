// Socket helpers over POSIX sockets, secure random bytes and resolver error
// texts.
#include "runtime/platform/socket.h"
#include "runtime/platform/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// ---------------------------------------------------------------------------
// One-time set-up state, written once under the once-guard and read-only after.

std::once_flag socket_runtime_once;
// Zero means the set-up succeeded; otherwise it holds the errno of the step that failed. It is
// kept so that each later caller gets the same answer without a new attempt.
int socket_runtime_status = 0;
char socket_runtime_message[256];

// Runs inside std::call_once, which also makes these plain globals visible to other threads that
// pass through the same guard, so they need no lock of their own.
void initialize_socket_runtime_once() {
    socket_runtime_status = 0;
    socket_runtime_message[0] = '\0';
    // Doubles as the failure flag and as the format string; each text put here must contain
    // exactly one %s, which receives the error text below.
    const char *failure = nullptr;
    struct sigaction current {};
    // With no new action given, sigaction only reports the current one, so a disposition chosen by
    // the host is seen before anything is changed.
    if (sigaction(SIGPIPE, nullptr, &current) != 0) {
        failure = "cannot inspect SIGPIPE disposition: %s";
    } else if (current.sa_handler == SIG_DFL && (current.sa_flags & SA_SIGINFO) == 0) {
        // Only the default (terminate) is replaced: an ignored signal or a
        // handler the host installed is the host's choice.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
            failure = "cannot ignore SIGPIPE: %s";
        }
    }
    if (failure != nullptr) {
        // errno still belongs to the sigaction call that failed, as nothing runs in between. The
        // EIO fallback keeps the status non-zero, because zero would read as success.
        socket_runtime_status = errno != 0 ? errno : EIO;
        std::snprintf(socket_runtime_message, sizeof socket_runtime_message, failure,
                      std::strerror(socket_runtime_status));
    }
}

bool set_int_option(ov_socket socket, int name, int value) {
    return setsockopt(socket, SOL_SOCKET, name, &value, sizeof value) == 0;
}

// Resolver errors by name: glibc's EAI_* numbers are negative and differ from
// other systems', so each text is tied to its constant, never to a position.
// EAI_BADHINTS and EAI_PROTOCOL do not exist in glibc; their rows stay so that
// a port to a system that has them only needs the constants. (EAI_ADDRFAMILY
// and EAI_NODATA are GNU extensions; g++ always defines _GNU_SOURCE.)
struct address_error {
    int code;
    // False marks a row without a constant on this system. Its code of 0 is only a filler and
    // equals the success code, so the lookup must test this flag as well as the number.
    bool present;
    const char *text;
};

constexpr address_error address_errors[] = {
    {0, true, "address resolution succeeded"},
    {EAI_ADDRFAMILY, true, "host has no address in the requested family"},
    {EAI_AGAIN, true, "temporary failure in name resolution"},
    {EAI_BADFLAGS, true, "invalid address-resolution flags"},
    {EAI_FAIL, true, "non-recoverable name-resolution failure"},
    {EAI_FAMILY, true, "address family is not supported"},
    {EAI_MEMORY, true, "out of memory during address resolution"},
    {EAI_NODATA, true, "no address is associated with the name"},
    {EAI_NONAME, true, "name or service is not known"},
    {EAI_SERVICE, true, "service is not supported for the socket type"},
    {EAI_SOCKTYPE, true, "socket type is not supported"},
    {EAI_SYSTEM, true, "system error during address resolution"},
    {0, false, "invalid address-resolution hints"},    // EAI_BADHINTS
    {0, false, "resolved protocol is not supported"},  // EAI_PROTOCOL
    {EAI_OVERFLOW, true, "address-resolution result is too large"},
};

}  // namespace

// Safe to call repeatedly and from several threads: the first call does the work and the others
// wait for its result. A failure is permanent for the process. `message` is written only on
// failure and is cut to `size`.
bool ov_socket_runtime_initialize(char *message, size_t size) {
    std::call_once(socket_runtime_once, initialize_socket_runtime_once);
    if (socket_runtime_status == 0) {
        return true;
    }
    if (message != nullptr && size > 0) {
        std::snprintf(message, size, "%s",
                      socket_runtime_message[0] != '\0' ? socket_runtime_message
                                                        : "Linux socket initialization failed");
    }
    return false;
}

// Set-up holds no resource to release. SIGPIPE keeps its disposition, and a later initialize call
// does not run the set-up again.
void ov_socket_runtime_shutdown(void) {}

bool ov_socket_valid(ov_socket socket) {
    return socket >= 0;
}

// A negative descriptor is ignored, so a clean-up path may pass a socket that was never opened.
void ov_socket_close(ov_socket socket) {
    if (socket >= 0) {
        close(socket);
    }
}

// Ends both directions of the connection but keeps the descriptor, which still has to go through
// ov_socket_close.
void ov_socket_shutdown(ov_socket socket) {
    if (socket >= 0) {
        shutdown(socket, SHUT_RDWR);
    }
}

// Must be read straight after the failed call, since any later library call may overwrite errno.
int ov_socket_last_error(void) {
    return errno;
}

// Without a usable buffer the result is strerror's own storage, which a later strerror call may
// change; with one, the text is copied and cut to fit.
const char *ov_socket_error_text(int error, char *buffer, size_t size) {
    const char *text = std::strerror(error);
    if (buffer == nullptr || size == 0) {
        return text;
    }
    std::snprintf(buffer, size, "%s", text);
    return buffer;
}

bool ov_socket_error_interrupted(int error) {
    return error == EINTR;
}

bool ov_socket_error_would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A non-blocking connect gives EINPROGRESS when it starts and EALREADY when it is tried again
// before it has finished.
bool ov_socket_error_in_progress(int error) {
    return error == EINPROGRESS || error == EALREADY;
}

bool ov_socket_set_nonblocking(ov_socket socket, bool on) {
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop the others.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}

bool ov_socket_set_reuse_address(ov_socket socket, int on) {
    return set_int_option(socket, SO_REUSEADDR, on);
}

bool ov_socket_set_keepalive(ov_socket socket, int on) {
    return set_int_option(socket, SO_KEEPALIVE, on);
}

bool ov_socket_set_timeouts(ov_socket socket, uint32_t ms) {
    // A zero timeval means no time-out at all to the kernel, so 0 becomes the shortest wait, 1 ms.
    if (ms == 0) {
        ms = 1;
    }
    struct timeval timeout {};
    timeout.tv_sec = static_cast<time_t>(ms / 1000u);
    // The remainder goes in as microseconds: 2500 ms gives 2 s and 500000 us.
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

// Reading SO_ERROR also clears it, so a pending error is delivered once. True means only that the
// query worked; *error_out may then be 0 for no error.
bool ov_socket_get_error(ov_socket socket, int *error_out) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        if (error_out != nullptr) {
            *error_out = errno;
        }
        return false;
    }
    if (error_out != nullptr) {
        *error_out = pending;
    }
    return true;
}

// Returns 1 when ready, 0 at the time-out and -1 on an error, which is left both in errno and in
// *error_out.
int ov_socket_wait(ov_socket socket, bool want_read, bool want_write, uint32_t timeout_ms,
                   int *error_out) {
    if (error_out != nullptr) {
        *error_out = 0;
    }
    if (socket < 0 || (!want_read && !want_write)) {
        errno = EINVAL;
        if (error_out != nullptr) {
            *error_out = EINVAL;
        }
        return -1;
    }
    const uint32_t max_timeout = 2147483647u;
    // poll takes a signed int and treats a negative value as no limit, so larger requests are
    // capped: 4294967295 becomes 2147483647 ms.
    const uint64_t limit = timeout_ms > max_timeout ? max_timeout : timeout_ms;
    int timeout = static_cast<int>(limit);
    const uint64_t start = ov_platform_monotonic_time_ns();
    struct pollfd entry {};
    entry.fd = socket;
    entry.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    int ready = 0;
    for (;;) {
        entry.revents = 0;
        ready = poll(&entry, 1, timeout);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
        // A signal must not restart the full time-out: a stream of signals
        // would otherwise keep the caller waiting forever.
        uint64_t elapsed_ms = (ov_platform_monotonic_time_ns() - start) / 1000000u;
        // Counted from the first start, not from the last signal: with a limit of 1000,
        // interruptions at 300 and 650 ms leave 700 and then 350. Once the limit has passed, 0
        // gives one last poll that does not wait.
        timeout = elapsed_ms >= limit ? 0 : static_cast<int>(limit - elapsed_ms);
    }
    if (ready < 0) {
        if (error_out != nullptr) {
            *error_out = errno;
        }
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    // poll reports these three conditions even though `events` never asks for them.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
        return 1;
    }
    int error = 0;
    // When the socket has no stored error or cannot be queried, a substitute is chosen so that -1
    // never comes with error 0.
    if (!ov_socket_get_error(socket, &error) || error == 0) {
        error = (entry.revents & POLLNVAL) != 0 ? EBADF : ECONNRESET;
    }
    errno = error;
    if (error_out != nullptr) {
        *error_out = error;
    }
    return -1;
}

int64_t ov_socket_send(ov_socket socket, const void *bytes, size_t length) {
    // Keeps the count within what the signed result can express. Fewer bytes than asked may be
    // sent, so the caller has to continue from the returned count.
    if (length > static_cast<size_t>(INT64_MAX)) {
        length = static_cast<size_t>(INT64_MAX);
    }
    // MSG_NOSIGNAL: a closed peer gives EPIPE even when the host set SIGPIPE
    // back to its default.
    return send(socket, bytes, length, MSG_NOSIGNAL);
}

int64_t ov_socket_receive(ov_socket socket, void *buffer, size_t size) {
    if (size > static_cast<size_t>(INT64_MAX)) {
        size = static_cast<size_t>(INT64_MAX);
    }
    // For a stream socket, 0 for a non-empty buffer means the peer has finished sending; -1 leaves
    // the reason in errno.
    return recv(socket, buffer, size, 0);
}

bool ov_socket_random_bytes(void *buffer, size_t length) {
    // Tested before the pointer, so a null buffer of length 0 succeeds.
    if (length == 0) {
        return true;
    }
    if (buffer == nullptr) {
        return false;
    }
    auto *cursor = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        // getrandom may return fewer bytes than asked (large requests, signals).
        ssize_t got = getrandom(cursor, length, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Continues after the part already filled: if 256 of 1000 bytes came, the next request
        // asks for 744. On a false result the buffer may be partly filled.
        cursor += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

const char *ov_socket_address_error_text(int code, char *buffer, size_t size) {
    const char *text = nullptr;
    for (const address_error &row : address_errors) {
        if (row.present && row.code == code) {
            text = row.text;
            break;
        }
    }
    bool has_buffer = buffer != nullptr && size > 0;
    // An unknown code can show its number only through the caller's buffer; without one, a fixed
    // text is returned.
    if (text == nullptr) {
        if (!has_buffer) {
            return "address resolution error";
        }
        std::snprintf(buffer, size, "address resolution error %d", code);
        return buffer;
    }
    if (!has_buffer) {
        return text;
    }
    std::snprintf(buffer, size, "%s", text);
    return buffer;
}
