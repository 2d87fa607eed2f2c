// Listening TCP sockets and taking connections from them, shared by the web GUI host, the
// backend service and the WebSocket server. The owner keeps its policy: which address, how many
// connections may wait (the backlog), what a failure is called and what to do when the process
// runs short of descriptors.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "runtime/platform/socket.h"

enum ov_net_listen_status {
    OV_NET_LISTENING,
    OV_NET_LISTEN_RESOLVE_FAILED,  // error holds the resolver's code, or 0 for no address
    OV_NET_LISTEN_SOCKET_FAILED,   // no socket could be opened; error holds errno
    OV_NET_LISTEN_BIND_FAILED,     // options, bind or listen failed; error holds errno
    OV_NET_LISTEN_INSPECT_FAILED,  // the bound port could not be read; error holds errno
};

struct ov_net_listen_options {
    // NULL: the IPv4 loopback address, bound directly. "": every address of the host (IPv6
    // sockets also take IPv4). Otherwise a name or numeric address, resolved as a passive one;
    // the first address that binds is taken.
    const char *address;
    uint16_t port;  // 0: one the system chooses (out->port says which)
    int backlog;
    bool reuse_address;
};

struct ov_net_listener {
    ov_socket socket;  // non-blocking, close-on-exec; -1 unless OV_NET_LISTENING
    uint16_t port;     // the port actually bound
};

// Opens, binds and listens; on failure nothing stays open.
ov_net_listen_status ov_net_listen(const ov_net_listen_options *options, ov_net_listener *out,
                                   int *error);

// One waiting connection from a non-blocking listener: its socket (blocking, close-on-exec) and
// the peer's address in *peer and its length in *peer_length when given, or -1 with errno in
// *error (EAGAIN when none waits). An interrupted call is retried.
[[nodiscard]] ov_socket ov_net_accept(ov_socket listener, sockaddr_storage *peer,
                                      socklen_t *peer_length, int *error);

// The peer is 127.0.0.1 over IPv4.
bool ov_net_peer_is_ipv4_loopback(const sockaddr_storage *peer);

// The system is short of descriptors or memory: the connection stays in the backlog and a
// later accept may take it.
bool ov_net_accept_shortage(int error);
