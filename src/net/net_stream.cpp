// Reading, writing, the handshake and closing of a stream as net_stream.h describes them.
#include "net/net_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "runtime/platform/platform.h"

namespace {

// What the next wait is for: the direction a plain socket or the TLS session asked for.
struct want {
    bool read;
    bool write;
};

// A deadline equal to the present time counts as passed, as it does in time_left.
bool expired(const ov_net_wait &wait) {
    return wait.deadline_ns != OV_NET_NO_DEADLINE &&
           ov_platform_monotonic_time_ns() >= wait.deadline_ns;
}

// Milliseconds the next wait may take: the time to the deadline, rounded up, cut by each_ms.
uint32_t time_left(const ov_net_wait &wait) {
    uint64_t left = UINT32_MAX;
    if (wait.deadline_ns != OV_NET_NO_DEADLINE) {
        const uint64_t now = ov_platform_monotonic_time_ns();
        if (now >= wait.deadline_ns) {
            return 0;
        }
        // Rounding up keeps a wait from ending early: 1500000 ns left becomes 2 ms, and 1 ns
        // becomes 1 ms instead of 0, which wait_for would take as timed out.
        left = (wait.deadline_ns - now + 999999u) / 1000000u;
        if (left > UINT32_MAX) {
            left = UINT32_MAX;
        }
    }
    if (wait.each_ms != 0 && wait.each_ms < left) {
        left = wait.each_ms;
    }
    return static_cast<uint32_t>(left);
}

// The wait before the next attempt: OV_NET_IO_DONE when the socket is ready.
ov_net_io wait_for(const ov_net_stream *stream, want direction, const ov_net_wait &wait,
                   int *detail) {
    const uint32_t left = time_left(wait);
    // With no time left the socket is not looked at, so this is a timeout even if it is ready.
    if (left == 0) {
        return OV_NET_IO_TIMED_OUT;
    }
    int error = 0;
    const int ready = ov_socket_wait(stream->socket, direction.read, direction.write, left, &error);
    if (ready == 0) {
        return OV_NET_IO_TIMED_OUT;
    }
    if (ready < 0) {
        *detail = error;
        return OV_NET_IO_WAIT_FAILED;
    }
    return OV_NET_IO_DONE;
}

// What comes before an attempt: the wait it needs, then, for a strict rule, the deadline.
// OV_NET_IO_DONE: try now.
ov_net_io before_attempt(const ov_net_stream *stream, want direction, const ov_net_wait &wait,
                         bool wait_now, int *detail) {
    if (wait_now) {
        const ov_net_io ready = wait_for(stream, direction, wait, detail);
        if (ready != OV_NET_IO_DONE) {
            return ready;
        }
    }
    // The deadline may have passed during the wait itself. A strict rule then gives up although
    // the socket is ready; otherwise the attempt is still made.
    return wait.strict && expired(wait) ? OV_NET_IO_EXPIRED : OV_NET_IO_DONE;
}

bool retry_later(int error) {
    return ov_socket_error_interrupted(error) || ov_socket_error_would_block(error);
}

// SSL_read and SSL_write take an int. A larger size is cut to INT_MAX: the write loop sends the
// rest in later rounds, and a read just returns fewer bytes.
int clamp_int(size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// How a TLS read or write that did not move bytes ended. OV_NET_IO_DONE means: wait as
// *direction says and try again.
ov_net_io tls_outcome(SSL *session, int result, bool reading, want *direction, int *detail) {
    // SSL_get_error also looks at the thread's error queue, so callers clear the queue before the
    // TLS call and make no other OpenSSL call in between.
    const int reason = SSL_get_error(session, result);
    switch (reason) {
        // The direction wanted need not match the call: a read may have to send handshake data
        // first, and a write may have to receive some. Waiting for the call's own direction could
        // then stall until the timeout.
        case SSL_ERROR_WANT_READ:
            *direction = {true, false};
            return OV_NET_IO_DONE;
        case SSL_ERROR_WANT_WRITE:
            *direction = {false, true};
            return OV_NET_IO_DONE;
        // The peer sent close_notify. For a read that is the proper end of the data; for a write
        // it falls through to OV_NET_IO_TLS_FAILED.
        case SSL_ERROR_ZERO_RETURN:
            if (reading) {
                return OV_NET_IO_END;
            }
            break;
        case SSL_ERROR_SYSCALL:
            // An empty queue means the failure came from the socket, so errno tells the cause. A
            // read result of 0 here is a connection that ended without close_notify, where the
            // data may have been cut short.
            if (ERR_peek_last_error() == 0) {
                if (reading && result == 0) {
                    return OV_NET_IO_UNCLEAN_END;
                }
                const int error = errno;
                if (retry_later(error)) {
                    *direction = {reading, !reading};
                    return OV_NET_IO_DONE;
                }
                *detail = error;
                return OV_NET_IO_SOCKET_FAILED;
            }
            break;
        case SSL_ERROR_SSL: {
            const unsigned long last = ERR_peek_last_error();
            // The same end without close_notify, in the form in which other OpenSSL releases
            // report it: as an error of the SSL library with its own reason.
            if (reading && ERR_GET_LIB(last) == ERR_LIB_SSL &&
                ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                return OV_NET_IO_UNCLEAN_END;
            }
            break;
        }
        default:
            break;
    }
    *detail = reason;
    // *detail holds the SSL_get_error code here, whereas for OV_NET_IO_SOCKET_FAILED it holds an
    // errno.
    return OV_NET_IO_TLS_FAILED;
}

}  // namespace

ov_net_io ov_net_stream_read(ov_net_stream *stream, void *into, size_t size, ov_net_wait wait,
                             size_t *got, int *detail) {
    *got = 0;
    *detail = 0;
    want direction{true, false};
    // Bytes already decrypted inside the session do not make the socket readable, so waiting first
    // could time out with data at hand.
    bool wait_now = wait.first && !(stream->tls != nullptr && SSL_pending(stream->tls) > 0);
    for (;;) {
        const ov_net_io ready = before_attempt(stream, direction, wait, wait_now, detail);
        if (ready != OV_NET_IO_DONE) {
            return ready;
        }
        if (stream->tls != nullptr) {
            ERR_clear_error();
            errno = 0;
            // SSL_read has no counterpart to MSG_DONTWAIT, so on a TLS stream the deadline holds
            // only if the socket itself is non-blocking.
            const int count = SSL_read(stream->tls, into, clamp_int(size));
            if (count > 0) {
                *got = static_cast<size_t>(count);
                return OV_NET_IO_DONE;
            }
            const ov_net_io end = tls_outcome(stream->tls, count, true, &direction, detail);
            if (end != OV_NET_IO_DONE) {
                return end;
            }
            wait_now = true;
            continue;
        }
        const ssize_t count = ::recv(stream->socket, into, size, MSG_DONTWAIT);
        if (count > 0) {
            *got = static_cast<size_t>(count);
            return OV_NET_IO_DONE;
        }
        // The peer closed its sending side. recv also returns 0 for a size of 0, so the caller
        // must offer room for at least one byte.
        if (count == 0) {
            return OV_NET_IO_END;
        }
        const int error = errno;
        if (!retry_later(error)) {
            *detail = error;
            return OV_NET_IO_SOCKET_FAILED;
        }
        // An interrupted call is tried again at once; one that would block first waits for the
        // socket.
        wait_now = !ov_socket_error_interrupted(error);
    }
}

// Returns OV_NET_IO_DONE only when every byte was taken, at once for a length of 0. On another
// result some bytes may already have gone out and no count is given, so the caller cannot resume
// the message.
ov_net_io ov_net_stream_write(ov_net_stream *stream, const void *bytes, size_t length,
                              ov_net_wait wait, int *detail) {
    *detail = 0;
    const char *next = static_cast<const char *>(bytes);
    want direction{false, true};
    bool wait_now = wait.first;
    while (length > 0) {
        const ov_net_io ready = before_attempt(stream, direction, wait, wait_now, detail);
        if (ready != OV_NET_IO_DONE) {
            return ready;
        }
        // wait.first holds for the first attempt only. After a partial write the next one is tried
        // straight away, and a wait comes only once the socket or session asks for it.
        wait_now = false;
        if (stream->tls != nullptr) {
            ERR_clear_error();
            errno = 0;
            // OpenSSL expects a write that asked to wait to be repeated with the same bytes and
            // length. next and length change only after progress, so the retry meets that.
            const int count = SSL_write(stream->tls, next, clamp_int(length));
            if (count > 0) {
                next += count;
                length -= static_cast<size_t>(count);
                continue;
            }
            const ov_net_io end = tls_outcome(stream->tls, count, false, &direction, detail);
            if (end != OV_NET_IO_DONE) {
                return end;
            }
            wait_now = true;
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t count = ::send(stream->socket, next, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            next += count;
            length -= static_cast<size_t>(count);
            continue;
        }
        // A send of nothing with bytes to go has no error to tell: wait for room as for EAGAIN.
        const int error = count < 0 ? errno : EAGAIN;
        if (!retry_later(error)) {
            *detail = error;
            return OV_NET_IO_SOCKET_FAILED;
        }
        direction = {false, true};
        wait_now = !ov_socket_error_interrupted(error);
    }
    return OV_NET_IO_DONE;
}

ov_net_io ov_net_stream_handshake(ov_net_stream *stream, bool client, ov_net_wait wait,
                                  int *detail) {
    *detail = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = client ? SSL_connect(stream->tls) : SSL_accept(stream->tls);
        if (result == 1) {
            return OV_NET_IO_DONE;
        }
        const int reason = SSL_get_error(stream->tls, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            *detail = reason;
            return OV_NET_IO_TLS_FAILED;
        }
        const ov_net_io ready = wait_for(
            stream, {reason == SSL_ERROR_WANT_READ, reason == SSL_ERROR_WANT_WRITE}, wait, detail);
        if (ready != OV_NET_IO_DONE) {
            return ready;
        }
    }
}

int ov_net_stream_wait_readable(const ov_net_stream *stream, int wake, uint32_t timeout_ms,
                                bool *woken, int *error) {
    *woken = false;
    *error = 0;
    // Buffered bytes answer at once, without a poll, so *woken stays false even if the wake
    // descriptor is readable; a later call reports it.
    if (stream->tls != nullptr && SSL_pending(stream->tls) > 0) {
        return 1;
    }
    pollfd waits[2] = {{stream->socket, POLLIN, 0}, {wake, POLLIN, 0}};
    // poll takes an int and treats a negative one as no limit, so a larger timeout is cut to
    // INT_MAX rather than left to wrap.
    const int ready = ::poll(waits, wake >= 0 ? 2 : 1,
                             timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms));
    if (ready < 0) {
        *error = errno;
        // An interruption looks like a timeout to the caller, who is expected to call again.
        return ov_socket_error_interrupted(*error) ? 0 : -1;
    }
    *woken = wake >= 0 && (waits[1].revents & POLLIN) != 0;
    // POLLHUP and POLLERR count as readable too, so that the caller's next read meets the end or
    // the error.
    return waits[0].revents != 0 ? 1 : 0;
}

void ov_net_stream_end_tls(ov_net_stream *stream, bool notify) {
    if (stream->tls == nullptr) {
        return;
    }
    if (notify) {
        // SSL_shutdown is called once: it sends our close_notify and does not wait for the peer's.
        // Its result is dropped because the session is freed either way.
        ERR_clear_error();
        (void)SSL_shutdown(stream->tls);
    }
    SSL_free(stream->tls);
    stream->tls = nullptr;
    // The error queue belongs to the thread, not to the session, so anything left here could be
    // taken for a failure of another stream.
    ERR_clear_error();
}

void ov_net_stream_close(ov_net_stream *stream, bool notify) {
    // TLS ends first because close_notify still needs an open socket.
    ov_net_stream_end_tls(stream, notify);
    if (ov_socket_valid(stream->socket)) {
        ov_socket_shutdown(stream->socket);
        ov_socket_close(stream->socket);
    }
    stream->socket = -1;
}

// Closing a TCP socket with unread input can send a reset, which may make the peer lose the last
// bytes we sent. So our sending side is shut, the peer's input is read and thrown away, and then
// the socket is closed.
void ov_net_stream_close_lingering(ov_net_stream *stream, bool notify, uint64_t until_ns) {
    ov_net_stream_end_tls(stream, notify);
    if (!ov_socket_valid(stream->socket)) {
        return;
    }
    (void)::shutdown(stream->socket, SHUT_WR);
    char scratch[4096];
    // until_ns limits the waits for more input, with no separate limit for each.
    const ov_net_wait wait{until_ns, 0, false, false};
    size_t got = 0;
    int detail = 0;
    // The session is gone by now, so this reads the raw socket; leftover TLS records are dropped
    // undecrypted. The end of the stream, a timeout or an error ends the loop, and all three lead
    // to the close.
    while (ov_net_stream_read(stream, scratch, sizeof scratch, wait, &got, &detail) ==
           OV_NET_IO_DONE) {
    }
    ov_socket_close(stream->socket);
    stream->socket = -1;
}
