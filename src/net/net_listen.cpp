// Listening sockets: bound, listening and non-blocking before anyone sees them, so that no
// accept loop can block on a listener another thread emptied first.
#include "net/net_listen.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>

namespace {

// One address: socket, options, bind and listen; the socket, or -1 with *status and *error.
ov_socket listen_on(int family, int type, int protocol, const sockaddr *address,
                    socklen_t length, const ov_net_listen_options *options,
                    ov_net_listen_status *status, int *error) {
    // SOCK_CLOEXEC is set as the socket is made, so a fork and exec in another thread cannot
    // inherit the descriptor in between.
    const ov_socket s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        *error = errno;
        *status = OV_NET_LISTEN_SOCKET_FAILED;
        return -1;
    }
    const int off = 0;
    // The order matters: address reuse and IPV6_V6ONLY have to be set before bind to act on it.
    // The chain stops at the first step that fails, so errno belongs to that step.
    const bool ok = (!options->reuse_address || ov_socket_set_reuse_address(s, 1)) &&
                    (family != AF_INET6 ||
                     ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
                    ::bind(s, address, length) == 0 && ::listen(s, options->backlog) == 0 &&
                    ov_socket_set_nonblocking(s, true);
    // errno is saved before the close, which could overwrite it.
    if (!ok) {
        *error = errno;
        *status = OV_NET_LISTEN_BIND_FAILED;
        ov_socket_close(s);
        return -1;
    }
    return s;
}

// Asks the system for the bound address, as a requested port of 0 is replaced by a real one at
// bind. An address that is neither IPv4 nor IPv6 gives port 0 with *ok still true.
uint16_t bound_port(ov_socket s, bool *ok) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    *ok = ::getsockname(s, reinterpret_cast<sockaddr *>(&bound), &length) == 0;
    if (!*ok) {
        return 0;
    }
    if (bound.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
    }
    if (bound.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port);
    }
    return 0;
}

}  // namespace

ov_net_listen_status ov_net_listen(const ov_net_listen_options *options, ov_net_listener *out,
                                   int *error) {
    out->socket = -1;
    out->port = 0;
    *error = 0;
    ov_net_listen_status status = OV_NET_LISTEN_BIND_FAILED;
    ov_socket listener = -1;
    if (options->address == nullptr) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options->port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = listen_on(AF_INET, SOCK_STREAM, 0, reinterpret_cast<const sockaddr *>(&address),
                             sizeof address, options, &status, error);
    } else {
        // The longest port, 65535, needs five digits and a NUL.
        char service[8];
        std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(options->port));
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo *results = nullptr;
        // A null node together with AI_PASSIVE resolves to the wildcard addresses, which is how an
        // empty address comes to mean every interface.
        const int resolved = ::getaddrinfo(options->address[0] != '\0' ? options->address : nullptr,
                                           service, &hints, &results);
        // *error takes a getaddrinfo code here, not an errno, so its text comes from gai_strerror
        // and not from strerror.
        if (resolved != 0 || results == nullptr) {
            if (results != nullptr) {
                ::freeaddrinfo(results);
            }
            *error = resolved;
            return OV_NET_LISTEN_RESOLVE_FAILED;
        }
        // Candidates are tried in the resolver's order until one listens. If all fail, status and
        // *error tell of the last one. After a success *error may still hold the errno of an
        // earlier candidate, so the caller must go by the returned status.
        for (const addrinfo *candidate = results; candidate != nullptr && listener < 0;
             candidate = candidate->ai_next) {
            listener = listen_on(candidate->ai_family, candidate->ai_socktype,
                                 candidate->ai_protocol, candidate->ai_addr, candidate->ai_addrlen,
                                 options, &status, error);
        }
        ::freeaddrinfo(results);
    }
    if (listener < 0) {
        return status;
    }
    bool inspected = false;
    out->port = bound_port(listener, &inspected);
    if (!inspected) {
        *error = errno;
        ov_socket_close(listener);
        out->port = 0;
        return OV_NET_LISTEN_INSPECT_FAILED;
    }
    // The socket is handed out only after its port was read, so on each failure path out->socket
    // keeps the -1 set at the top.
    out->socket = listener;
    return OV_NET_LISTENING;
}

ov_socket ov_net_accept(ov_socket listener, sockaddr_storage *peer, socklen_t *peer_length,
                        int *error) {
    sockaddr_storage ignored;
    sockaddr_storage *into = peer != nullptr ? peer : &ignored;
    for (;;) {
        // accept4 overwrites the length with the size of the peer's address, so it is set to the
        // full room again for each try.
        socklen_t length = sizeof *into;
        into->ss_family = AF_UNSPEC;
        // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, and no
        // SOCK_NONBLOCK is passed, so it comes back blocking.
        const ov_socket s =
            ::accept4(listener, reinterpret_cast<sockaddr *>(into), &length, SOCK_CLOEXEC);
        if (s >= 0) {
            if (peer_length != nullptr) {
                *peer_length = length;
            }
            return s;
        }
        if (errno != EINTR) {
            *error = errno;
            return -1;
        }
    }
}

bool ov_net_peer_is_ipv4_loopback(const sockaddr_storage *peer) {
    return peer->ss_family == AF_INET &&
           reinterpret_cast<const sockaddr_in *>(peer)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// EMFILE is the limit of the process and ENFILE that of the whole system. The waiting connection
// keeps the listener readable, so an accept loop that polls should pause before it tries again.
bool ov_net_accept_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
