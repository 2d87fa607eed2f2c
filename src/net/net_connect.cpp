// Outgoing TCP connections: every address of the host in the resolver's order, each connect
// started non-blocking so that a deadline bounds it, then the socket set up as the caller asked.
#include "net/net_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "runtime/platform/platform.h"

namespace {

// Rounds down to whole milliseconds, so 1999999 ns gives 1. Deadlines are compared with this value
// and must come from the same clock.
uint64_t now_ms() {
    return ov_platform_monotonic_time_ns() / 1000000u;
}

// The difference steers the loop over the addresses: failed lets it go on to the next one,
// out_of_time ends it.
enum class attempt { connected, failed, out_of_time };

// The time the current address may still wait: its own time-out, cut by the deadline.
uint32_t wait_budget(const ov_net_connect_options *options, bool *deadline_bound) {
    uint64_t budget = options->attempt_timeout_ms != 0 ? options->attempt_timeout_ms : UINT32_MAX;
    *deadline_bound = false;
    if (options->deadline_ms != 0) {
        const uint64_t now = now_ms();
        // Compared before subtracting, because the unsigned difference would wrap to a huge wait
        // once the deadline has passed.
        const uint64_t left = options->deadline_ms > now ? options->deadline_ms - now : 0;
        // A tie goes to the deadline. With a time-out of 500 and 500 left, running out ends the
        // whole attempt; with 800 left, the budget stays 500 and only this address fails.
        if (left <= budget) {
            budget = left;
            *deadline_bound = true;
        }
    }
    // The cast loses nothing: the budget starts within 32 bits and can only shrink.
    return static_cast<uint32_t>(budget);
}

// Connects the given socket but never closes it; on failure that is left to the caller. On success
// the error is not touched, so it may still hold the number from an earlier address.
attempt connect_one(const addrinfo *address, const ov_net_connect_options *options,
                    ov_socket s, int *error) {
    if (!ov_socket_set_nonblocking(s, true)) {
        *error = ov_socket_last_error();
        return attempt::failed;
    }
    if (::connect(s, address->ai_addr, address->ai_addrlen) != 0) {
        const int started = ov_socket_last_error();
        if (!ov_socket_error_in_progress(started) && !ov_socket_error_would_block(started)) {
            *error = started;
            return attempt::failed;
        }
        bool deadline_bound = false;
        const uint32_t budget = wait_budget(options, &deadline_bound);
        int wait_error = 0;
        // A budget of 0 is treated as a wait that has already run out, without calling the wait at
        // all.
        const int ready = budget == 0 ? 0 : ov_socket_wait(s, false, true, budget, &wait_error);
        if (ready == 0) {
            if (deadline_bound) {
                *error = started;
                return attempt::out_of_time;
            }
            // A time-out reports no error number of its own.
            *error = ETIMEDOUT;
            return attempt::failed;
        }
        if (ready < 0) {
            *error = wait_error != 0 ? wait_error : ECONNREFUSED;
            return attempt::failed;
        }
        int pending = 0;
        // Being ready only means that the connect has finished, which a refused one does too. The
        // socket's pending error tells the two apart.
        if (!ov_socket_get_error(s, &pending) || pending != 0) {
            *error = pending != 0 ? pending : ov_socket_last_error();
            return attempt::failed;
        }
    }
    (void)ov_socket_set_keepalive(s, 1);
    // Blocking mode comes back only now, after the bounded wait. If the mode or the time-outs
    // cannot be set, the address counts as failed even though it connected.
    if (options->blocking && (!ov_socket_set_nonblocking(s, false) ||
                              !ov_socket_set_timeouts(s, options->io_timeout_ms))) {
        *error = ov_socket_last_error();
        return attempt::failed;
    }
    return attempt::connected;
}

}  // namespace

int ov_net_resolve(const char *host, uint16_t port, ov_net_resolver_fn resolve,
                   ov_net_resolver_free_fn release, ov_net_addresses *out) {
    // Cleared before resolving, so freeing the addresses after a failed lookup finds either null
    // or a list the resolver stored.
    out->list = nullptr;
    // A release function given without a resolver is ignored, so a list from getaddrinfo goes back
    // to freeaddrinfo.
    out->release = resolve != nullptr ? release : nullptr;
    // Large enough for the longest port, "65535", and its terminator.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return resolve != nullptr ? resolve(host, service, &hints, &out->list)
                              : ::getaddrinfo(host, service, &hints, &out->list);
}

void ov_net_addresses_free(ov_net_addresses *addresses) {
    if (addresses->list != nullptr) {
        (addresses->release != nullptr ? addresses->release : ::freeaddrinfo)(addresses->list);
        // Makes a second call harmless.
        addresses->list = nullptr;
    }
}

ov_net_connect_status ov_net_connect_addresses(const ov_net_addresses *addresses,
                                               const ov_net_connect_options *options,
                                               ov_net_connect_result *result) {
    result->socket = -1;
    result->error = 0;
    for (const addrinfo *address = addresses->list; address != nullptr;
         address = address->ai_next) {
        // Checked before a socket is opened, so a deadline already past on entry returns with
        // error 0 and no call to on_socket.
        if (options->deadline_ms != 0 && now_ms() >= options->deadline_ms) {
            return result->status = OV_NET_TIMED_OUT;
        }
        const ov_socket s = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                                     address->ai_protocol);
        // Opening may fail for one address family only, so the next address is still tried,
        // without asking stop.
        if (s < 0) {
            result->error = ov_socket_last_error();
            continue;
        }
        // Called before the connect starts, so the other thread knows the socket during the wait.
        if (options->on_socket != nullptr) {
            options->on_socket(options->context, s);
        }
        const attempt end = connect_one(address, options, s, &result->error);
        if (end == attempt::connected) {
            result->socket = s;
            return result->status = OV_NET_CONNECTED;
        }
        if (options->on_socket != nullptr) {
            // Must come before the close: afterwards the system may give the same number to
            // another descriptor, and the other thread would shut down the wrong one.
            options->on_socket(options->context, -1);
        }
        ov_socket_close(s);
        if (end == attempt::out_of_time) {
            return result->status = OV_NET_TIMED_OUT;
        }
        if (options->stop != nullptr && options->stop(options->context)) {
            break;
        }
    }
    // Reached when the list runs out, when stop ends the loop, and for an empty list, where error
    // is still 0.
    return result->status = OV_NET_CONNECT_FAILED;
}

ov_net_connect_status ov_net_connect(const char *host, uint16_t port,
                                     const ov_net_connect_options *options,
                                     ov_net_connect_result *result) {
    ov_net_addresses addresses{};
    const int resolved = ov_net_resolve(host, port, options->resolve, options->release, &addresses);
    if (resolved != 0) {
        ov_net_addresses_free(&addresses);
        result->socket = -1;
        result->error = resolved;
        return result->status = OV_NET_RESOLVE_FAILED;
    }
    const ov_net_connect_status status = ov_net_connect_addresses(&addresses, options, result);
    // The result holds only the socket, status and error number and nothing from the list, so the
    // list can go before returning.
    ov_net_addresses_free(&addresses);
    return status;
}
